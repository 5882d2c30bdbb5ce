// Runs inside window "main" of the tray GUI test, whose fake desktop tray
// clicks the icon and its menu over D-Bus: hides the window and waits for
// the icon's click to bring it back, reports "running" to the tray, logs
// every "tray-toggle-server" the menu sends, and after the first one
// reports "starting".
(async () => {
  const ipc = window.__QUON_LUMORA__;
  const visible = () => ipc.invoke("plugin:window|is_visible");
  try {
    let toggles = 0;
    await ipc.listen("tray-toggle-server", async ({ payload }) => {
      toggles += 1;
      console.log(`QUON_TRAY_TOGGLE ${toggles} ${JSON.stringify(payload)}`);
      if (toggles === 1) {
        await ipc.invoke("set_tray_server_status", { status: "starting" });
        console.log("QUON_TRAY_STARTING");
      }
    });
    await until(async () => (await visible()) === true, 30000, "window shown");
    await ipc.invoke("plugin:window|hide");
    await until(async () => (await visible()) === false, 10000, "window hidden");
    // The interface has reported its own state by now ("not-installed" in
    // a fresh home, which disables the item): report one that enables it.
    await ipc.invoke("set_tray_server_status", { status: "running" });
    console.log("QUON_TRAY_HIDDEN");
    await until(async () => (await visible()) === true, 60000, "window shown by the tray icon");
    console.log("QUON_TRAY_SHOWN");
    // Once more while the item is disabled: the test clicks it, then the
    // icon. A click that went through would be counted before the show.
    await until(async () => toggles >= 1, 60000, "the menu's first toggle");
    await ipc.invoke("plugin:window|hide");
    await until(async () => (await visible()) === false, 10000, "window hidden again");
    console.log("QUON_TRAY_HIDDEN_AGAIN");
    await until(async () => (await visible()) === true, 60000, "window shown by the tray icon again");
    console.log(`QUON_TRAY_SHOWN_AGAIN toggles=${toggles}`);
  } catch (error) {
    console.log("QUON_TRAY_FAILURE " + String(error));
  }
})();
