// Runs inside window "main" of the appearance GUI test: reports the
// window's theme and whether the page's prefers-color-scheme is dark, at
// load and at every tauri://theme-changed. The page's colour scheme follows
// the window's a moment later: each report waits for them to agree, for a
// while.
(async () => {
  const ipc = window.__QUON_LUMORA__;
  const say = (report) => console.info("QUON_APPEARANCE " + JSON.stringify(report));
  const dark = () => matchMedia("(prefers-color-scheme: dark)").matches;
  const state = async () => {
    const theme = await ipc.invoke("plugin:window|theme");
    await until(() => dark() === (theme === "dark"), 10000, "colour scheme").catch(() => {});
    return { theme, dark: dark() };
  };
  try {
    await ipc.listen("tauri://theme-changed", async ({ payload }) => say({ changed: payload, ...(await state()) }));
    say(await state());
  } catch (error) {
    say({ failure: String(error) });
  }
})();
