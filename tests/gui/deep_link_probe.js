// Runs inside window "main" of the deep-link GUI test: the link of the
// first launch opens the hub, a link handed over by a second launch
// arrives as "deep-link://new-url" and opens it again, and a link the
// interface refuses arrives but changes nothing. Reports one line.
(async () => {
  const ipc = window.__QUON_LUMORA__;
  const report = {};
  const hub = () => {
    const search = new URLSearchParams(location.search);
    return { path: location.pathname, model: search.get("model"), file: search.get("file"), intent: search.get("intent"), text: document.getElementById("hub")?.textContent ?? null };
  };
  const batches = [];
  try {
    await ipc.listen("deep-link://new-url", ({ payload }) => batches.push(payload));
    report.current = await ipc.invoke("plugin:deep-link|get_current");
    await until(() => hub().model === "owner/first", 30000, "the first launch's link opened");
    report.first = hub();
    console.log("QUON_DEEPLINK_STEP first");
    await until(() => batches.length >= 1, 30000, "the second launch's link");
    report.second_batch = batches[0];
    await until(() => hub().model === "owner/second", 10000, "the second launch's link opened");
    report.second = hub();
    console.log("QUON_DEEPLINK_STEP second");
    await until(() => batches.length >= 2, 30000, "the refused link");
    report.refused_batch = batches[1];
    // The interface's listener came first and has already decided.
    report.after_refused = hub();
    const notice = document.getElementById("link-notice");
    report.refused_notice = notice && !notice.closest(".hidden") ? notice.textContent : null;
    report.current_after = await ipc.invoke("plugin:deep-link|get_current");
  } catch (error) {
    report.failure = String(error);
  }
  console.log("QUON_DEEPLINK_PROBE " + JSON.stringify(report));
})();
