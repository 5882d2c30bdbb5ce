// Runs inside window "main" of the shell GUI test, on a desktop that shows
// no tray icon: turns close-to-tray on, reports, reports a training run and
// closes the window the way its close button does. The quit's question is
// refused by the test, whose key "v" in the page then asks for a second
// report; the run ends and the window is closed again, which quits.
(async () => {
  const report = {};
  const ipc = window.__QUON_LUMORA__;
  const visible = () => ipc.invoke("plugin:window|is_visible");
  try {
    await until(async () => (await visible()) === true, 30000, "window shown");
    // The settings panel shows the switch, off, once it has its value.
    const setting = () => $("close-to-tray");
    await until(() => setting() && !setting().querySelector("input").disabled, 30000, "close-to-tray switch ready",
                () => (setting() ? setting().className : "no switch"));
    report.setting_shown = !setting().classList.contains("hidden");
    report.setting_on = setting().querySelector("input").checked;
    const note = setting().querySelector(".note");
    report.note = note && note.offsetParent !== null ? note.textContent : null;
    report.set = await ipc.invoke("set_close_to_tray", { enabled: true });
    report.get = await ipc.invoke("get_close_to_tray");
    report.launched_hidden = await ipc.invoke("was_launched_hidden");
    report.position = await ipc.invoke("plugin:window|inner_position");
    report.size = await ipc.invoke("plugin:window|inner_size");
    await ipc.invoke("set_training_active", { active: true });
  } catch (error) {
    report.failure = String(error);
  }
  console.log("QUON_SHELL_PROBE " + JSON.stringify(report));
  if (report.failure) return;
  let asked = false;
  document.addEventListener("keydown", async (event) => {
    if (event.key !== "v" || asked) return;
    asked = true;
    console.log("QUON_SHELL_AFTER_REFUSAL " + JSON.stringify({ visible: await visible() }));
    await ipc.invoke("set_training_active", { active: false });
    await ipc.invoke("plugin:window|close");
  });
  await ipc.invoke("plugin:window|close");
})();
