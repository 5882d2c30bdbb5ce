// Runs inside window "main" of the web-process GUI test's hidden start: says
// on the console each time the interface's document has loaded and whether
// the window is shown then. It never shows the window itself.
(async () => {
  try {
    await until(() => document.getElementById("root").childElementCount > 0, 60000, "page rendered");
    const visible = await window.__QUON_LUMORA__.invoke("plugin:window|is_visible");
    console.info("QUON_HIDDEN_CRASH_LOADED " + JSON.stringify({ visible }));
  } catch (error) {
    console.info("QUON_HIDDEN_CRASH_FAILURE " + String(error));
  }
})();
