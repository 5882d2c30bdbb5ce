// Runs inside window "main" of the native files GUI test: presses "Load
// training config…", lets the real chooser pick the file, and reports what
// the panel shows.
(async () => {
  const report = {};
  try {
    await until(() => $("transfer") !== null, 30000, "transfer panel");
    $("load-config").click();
    await until(() => /^Loaded|cancelled\.$/.test($("transfer-status").textContent) || $("transfer-error").textContent,
                30000, "config loaded");
    report.status = $("transfer-status").textContent;
    report.error = $("transfer-error").textContent;
    report.name = $("config-name").textContent;
    report.content = $("config-content").textContent;
    report.shown = !$("config").classList.contains("hidden");
  } catch (error) {
    report.failure = String(error);
  }
  console.log("QUON_NATIVE_FILES_CONFIG_PROBE " + JSON.stringify(report));
})();
