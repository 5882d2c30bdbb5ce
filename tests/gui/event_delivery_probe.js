// Runs inside window "main" of the event-delivery GUI test, twice: the
// first document subscribes and reloads at once, leaving its request for
// events behind; the second subscribes, sends a burst of events through the
// shell without waiting between them and one past the bound, and reports
// what its handler saw.
(async () => {
  const ipc = window.__QUON_LUMORA__;
  const report = (value) => console.info("QUON_EVENT_PROBE " + JSON.stringify(value));
  if (!sessionStorage.getItem("reloaded")) {
    sessionStorage.setItem("reloaded", "1");
    await ipc.listen("probe-burst", () => {});
    location.reload();
    return;
  }
  try {
    const count = 300;
    // Texts that would break out of a script or a string if the payload
    // were ever pasted into one, a key that is a prototype in a literal,
    // and one large payload.
    const tricky = [
      "\u2028\u2029",
      "</script><script>window.__escaped = true</script>",
      "\"'`${window.__escaped = true}`\\",
      "\ud83d\ude00 \u00e9",
    ];
    const large = "x".repeat(1 << 20);
    const seen = [];
    await ipc.listen("probe-burst", ({ payload }) => seen.push(payload));
    const sends = [];
    for (let i = 0; i < count; i += 1) {
      const payload = { i, text: tricky[i % tricky.length] };
      if (i === 7) payload.large = large;
      if (i === 11) payload.proto = JSON.parse('{"__proto__": {"polluted": true}}');
      sends.push(ipc.invoke("plugin:event|emit", { event: "probe-burst", payload }));
    }
    await Promise.all(sends);
    // An event past the bound is refused, with a text, and never delivered.
    let oversized = null;
    try {
      await ipc.invoke("plugin:event|emit", { event: "probe-burst", payload: { huge: "y".repeat(17 << 20) } });
    } catch (error) {
      oversized = String(error);
    }
    const deadline = performance.now() + 30000;
    while (seen.length < count && performance.now() < deadline) await new Promise((r) => setTimeout(r, 20));
    const proto = seen[11] && seen[11].proto;
    report({
      received: seen.length,
      in_order: seen.every((payload, at) => payload.i === at),
      texts_intact: seen.every((payload) => payload.text === tricky[payload.i % tricky.length]),
      large_intact: seen[7] !== undefined && seen[7].large === large,
      proto_is_own_key: proto !== undefined && Object.prototype.hasOwnProperty.call(proto, "__proto__") &&
        Object.getPrototypeOf(proto) === Object.prototype,
      nothing_ran: window.__escaped === undefined && {}.polluted === undefined,
      oversized,
      oversized_delivered: seen.some((payload) => payload.huge !== undefined),
    });
  } catch (error) {
    report({ failure: String(error && error.message ? error.message : error) });
  }
})();
