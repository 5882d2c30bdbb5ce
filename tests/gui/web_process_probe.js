// Runs inside window "main" of the web-process GUI test: says on the
// console each time the interface's document has loaded, so the test sees
// the page come back after its web process was killed. It shows the window,
// as the interface does once it is ready, so that the error page that
// follows the third end takes the keyboard.
(async () => {
  try {
    await until(() => document.getElementById("root").childElementCount > 0, 60000, "page rendered");
    await window.__QUON_LUMORA__.invoke("plugin:window|show");
    console.info("QUON_WEB_PROCESS_PAGE_LOADED");
  } catch (error) {
    console.info("QUON_WEB_PROCESS_FAILURE " + String(error));
  }
})();
