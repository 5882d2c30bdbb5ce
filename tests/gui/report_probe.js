// Runs inside window "main" of the report GUI test: presses "Copy report",
// waits for the shell's report to be shown and copied, then mounts the same
// action for a setup state the shell refuses, so the page's own report
// appears; reports one line.
(async () => {
  const report = {};
  try {
    await until(() => document.getElementById("copy-report"), 30000, "copy button");
    // A status line lasts until the setup's state changes: the launch check
    // has its answer first.
    await until(() => document.documentElement.dataset.serverStatus === "not-installed", 30000, "launch check");
    document.getElementById("copy-report").click();
    const view = document.getElementById("report");
    const status = document.getElementById("report-status");
    await until(() => view.value.length > 0 && /copied/.test(status.textContent), 30000, "report copied");
    report.first_line = view.value.split("\n")[0];
    report.status_line = view.value.split("\n").find((line) => line.startsWith("status=")) || null;
    report.shown = !view.classList.contains("hidden");
    report.copied = status.textContent;

    // "Open logs folder" beside it hands the backend home to the opener.
    document.getElementById("open-logs").click();
    await until(() => /logs folder/.test(status.textContent), 30000, "logs folder opened");
    report.logs_status = status.textContent;

    // A state the shell's decoding refuses (a status that is no text).
    const { mountReport } = await import(new URL("/assets/report.js", location.href).href);
    const section = document.createElement("section");
    section.innerHTML = '<div class="actions"></div>';
    document.body.append(section);
    mountReport(section, { status: 5, log: ["page line one"], elevationPackages: [] });
    section.querySelector("button").click();
    const own = section.querySelector("textarea");
    await until(() => own.value.length > 0, 30000, "fallback report");
    report.fallback_lines = own.value.split("\n").slice(0, 2);
    report.fallback_log = own.value.includes("\nlast_ui_log_tail:\n  page line one\n");
  } catch (error) {
    report.failure = String(error);
  }
  console.log("QUON_REPORT_PROBE " + JSON.stringify(report));
})();
