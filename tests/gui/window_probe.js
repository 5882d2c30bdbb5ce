// Runs inside window "main" of the GUI test (QUON_LUMORA_AUTOMATION_SCRIPT):
// checks the page from inside and reports one line through the bridge's
// console forwarding, which the shell writes to its log.
(async () => {
  const report = {};
  const ipc = window.__QUON_LUMORA__;
  const within = (promise, ms, what) =>
    Promise.race([promise, new Promise((_, reject) => setTimeout(() => reject(`${what}: no answer in ${ms} ms`), ms))]);
  try {
    report.bridge = typeof ipc === "object" && typeof ipc.invoke === "function";
    await until(() => document.documentElement.dataset.booted === "true", 20000, "bundled module");
    report.bundled_ran = true;
    report.status_text = document.getElementById("state").textContent;

    report.version = await ipc.invoke("plugin:app|version");
    try {
      await ipc.invoke("plugin:window|maximize");
      report.maximize = "ran";
    } catch (error) {
      report.maximize = error;
    }
    try {
      report.preflight = (await ipc.invoke("desktop_preflight")).disposition;
    } catch (error) {
      report.preflight = error;
    }

    let delivered;
    const received = new Promise((resolve) => (delivered = resolve));
    await ipc.listen("gui-probe", (message) => delivered(message.payload));
    await ipc.invoke("plugin:event|emit", { event: "gui-probe", payload: { sent: 42 } });
    report.event = await within(received, 10000, "event");

    const violation = new Promise((resolve) =>
      document.addEventListener("securitypolicyviolation", (event) => resolve(event.violatedDirective), { once: true }));
    const inline = document.createElement("script");
    inline.textContent = "window.__inlineRan = true;";
    document.head.appendChild(inline);
    report.inline_violation = await within(violation, 10000, "policy violation");
    report.inline_ran = window.__inlineRan === true;

    await until(async () => (await ipc.invoke("plugin:window|is_visible")) === true, 20000, "window shown");
    report.position = await ipc.invoke("plugin:window|inner_position");
    report.size = await ipc.invoke("plugin:window|inner_size");
    report.resizable = await ipc.invoke("plugin:window|is_resizable");
    for (let i = 0; i < 3; i += 1) await new Promise((resolve) => requestAnimationFrame(resolve));
  } catch (error) {
    report.failure = String(error);
  }
  console.info("QUON_PROBE " + JSON.stringify(report));
})();
