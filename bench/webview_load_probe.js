// Injected at document end into the shell's window "main" and into the
// minimal WebKitGTK program alike: reports when the page's load event has
// fired, with the page's own clock (its origin is the navigation start).
(() => {
  const report = (text) =>
    window.__QUON_LUMORA__ ? console.info(text) : fetch("/__report", { method: "POST", body: text });
  const loaded = () =>
    report("QUON_LOAD " + JSON.stringify({ time_origin_ms: performance.timeOrigin, load_ms: performance.now() }));
  if (document.readyState === "complete") loaded();
  else window.addEventListener("load", loaded, { once: true });
})();
