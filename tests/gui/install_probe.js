// Runs inside window "main" of the install GUI test: waits for the install
// screen, clicks "Install backend", follows the steps and reports once the
// screen has moved on to the running backend.
(async () => {
  const report = {};
  const status = () => document.documentElement.dataset.serverStatus;
  const untilWithStatus = (test, ms, what) => until(test, ms, what, () => `status ${status()}`);
  const visible = (id) => {
    const element = document.getElementById(id);
    return Boolean(element) && !element.closest(".hidden");
  };
  const seen = new Set();
  const watcher = setInterval(() => seen.add(status()), 10);
  try {
    await untilWithStatus(() => status() === "not-installed", 60000, "install screen");
    report.offered = visible("install") && !document.getElementById("install").disabled;
    document.getElementById("install").click();
    await untilWithStatus(() => status() === "running", 120000, "running backend");
    report.steps = [...document.querySelectorAll("#install-steps li")].map((item) => item.textContent);
    report.port = document.getElementById("port").textContent;
    report.screen_left = !visible("install-screen");
    report.log_has_completion = document.getElementById("log").textContent.includes("Installation complete.");
  } catch (error) {
    report.failure = String(error);
  }
  clearInterval(watcher);
  report.states = [...seen];
  console.log("QUON_INSTALL_PROBE " + JSON.stringify(report));
})();
