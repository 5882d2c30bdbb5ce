// Runs inside window "main" of the event-flood benchmark: counts the flood
// of backend lines the shell hands it as "server-log" events, keeps the page
// busy for a while as soon as the first one arrives (the lines wait in the
// shell meanwhile), and says how many arrived once they stop.
(async () => {
  const ipc = window.__QUON_LUMORA__;
  const say = (marker, value) => console.info(marker + " " + JSON.stringify(value));
  let received = 0;
  let last = 0;
  await ipc.listen("server-log", ({ payload }) => {
    if (typeof payload !== "string" || !payload.includes("ffffffffffffffff")) return;
    received += 1;
    last = performance.now();
    if (received === 1) {
      const until = performance.now() + 10000;
      while (performance.now() < until) {
        // busy
      }
    }
  });
  say("QUON_FLOOD_READY", {});
  while (received === 0 || performance.now() - last < 3000) await new Promise((r) => setTimeout(r, 100));
  say("QUON_FLOOD_DONE", { received });
})();
