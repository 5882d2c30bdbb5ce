// Runs inside window "main" of the native files GUI test. With a chat
// history of about 10 MiB in the panel (as an earlier import leaves it), it
// presses "Export chats…" (the save dialog is answered in the real chooser),
// "Import chats…" on the file just saved (read back in chunks), "Download
// logs" once the page's own backend runs, and "Paste files"; reports one
// line.
(async () => {
  const report = { statuses: [] };
  // Presses a button and waits for the panel's answer: a status that
  // `done` accepts, or an error.
  const press = async (id, done, ms) => {
    $("transfer-error").textContent = "";
    $(id).click();
    await until(() => done($("transfer-status").textContent) || $("transfer-error").textContent !== "", ms, id);
    return { status: $("transfer-status").textContent, error: $("transfer-error").textContent };
  };
  try {
    await until(() => $("transfer") !== null, 30000, "transfer panel");
    new MutationObserver(() => report.statuses.push($("transfer-status").textContent))
      .observe($("transfer-status"), { childList: true, characterData: true, subtree: true });
    report.export_disabled_when_empty = $("export-chats").disabled;

    const { transfer } = await import(new URL("/assets/files.js", location.href).href);
    const text = "word ".repeat(90);
    for (let i = 0; i < 20000; i += 1) transfer.entries.push({ id: i, role: i % 2 ? "assistant" : "user", text: `${i} ${text}` });
    window.dispatchEvent(new CustomEvent("lumora:transfer"));
    report.export = await press("export-chats", (s) => s.startsWith("Saved") || s.endsWith("cancelled."), 60000);

    transfer.entries.length = 0;
    report.import = await press("import-chats", (s) => s.startsWith("Imported") || s.endsWith("cancelled."), 60000);
    report.entries = transfer.entries.length;
    report.same_entries = transfer.entries.length === 20000 && transfer.entries[19999].text === `19999 ${text}`;
    report.chat_count = $("chat-count").textContent;

    await until(() => document.documentElement.dataset.serverStatus === "running", 90000, "backend running");
    report.logs = await press("download-logs", (s) => s.startsWith("Logs saved to"), 60000);
    // Files another program copied to the clipboard.
    report.paste = await press("paste-files", (s) => s.startsWith("Pasted"), 30000);
    report.pasted = Array.from($("pasted").querySelectorAll("li"), (item) => item.textContent);
    report.buttons_enabled_again = ["import-chats", "export-chats", "download-logs", "paste-files"].every((id) => !$(id).disabled);
  } catch (error) {
    report.failure = String(error);
  }
  console.log("QUON_NATIVE_FILES_PROBE " + JSON.stringify(report));
})();
