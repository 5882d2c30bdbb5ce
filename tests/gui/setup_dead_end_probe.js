// Runs inside window "main" of the setup dead-end GUI tests: presses
// Install backend when it is offered (or waits for the backend to start),
// waits for the page to settle on an outcome and reports what it says.
(async () => {
  const status = () => document.documentElement.dataset.serverStatus;
  const text = (id) => $(id).textContent;
  // The log view keeps one element per line.
  const logLines = () => [...$("log").children].map((line) => line.textContent);
  const shown = (id) => !$(id).closest(".hidden");
  const report = { states: [] };
  const seen = () => {
    if (report.states.at(-1) !== status()) report.states.push(status());
  };
  const watching = setInterval(seen, 5);
  try {
    await until(() => ["not-installed", "running", "error"].includes(status()), 120000, "first outcome",
                () => `status ${status()}`);
    if (status() === "not-installed") {
      report.disposition = text("disposition");
      $("install").click();
      await until(() => ["install-error", "running", "error"].includes(status()), 120000, "install outcome",
                  () => `status ${status()}`);
    }
    seen();
    // The hint may follow the error by the time the run history is read,
    // and an installer that ran has its exit status added from the support
    // report's answer after that.
    const settled = () => {
      const hint = text("error-hint");
      if (!hint.includes("press Install backend")) return false;
      return !text("error").startsWith("Installation failed: ") || hint.includes("(exit status: ");
    };
    await until(() => status() !== "install-error" || settled(), 30000, "failure hint", () => text("error-hint"));
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    report.status = status();
    report.error = shown("error") ? text("error") : "";
    report.hint = shown("error-hint") ? text("error-hint") : "";
    report.port = text("port");
    report.start_enabled = !$("start").disabled;
    report.install_offered = shown("install") && !$("install").disabled;
    report.last_log_line = logLines().at(-1) ?? "";
  } catch (error) {
    report.failure = String(error);
  }
  clearInterval(watching);
  console.log("QUON_DEAD_END_PROBE " + JSON.stringify(report));
})();
