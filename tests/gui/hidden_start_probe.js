// Runs inside window "main" of a launch with "--hidden": reports whether the
// launch counts as hidden, and once the window is shown, that it is.
(async () => {
  const ipc = window.__QUON_LUMORA__;
  const report = {};
  try {
    report.launched_hidden = await ipc.invoke("was_launched_hidden");
    await until(async () => (await ipc.invoke("plugin:window|is_visible")) === true, 60000, "window shown");
    report.shown = true;
  } catch (error) {
    report.failure = String(error);
  }
  console.info("QUON_HIDDEN_START_PROBE " + JSON.stringify(report));
})();
