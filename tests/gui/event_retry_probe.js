// Runs inside window "main" of the burst GUI test: the page's requests for
// events fail a few times in a row (as when the shell's answer is cut
// short), then go through again; an event sent after that still arrives.
(async () => {
  const ipc = window.__QUON_LUMORA__;
  const report = {};
  try {
    const received = [];
    await ipc.listen("retry", ({ payload }) => received.push(payload));
    await ipc.invoke("plugin:event|emit", { event: "retry", payload: 1 });
    await until(() => received.length === 1, 30000, "first event");
    // The bridge's next request for events is already out: the three after
    // it fail.
    const own = window.fetch;
    let failed = 0;
    window.fetch = (url, init) => {
      if (String(url).endsWith("/__events") && failed < 3) {
        failed += 1;
        return Promise.reject(new TypeError("Load failed"));
      }
      return own(url, init);
    };
    await ipc.invoke("plugin:event|emit", { event: "retry", payload: 2 });
    await until(() => received.length === 2, 30000, "second event");
    await until(() => failed === 3, 30000, "failed requests", () => `${failed} failed`);
    await ipc.invoke("plugin:event|emit", { event: "retry", payload: 3 });
    await until(() => received.length === 3, 30000, "event after the failures", () => `${failed} failed`);
    window.fetch = own;
    report.received = received;
    report.failed = failed;
  } catch (error) {
    report.failure = String(error);
  }
  console.log("QUON_RETRY_PROBE " + JSON.stringify(report));
})();
