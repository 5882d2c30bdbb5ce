// Runs inside window "main" of the burst benchmark, beside the real
// interface: says where the window is, answers every key typed into the
// page (as a click's handler would, by changing a text) with the time it
// ran, and once the managed backend runs says so; then, after the burst and
// the backend's exit, the time its "server-crashed" listener ran.
(async () => {
  const ipc = window.__QUON_LUMORA__;
  const say = (marker, value) => console.info(marker + " " + JSON.stringify(value));
  const answered = {};
  const echo = document.createElement("output");
  document.body.append(echo);
  document.addEventListener("keydown", (event) => {
    answered[event.key] = Date.now();
    echo.textContent = event.key;
  });
  // The longest the page's own timers waited during the burst: the page's
  // share of a key's wait, the rest being the shell's.
  let lastTick = null;
  let longestTickGap = 0;
  setInterval(() => {
    const now = performance.now();
    if (lastTick !== null && firstLineAt !== null && crashedAt === null) longestTickGap = Math.max(longestTickGap, now - lastTick);
    lastTick = now;
  }, 10);
  let crashedAt = null;
  let lines = 0;
  let linesAtCrash = 0;
  let firstLineAt = null;
  let lastLineAt = null;
  await ipc.listen("server-log", ({ payload }) => {
    if (typeof payload !== "string" || !payload.startsWith("ffff")) return;
    lines += 1;
    lastLineAt = Date.now();
    if (firstLineAt === null) firstLineAt = lastLineAt;
  });
  await ipc.listen("server-crashed", () => {
    crashedAt = Date.now();
    linesAtCrash = lines;
  });
  const status = () => document.documentElement.dataset.serverStatus;
  while (status() !== "running") await new Promise((r) => setTimeout(r, 50));
  const position = await ipc.invoke("plugin:window|inner_position");
  const size = await ipc.invoke("plugin:window|inner_size");
  say("QUON_BURST_READY", { position, size });
  while (!("z" in answered)) await new Promise((r) => setTimeout(r, 20));
  say("QUON_BURST_KEYS", {});
  while (crashedAt === null) await new Promise((r) => setTimeout(r, 20));
  // Keys typed up to the crash have been answered by the time it is handled
  // or just after.
  await new Promise((r) => setTimeout(r, 500));
  say("QUON_BURST_DONE", {
    crashed_at_ms: crashedAt,
    answered,
    lines_at_crash: linesAtCrash,
    first_line_at_ms: firstLineAt,
    last_line_at_ms: lastLineAt,
    longest_timer_gap_ms: Math.round(longestTickGap),
  });
})();
