// Runs inside window "main" of the desktop-update GUI test: the
// self-update commands answer the page through the GTK program's own IPC.
(async () => {
  const ipc = window.__QUON_LUMORA__;
  const report = {};
  const answer = async (command) => {
    try {
      return { ok: await ipc.invoke(command) };
    } catch (error) {
      return { err: String(error) };
    }
  };
  for (const command of [
    "desktop_update_policy",
    "check_desktop_manual_update",
    "check_desktop_update",
    "desktop_update_bundle_status",
    "download_desktop_update",
    "install_desktop_update",
    "desktop_update_cleanup_armed",
    "resume_desktop_update_cleanup",
  ]) {
    report[command] = await answer(command);
  }
  console.log("QUON_DESKTOP_UPDATE_PROBE " + JSON.stringify(report));
})();
