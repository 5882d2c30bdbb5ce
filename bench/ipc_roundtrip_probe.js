// Runs inside window "main" for the IPC round-trip benchmark: the median
// time of one call through the bridge against a bare fetch of the IPC
// scheme that answers a constant. performance.now() ticks in whole
// milliseconds, so each sample is the mean of a batch of sequential calls.
(async () => {
  const ipc = window.__QUON_LUMORA__;
  const BATCHES = 50;
  const PER_BATCH = 20;
  const median = (values) => {
    const sorted = values.slice().sort((a, b) => a - b);
    const mid = sorted.length >> 1;
    return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
  };
  const measure = async (call) => {
    for (let i = 0; i < 50; i += 1) await call();
    const samples = [];
    for (let b = 0; b < BATCHES; b += 1) {
      const start = performance.now();
      for (let i = 0; i < PER_BATCH; i += 1) await call();
      samples.push((performance.now() - start) / PER_BATCH);
    }
    return median(samples);
  };
  const result = { calls: BATCHES * PER_BATCH };
  try {
    result.bridge_ms = await measure(() => ipc.invoke("plugin:app|version", {}));
    result.bare_ms = await measure(async () => (await fetch("ipc://localhost/__constant", { method: "POST" })).json());
    result.own_command_ms = await measure(() => ipc.invoke("get_close_to_tray"));
  } catch (error) {
    result.failure = String(error);
  }
  console.info("QUON_BENCH " + JSON.stringify(result));
})();
