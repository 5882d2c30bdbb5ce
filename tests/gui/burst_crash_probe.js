// Runs inside window "main" of the burst GUI test: waits for the managed
// backend to run and says so; the test then lets it print a burst of lines
// and die. Reports what the page says once it heard the crash, and how many
// of the burst's lines had reached its own listener by then.
(async () => {
  const status = () => document.documentElement.dataset.serverStatus;
  const text = (id) => $(id).textContent;
  // The log view keeps one element per line.
  const logLines = () => [...$("log").children].map((line) => line.textContent);
  const report = {};
  let lines = 0;
  let linesAtCrash = null;
  try {
    const ipc = window.__QUON_LUMORA__;
    await ipc.listen("server-log", ({ payload }) => {
      if (typeof payload === "string" && payload.startsWith("ffff")) lines += 1;
    });
    await ipc.listen("server-crashed", () => (linesAtCrash = lines));
    await until(() => status() === "running", 120000, "running backend", () => `status ${status()}: ${text("error")}`);
    console.log("QUON_BURST_READY {}");
    await until(() => linesAtCrash !== null, 120000, "crash reported", () => `${lines} lines, status ${status()}`);
    await until(() => status() === "error", 30000, "crash shown", () => `status ${status()}`);
    report.lines_at_crash = linesAtCrash;
    // The rest of the burst follows; the log view shows its tail, and the
    // crash's text how the backend ended, whichever came first.
    await until(() => lines === 20000, 120000, "whole burst", () => `${lines} lines`);
    await until(() => logLines().length === 500 && logLines().some((line) => line.includes("The backend ended: exit status: 3")),
                30000, "log view drawn", () => String(logLines().at(-1)).slice(-80));
    // Nobody scrolled the view up, so it follows the tail.
    const log = $("log");
    await until(() => log.scrollTop + log.clientHeight >= log.scrollHeight - 4, 30000, "log view at its tail",
                () => `scrolled to ${log.scrollTop} + ${log.clientHeight} of ${log.scrollHeight}`);
    report.log_lines = logLines().length;
    report.state = text("state");
    report.error = text("error");
  } catch (error) {
    report.failure = String(error);
  }
  console.log("QUON_BURST_PROBE " + JSON.stringify(report));
})();
