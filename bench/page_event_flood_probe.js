// Runs inside window "main" of the event-flood benchmark: once the
// benchmark has read the idle size, sends 300 events of 1 MB through the
// shell to its own listener without waiting between them, and says how
// many came back.
(async () => {
  const ipc = window.__QUON_LUMORA__;
  const say = (marker, value) => console.info(marker + " " + JSON.stringify(value));
  const count = 300;
  let received = 0;
  await ipc.listen("flood", () => {
    received += 1;
  });
  say("QUON_FLOOD_READY", {});
  await new Promise((r) => setTimeout(r, 3000));
  const payload = "p".repeat(1000000);
  const sends = [];
  for (let i = 0; i < count; i += 1) sends.push(ipc.invoke("plugin:event|emit", { event: "flood", payload: { i, payload } }));
  await Promise.allSettled(sends);
  const deadline = performance.now() + 60000;
  while (received < count && performance.now() < deadline) await new Promise((r) => setTimeout(r, 50));
  say("QUON_FLOOD_DONE", { received });
})();
