// Runs inside window "main" of the global-object GUI test: checks that the
// page's own first module already found the framework's global object,
// makes one call through each of its interfaces and reports one line, then
// ends the program through the process interface.
(async () => {
  const report = {};
  const answer = async (call) => {
    try {
      return { ok: await call() };
    } catch (error) {
      return { err: String(error) };
    }
  };
  const api = window.__TAURI__;
  try {
    // Once the interface has rendered, its modules have run: the module
    // map hands back the instance the page evaluated.
    await until(() => document.getElementById("root").childElementCount > 0, 30000, "page rendered");
    const pageIpc = await import(new URL("/assets/ipc.js", location.href).href);
    report.seen_by_page = pageIpc.framework !== undefined && pageIpc.framework === api;
    report.interfaces = Object.keys(api).sort();
    // Neither the object nor any interface of it can be replaced or changed
    // by the page's scripts.
    const descriptor = Object.getOwnPropertyDescriptor(window, "__TAURI__");
    const originalInvoke = api.core.invoke;
    try {
      window.__TAURI__ = {};
    } catch (_) {}
    try {
      api.core.invoke = () => "replaced";
    } catch (_) {}
    try {
      api.extra = {};
    } catch (_) {}
    report.frozen = {
      object: Object.isFrozen(api),
      interfaces: Object.values(api).every((part) => Object.isFrozen(part)),
      property: descriptor !== undefined && !descriptor.writable && !descriptor.configurable,
      unchanged: window.__TAURI__ === api && api.core.invoke === originalInvoke && !("extra" in api),
    };

    report.core = await answer(() => api.core.invoke("desktop_update_cleanup_armed"));
    const seen = [];
    let onces = 0;
    const unlisten = await api.event.listen("probe-global", (message) => seen.push(message.payload));
    await api.event.once("probe-global", () => (onces += 1));
    report.emit = await answer(() => api.event.emit("probe-global", { n: 1 }));
    await until(() => seen.length >= 1, 15000, "first event");
    await api.event.emit("probe-global", { n: 2 });
    await until(() => seen.length >= 2, 15000, "second event");
    await unlisten();
    report.event = { seen, onces };

    // Events keep their order: an event to another window, sent first,
    // would arrive before the one to this window.
    const targeted = [];
    const unlistenTargeted = await api.event.listen("probe-target", (message) => targeted.push(message.payload));
    report.emitToOther = await answer(() => api.event.emitTo("elsewhere", "probe-target", { to: "elsewhere" }));
    await api.event.emitTo({ kind: "App" }, "probe-target", { to: "app" });
    await api.event.emitTo({ kind: "Window", label: "elsewhere" }, "probe-target", { to: "other window" });
    await api.event.emitTo("main", "probe-target", { to: "main" });
    await api.event.emitTo({ kind: "Any" }, "probe-target", { to: "any" });
    await until(() => targeted.length >= 2, 15000, "targeted events");
    await unlistenTargeted();
    report.targeted = targeted;
    report.badTarget = await answer(() => api.event.emitTo({ kind: "Nowhere" }, "probe-target", {}));

    report.autostart = await answer(() => api.autostart.isEnabled());
    report.clipboardManager = await answer(() => api.clipboardManager.writeText("from the global object"));
    report.deepLink = await answer(() => api.deepLink.getCurrent());
    report.dialog = await answer(() => api.dialog.message("hello"));
    report.notification = await answer(() => api.notification.isPermissionGranted());
    report.opener = await answer(() => api.opener.openUrl("file:///etc/passwd"));
    report.updater = await answer(() => api.updater.check());
    report.windowState = await answer(() => api.windowState.filename());

    // Calls that pass the bridge by: refused, and the exit they ask for
    // never happens (the program ends with the code of the real call below).
    const forged = async (method, headers) => {
      const init = { method, headers };
      if (method === "POST") init.body = JSON.stringify({ code: 3 });
      const response = await fetch("ipc://localhost/" + encodeURIComponent("plugin:process|exit"), init);
      return { status: response.status, text: await response.text() };
    };
    report.forgedExit = [
      await forged("POST", { "Content-Type": "application/json" }),
      await forged("POST", { "Content-Type": "application/json", "X-Quon-Ipc-Token": "0".repeat(64) }),
      await forged("GET", {}),
    ];
  } catch (error) {
    report.failure = String(error);
  }
  console.log("QUON_GLOBAL_PROBE " + JSON.stringify(report));
  await api.process.exit(7);
})();
