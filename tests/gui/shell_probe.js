// Runs inside window "main" of the shell GUI test: closes the window the
// way its close button does, checks that it is only hidden and the page
// keeps running, then brings it back and reports one line.
(async () => {
  const report = {};
  const ipc = window.__QUON_LUMORA__;
  const visible = () => ipc.invoke("plugin:window|is_visible");
  try {
    await until(async () => (await visible()) === true, 30000, "window shown");
    await ipc.invoke("plugin:window|close");
    await until(async () => (await visible()) === false, 10000, "window hidden");
    report.hidden_after_close = true;
    report.page_alive = document.visibilityState;
    report.launched_hidden = await ipc.invoke("was_launched_hidden");
    await ipc.invoke("set_tray_server_status", { status: "running" });
    await ipc.invoke("reveal_main_window");
    await until(async () => (await visible()) === true, 10000, "window revealed");
    report.revealed = true;
    report.position = await ipc.invoke("plugin:window|inner_position");
    report.size = await ipc.invoke("plugin:window|inner_size");
  } catch (error) {
    report.failure = String(error);
  }
  console.log("QUON_SHELL_PROBE " + JSON.stringify(report));
})();
