// Runs inside window "main" of the interface texts GUI test: waits for the
// managed backend to run, reports what the page says about it, then (the
// test kills the backend) reports what the page says after the crash.
(async () => {
  const status = () => document.documentElement.dataset.serverStatus;
  const text = (id) => document.getElementById(id).textContent;
  const untilWithStatus = (test, ms, what) => until(test, ms, what, () => `status ${status()}: ${text("error")}`);
  const shown = (id) => !document.getElementById(id).closest(".hidden");
  const report = {};
  // The page heard the crash once this later subscription has: the texts
  // are read after that, not at a failure of some call the crash cut short.
  let crashed = false;
  try {
    await window.__QUON_LUMORA__.listen("server-crashed", () => (crashed = true));
    await untilWithStatus(() => status() === "running", 120000, "running backend");
    console.log("QUON_CRASH_PROBE_RUNNING " + JSON.stringify({ port: text("port"), state: text("state"), disposition: text("disposition") }));
    await untilWithStatus(() => crashed, 120000, "crash reported");
    await new Promise((resolve) => setTimeout(resolve, 0));
    report.state = text("state");
    report.error = shown("error") ? text("error") : "";
    report.port = text("port");
    report.disposition_shown = shown("disposition");
    report.start_enabled = !document.getElementById("start").disabled;
  } catch (error) {
    report.failure = String(error);
  }
  console.log("QUON_CRASH_PROBE " + JSON.stringify(report));
})();
