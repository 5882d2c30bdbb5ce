// Runs inside window "main" of the drop GUI test: tells the test where the
// window is and when a drag has left, records the drag-and-drop events as
// the interface subscribes to them and what the interface registered for
// the dropped file. Reports one line.
(async () => {
  const ipc = window.__QUON_LUMORA__;
  const report = { events: [] };
  try {
    let registered = null;
    window.addEventListener("lumora:dropped", (event) => (registered = event.detail));
    for (const name of ["tauri://drag-enter", "tauri://drag-over", "tauri://drag-drop", "tauri://drag-leave"]) {
      await ipc.listen(name, ({ payload }) => {
        report.events.push({ name, payload });
        if (name === "tauri://drag-leave") console.log("QUON_DROP_LEFT");
      });
    }
    await until(async () => (await ipc.invoke("plugin:window|is_visible")) === true, 30000, "window shown");
    const position = await ipc.invoke("plugin:window|inner_position");
    const size = await ipc.invoke("plugin:window|inner_size");
    console.log("QUON_DROP_READY " + JSON.stringify({ position, size }));
    await until(() => registered !== null, 30000, "the interface registered the drop");
    report.registered = registered;
  } catch (error) {
    report.failure = String(error);
  }
  console.log("QUON_DROP_PROBE " + JSON.stringify(report));
})();
