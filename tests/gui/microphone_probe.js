// Runs inside window "main" of the microphone GUI test, at every load of the
// page; the test kills the page's web process between loads. Each request
// reports the kind of track it got, or the error's name.
//   load 1: asks as the interface's voice settings do (a reset, then the
//     page's request), asks again, then tries what must be refused; then a
//     button, clicked by the test's key, asks once more after a reset.
//   load 2: asks without a reset, then resets.
//   load 3: asks.
(async () => {
  const ipc = window.__QUON_LUMORA__;
  const ask = async (constraints) => {
    try {
      const stream = await navigator.mediaDevices.getUserMedia(constraints);
      const kinds = stream.getTracks().map((track) => track.kind).join(",");
      stream.getTracks().forEach((track) => track.stop());
      return kinds;
    } catch (error) {
      return error.name;
    }
  };
  const reset = async () => {
    try {
      return await ipc.invoke("reset_microphone_permission");
    } catch (error) {
      return String(error);
    }
  };
  const say = (report) => console.info("QUON_MICROPHONE_PROBE " + JSON.stringify(report));
  const load = Number(localStorage.getItem("quon-microphone-load") || "0") + 1;
  localStorage.setItem("quon-microphone-load", String(load));
  const report = { load };
  try {
    if (load === 1) {
      report.reset = await reset();
      report.first = await ask({ audio: true });
      report.second = await ask({ audio: true });
      report.video = await ask({ video: true });
      report.both = await ask({ audio: true, video: true });
      const button = document.createElement("button");
      button.textContent = "Use the microphone";
      button.style = "position:fixed;inset:0;z-index:2147483647";
      button.addEventListener("click", async () => {
        await reset();
        say({ load, clicked: await ask({ audio: true }) });
      });
      document.body.appendChild(button);
      button.focus();
    } else if (load === 2) {
      report.after_crash = await ask({ audio: true });
      await reset();
    } else {
      report.after_reset = await ask({ audio: true });
    }
  } catch (error) {
    report.failure = String(error);
  }
  say(report);
})();
