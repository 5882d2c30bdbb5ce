// Runs inside window "main" of the attachments GUI test: presses "Pick a
// model…" as a user would, lets the real file dialog be answered, and
// reports what the panel shows, with a lease for the picked model.
(async () => {
  const report = {};
  try {
    await until(() => $("pick-model") !== null, 30000, "files panel");
    const before = $("model-choice").textContent;
    $("pick-model").click();
    await until(() => $("model-choice").textContent !== before || !$("files-error").classList.contains("hidden"),
                30000, "model picked");
    report.model = $("model-choice").textContent;
    report.error = $("files-error").textContent;
    report.button_enabled_again = await new Promise((resolve) => setTimeout(() => resolve(!$("pick-model").disabled), 0));
  } catch (error) {
    report.failure = String(error);
  }
  console.log("QUON_ATTACHMENTS_PROBE " + JSON.stringify(report));
})();
