// Runs inside window "main" of the session GUI test: makes the program busy
// (a training run is starting) and says so in one line.
(async () => {
  const ipc = window.__QUON_LUMORA__;
  try {
    await ipc.invoke("set_training_active", { active: true });
    console.log("QUON_SESSION_BUSY " + JSON.stringify({ busy: true }));
  } catch (error) {
    console.log("QUON_SESSION_BUSY " + JSON.stringify({ failure: String(error) }));
  }
})();
