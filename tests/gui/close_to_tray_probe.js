// Runs inside window "main" of the tray GUI test, whose fake desktop tray
// shows the icon: with close-to-tray on, closing the window hides it until
// the test clicks the icon; then, with close-to-tray off, closing it quits.
(async () => {
  const ipc = window.__QUON_LUMORA__;
  const visible = () => ipc.invoke("plugin:window|is_visible");
  const report = {};
  try {
    await until(async () => (await visible()) === true, 30000, "window shown");
    report.set = await ipc.invoke("set_close_to_tray", { enabled: true });
    await ipc.invoke("plugin:window|close");
    await until(async () => (await visible()) === false, 10000, "window hidden by the close");
    report.hidden = true;
    console.log("QUON_CLOSE_TO_TRAY_HIDDEN " + JSON.stringify(report));
    await until(async () => (await visible()) === true, 60000, "window shown by the tray icon");
    report.unset = await ipc.invoke("set_close_to_tray", { enabled: false });
    console.log("QUON_CLOSE_TO_TRAY_QUITTING " + JSON.stringify(report));
    await ipc.invoke("plugin:window|close");
  } catch (error) {
    console.log("QUON_CLOSE_TO_TRAY_FAILURE " + String(error));
  }
})();
