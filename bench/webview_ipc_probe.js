// Injected at document end into the shell's window "main" and into the
// minimal WebKitGTK program alike, both with the shell's page bridge: every
// call goes through the bridge's invoke and every event through its open
// request for events, so that the page does the same work on both sides. In
// the shell a call reaches a command; in the minimal program the same
// request reaches a handler that reads the body and answers a constant (or
// the body back, or the event to the open request).
(() => {
  const ipc = window.__QUON_LUMORA__;
  // Only the shell has the framework's global object.
  const inShell = window.__TAURI__ !== undefined;
  const report = (text) => (inShell ? console.info(text) : fetch("/__report", { method: "POST", body: text }));
  // performance.now() ticks in whole milliseconds: a batch's mean is
  // coarse, so the figure is the mean of the middle half of the batches
  // (a pause of the page's collector in one batch moves it little).
  const middleMean = (values) => {
    const sorted = values.slice().sort((a, b) => a - b);
    const quarter = Math.floor(sorted.length / 4);
    const middle = sorted.slice(quarter, sorted.length - quarter);
    return middle.reduce((sum, value) => sum + value, 0) / middle.length;
  };
  // Each figure has a time of its own: on a loaded machine it stops adding
  // batches once that has passed (after five), so a launch stays short.
  const enough = (started, limitMs, batches) => batches >= 5 && performance.now() - started > limitMs;
  const measure = async (call, warmups, batches, perBatch, limitMs) => {
    for (let i = 0; i < warmups; i += 1) await call();
    const samples = [];
    const started = performance.now();
    for (let b = 0; b < batches && !enough(started, limitMs, b); b += 1) {
      const start = performance.now();
      for (let i = 0; i < perBatch; i += 1) await call();
      samples.push((performance.now() - start) / perBatch);
    }
    return middleMean(samples);
  };
  // Two calls in alternating batches in one page: both meet the machine in
  // the same moments, so their ratio holds still where their times wander.
  const alternate = async (first, second, warmups, rounds, perBatch, limitMs) => {
    const samples = [[], []];
    const calls = [first, second];
    for (const call of calls) for (let i = 0; i < warmups; i += 1) await call();
    const started = performance.now();
    for (let r = 0; r < rounds && !enough(started, limitMs, r); r += 1) {
      for (let k = 0; k < 2; k += 1) {
        const which = (r + k) % 2;
        const start = performance.now();
        for (let i = 0; i < perBatch; i += 1) await calls[which]();
        samples[which].push((performance.now() - start) / perBatch);
      }
    }
    return samples.map(middleMean);
  };
  // A command that takes nothing and answers from memory where calls
  // arrive: the call is all bridge. (A preference read such as
  // get_close_to_tray waits its turn on the blocking pool, a thread's
  // round more than a call that answers in place.)
  const small = () => ipc.invoke("was_launched_hidden");
  // In the shell's window: the same call to a path of the IPC scheme that
  // answers a constant before it checks, decodes or dispatches anything.
  const bareInWindow = () => ipc.invoke("__constant");
  const raw = (bytes) => () => ipc.invoke("was_launched_hidden", bytes);
  // The body comes back whole: the answer's path as much as the request's.
  const echo = (bytes) => () => ipc.invoke("__echo", bytes);
  const body = (size) => {
    const bytes = new Uint8Array(size);
    for (let i = 0; i < size; i += 4096) bytes[i] = i & 0xff;
    return bytes;
  };
  // One event of the shape the backend's log lines have, sent through the
  // shell and received by a listener: the call, and the answer of the
  // request for events that the bridge keeps open.
  let received = null;
  let sent = 0;
  const event = async () => {
    sent += 1;
    const arrived = new Promise((resolve) => (received = resolve));
    const payload = `2026-09-18 10:00:00,123 INFO uvicorn.access 127.0.0.1:51234 - "GET /api/models HTTP/1.1" 200 ${sent}`;
    await ipc.invoke("plugin:event|emit", { event: "bench-event", payload });
    await arrived;
  };
  const run = async () => {
    const result = {};
    try {
      await ipc.listen("bench-event", () => received && received());
      // A small call's time wanders by half within a run on a shared
      // machine: many short batches keep the run's figure steady.
      result.small_ms = await measure(small, 100, 60, 50, 6000);
      if (inShell) {
        [result.in_window_invoke_ms, result.in_window_bare_ms] = await alternate(small, bareInWindow, 100, 40, 50, 8000);
      }
      result.event_ms = await measure(event, 100, 40, 50, 6000);
      result.raw_1mib_ms = await measure(raw(body(1 << 20)), 5, 12, 10, 4000);
      result.raw_8mib_ms = await measure(raw(body(8 << 20)), 3, 9, 2, 4000);
      result.echo_8mib_ms = await measure(echo(body(8 << 20)), 2, 5, 1, 4000);
      result.echo_32mib_ms = await measure(echo(body(32 << 20)), 1, 4, 1, 6000);
    } catch (error) {
      result.failure = String(error && error.message ? error.message : error);
    }
    report("QUON_IPC " + JSON.stringify(result));
  };
  // The page's own start-up calls settle first, and so does the engine's
  // first showing of the scrolling pane's overlay scrollbar: drawn and faded
  // out on a machine that renders in software, it takes the cores for two
  // to four seconds after the load in both programs alike, and calls made
  // then take twice their time.
  const later = () => setTimeout(run, 6000);
  if (document.readyState === "complete") later();
  else window.addEventListener("load", later, { once: true });
})();
