// Runs inside window "main" of the quit-with-a-dialog GUI test: it asks for a
// save whose file dialog nobody answers, so the dialog is still open when the
// test ends the program.
(async () => {
  const ipc = window.__QUON_LUMORA__;
  ipc.invoke("save_native_file", new Uint8Array([1, 2, 3]), {
    headers: { "x-morvane-default-name": btoa("left-open.bin") },
  }).then(
    (answer) => console.info("QUON_QUIT_DIALOG_ANSWER " + JSON.stringify({ ok: answer })),
    (error) => console.info("QUON_QUIT_DIALOG_ANSWER " + JSON.stringify({ err: String(error) })),
  );
})();
