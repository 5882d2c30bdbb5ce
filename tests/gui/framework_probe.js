// Runs inside window "main" of the framework GUI test: the updater's
// answers, a page tray on the StatusNotifierItem, the window's events as the
// interface subscribes to them, and a real popup menu whose choice the test
// makes with the keyboard. Reports one line.
(async () => {
  const ipc = window.__QUON_LUMORA__;
  const report = {};
  const answer = async (command, args) => {
    try {
      return { ok: await ipc.invoke(command, args) };
    } catch (error) {
      return { err: String(error) };
    }
  };
  // Every payload of each event, in order.
  const seen = {};
  const watch = async (event) => {
    seen[event] = [];
    await ipc.listen(event, ({ payload }) => seen[event].push(payload));
  };
  const arrived = (event, test, what) =>
    until(() => seen[event].some(test), 15000, what).then(() => seen[event].find(test));
  try {
    await until(async () => (await ipc.invoke("plugin:window|is_visible")) === true, 30000, "window shown");

    report.updater = {
      check: await answer("plugin:updater|check"),
      download: await answer("plugin:updater|download", { rid: 1, onEvent: "__CHANNEL__:1" }),
      install: await answer("plugin:updater|install", { rid: 1 }),
      download_and_install: await answer("plugin:updater|download_and_install", { rid: 1, onEvent: "__CHANNEL__:1" }),
    };

    // A page tray through every setter.
    const image = await ipc.invoke("plugin:image|new", { rgba: Array(16 * 16 * 4).fill(200), width: 16, height: 16 });
    const [item] = await ipc.invoke("plugin:menu|new", { kind: "MenuItem", options: { id: "tray-item", text: "Tray item" } });
    const [trayMenu] = await ipc.invoke("plugin:menu|new", { kind: "Menu", options: { items: [[item, "MenuItem"]] } });
    const [tray] = await ipc.invoke("plugin:tray|new", { options: { id: "probe-tray", icon: image, tooltip: "Probe" } });
    const setters = [
      ["set_icon", { icon: image }],
      ["set_icon", { icon: null }],
      ["set_icon_as_template", { asTemplate: true }],
      ["set_icon_with_as_template", { icon: image, asTemplate: false }],
      ["set_menu", { menu: [trayMenu, "Menu"] }],
      ["set_menu", { menu: null }],
      ["set_show_menu_on_left_click", { onLeft: false }],
      ["set_temp_dir_path", { path: null }],
      ["set_title", { title: "Busy" }],
      ["set_title", { title: null }],
      ["set_tooltip", { tooltip: "Still here" }],
      ["set_visible", { visible: false }],
      ["set_visible", { visible: true }],
    ];
    report.tray_errors = [];
    for (const [name, args] of setters) {
      const result = await answer(`plugin:tray|${name}`, { rid: tray, ...args });
      if (result.err !== undefined) report.tray_errors.push(`${name}: ${result.err}`);
    }
    report.tray_found = (await ipc.invoke("plugin:tray|get_by_id", { id: "probe-tray" })) === tray;
    report.tray_removed = await answer("plugin:tray|remove_by_id", { id: "probe-tray" });

    // The window's events, subscribed as the interface subscribes.
    for (const event of ["tauri://resize", "tauri://move", "tauri://focus", "tauri://blur", "tauri://menu"]) {
      await watch(event);
    }
    await ipc.invoke("plugin:window|set_size", { value: { Logical: { width: 800, height: 600 } } });
    report.resized = await arrived("tauri://resize", (s) => s.width === 800, "resize event");
    report.inner_size = await ipc.invoke("plugin:window|inner_size");
    await ipc.invoke("plugin:window|set_position", { value: { Logical: { x: 40, y: 50 } } });
    report.moved = await arrived("tauri://move", (p) => p.x === 40 && p.y === 50, "move event");
    await ipc.invoke("plugin:window|set_focus");
    await until(() => ipc.invoke("plugin:window|is_focused"), 15000, "window focused");
    await arrived("tauri://focus", () => true, "focus event");
    report.focus_events = seen["tauri://focus"].length;
    await ipc.invoke("plugin:window|hide");
    await arrived("tauri://blur", () => true, "blur event");
    report.blur_events = seen["tauri://blur"].length;
    await ipc.invoke("plugin:window|show");
    await ipc.invoke("plugin:window|set_focus");
    await until(() => ipc.invoke("plugin:window|is_focused"), 15000, "window focused again");

    // A real popup menu; the test chooses its second item with the keys.
    const [first] = await ipc.invoke("plugin:menu|new", { kind: "MenuItem", options: { id: "first", text: "First" } });
    const [second] = await ipc.invoke("plugin:menu|new", { kind: "MenuItem", options: { id: "second", text: "Second" } });
    const [menu] = await ipc.invoke("plugin:menu|new", {
      kind: "Menu",
      options: { items: [[first, "MenuItem"], [second, "MenuItem"]] },
    });
    report.popup = await answer("plugin:menu|popup", { rid: menu, kind: "Menu", at: { Logical: { x: 30, y: 30 } } });
    console.log("QUON_FRAMEWORK_MENU_UP");
    report.chosen = await arrived("tauri://menu", () => true, "menu choice");
  } catch (error) {
    report.failure = String(error);
  }
  console.log("QUON_FRAMEWORK_PROBE " + JSON.stringify(report));
})();
