// Runs inside window "main" of the notification GUI test, at every load of
// the page: reports what the page's own Notification and the notification
// plug-in say of the permission, then shows one notification each way.
(async () => {
  const ipc = window.__QUON_LUMORA__;
  const report = {};
  try {
    report.permission = Notification.permission;
    report.requested = await Notification.requestPermission();
    report.plugin_granted = await ipc.invoke("plugin:notification|is_permission_granted");
    new Notification("Training finished", { body: "From the page itself" });
    await ipc.invoke("plugin:notification|notify", { options: { title: "Export saved", body: "From the plug-in" } });
  } catch (error) {
    report.failure = String(error);
  }
  console.info("QUON_NOTIFICATION_PROBE " + JSON.stringify(report));
})();
