// Injected at document end into the shell's window "main" and into the
// minimal WebKitGTK program alike. In the shell every call goes through the
// bridge to a command; in the minimal program the same bodies go to a bare
// fetch of its own scheme, whose handler reads the body and answers a
// constant (or, for the echo, answers the body back).
(() => {
  const ipc = window.__QUON_LUMORA__;
  const report = (text) => (ipc ? console.info(text) : fetch("/__report", { method: "POST", body: text }));
  // performance.now() ticks in whole milliseconds: a batch's mean is
  // coarse, so the figure is the mean of the middle half of the batches
  // (a pause of the page's collector in one batch moves it little).
  const middleMean = (values) => {
    const sorted = values.slice().sort((a, b) => a - b);
    const quarter = Math.floor(sorted.length / 4);
    const middle = sorted.slice(quarter, sorted.length - quarter);
    return middle.reduce((sum, value) => sum + value, 0) / middle.length;
  };
  const measure = async (call, warmups, batches, perBatch) => {
    for (let i = 0; i < warmups; i += 1) await call();
    const samples = [];
    for (let b = 0; b < batches; b += 1) {
      const start = performance.now();
      for (let i = 0; i < perBatch; i += 1) await call();
      samples.push((performance.now() - start) / perBatch);
    }
    return middleMean(samples);
  };
  const bare = async (body) => (await fetch("/__constant", { method: "POST", body })).json();
  // In the shell's window: the same constant from the shell's IPC scheme,
  // a request of the call's shape (cross-origin, with a token header) that
  // neither decodes, checks nor dispatches anything.
  const bareInWindow = async () =>
    (await fetch("ipc://localhost/__constant", { method: "POST", headers: { "X-Quon-Ipc-Token": "-" } })).json();
  // Two calls in alternating batches in one page: both meet the machine in
  // the same moments, so their ratio holds still where their times wander.
  const alternate = async (first, second, warmups, rounds, perBatch) => {
    const samples = [[], []];
    const calls = [first, second];
    for (const call of calls) for (let i = 0; i < warmups; i += 1) await call();
    for (let r = 0; r < rounds; r += 1) {
      for (let k = 0; k < 2; k += 1) {
        const which = (r + k) % 2;
        const start = performance.now();
        for (let i = 0; i < perBatch; i += 1) await calls[which]();
        samples[which].push((performance.now() - start) / perBatch);
      }
    }
    return samples.map(middleMean);
  };
  // A command that takes nothing and answers null: the call is all bridge.
  const small = ipc ? () => ipc.invoke("get_close_to_tray") : () => bare(undefined);
  const raw = (bytes) => (ipc ? () => ipc.invoke("get_close_to_tray", bytes) : () => bare(bytes));
  // The body comes back whole: the answer's path as much as the request's.
  const echo = (bytes) =>
    ipc
      ? () => ipc.invoke("__echo", bytes)
      : async () => (await fetch("/__echo", { method: "POST", body: bytes })).arrayBuffer();
  const body = (size) => {
    const bytes = new Uint8Array(size);
    for (let i = 0; i < size; i += 4096) bytes[i] = i & 0xff;
    return bytes;
  };
  const run = async () => {
    const result = {};
    try {
      // A small call's time wanders by half within a run on a shared
      // machine: many short batches keep the run's figure steady.
      result.small_ms = await measure(small, 100, 60, 50);
      if (ipc) [result.in_window_invoke_ms, result.in_window_bare_ms] = await alternate(small, bareInWindow, 100, 40, 50);
      result.raw_1mib_ms = await measure(raw(body(1 << 20)), 5, 12, 10);
      result.raw_8mib_ms = await measure(raw(body(8 << 20)), 3, 9, 2);
      result.echo_8mib_ms = await measure(echo(body(8 << 20)), 2, 5, 1);
      result.echo_32mib_ms = await measure(echo(body(32 << 20)), 1, 4, 1);
    } catch (error) {
      result.failure = String(error && error.message ? error.message : error);
    }
    report("QUON_IPC " + JSON.stringify(result));
  };
  // The page's own start-up calls settle first.
  const later = () => setTimeout(run, 1500);
  if (document.readyState === "complete") later();
  else window.addEventListener("load", later, { once: true });
})();
