// Runs inside window "main" on a Wayland compositor without a seat (the
// test appends the call with its action): copies a text the way "Copy
// report" does, reports, then ends the program as the action says — "wait"
// for the test's signal, "close" as the page's close, "close_button" as the
// window's close button.
const waylandProbe = async (action) => {
  const ipc = window.__QUON_LUMORA__;
  const report = { action };
  try {
    await until(async () => (await ipc.invoke("plugin:window|is_visible")) === true, 30000, "window shown");
    try {
      await ipc.invoke("plugin:clipboard-manager|write_text", { text: "the support report" });
      report.copied = true;
    } catch (error) {
      report.copy_error = String(error);
    }
  } catch (error) {
    report.failure = String(error);
  }
  console.log("QUON_WAYLAND_PROBE " + JSON.stringify(report));
  if (report.failure) return;
  if (action === "close") await ipc.invoke("plugin:window|close");
  if (action === "close_button") await ipc.invoke("__close_button");
};
