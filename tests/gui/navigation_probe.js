// Runs inside window "main" of the navigation GUI test; the test puts the
// port of its loopback page server in place of LOOPBACK_PORT and the way to
// leave the page in place of LEAVE_BY. A frame shows a loopback page, then
// the top-level document tries to leave (a clicked link to a loopback page,
// a script's navigation there, or to an about:, blob:, data:, file: or
// javascript: URL); a heartbeat on the console shows whether the document
// stays.
(async () => {
  const origin = "http://127.0.0.1:LOOPBACK_PORT";
  let beat = 0;
  setInterval(() => console.info(`QUON_NAV_ALIVE ${(beat += 1)}.`), 100);
  try {
    const frame = document.createElement("iframe");
    const loaded = new Promise((resolve) => frame.addEventListener("load", resolve, { once: true }));
    frame.src = `${origin}/frame`;
    document.body.appendChild(frame);
    await loaded;
    console.info("QUON_NAV_FRAME_LOADED");
    const leaveBy = "LEAVE_BY";
    if (leaveBy === "link") {
      const link = document.createElement("a");
      link.href = `${origin}/link`;
      link.textContent = "loopback link";
      document.body.appendChild(link);
      link.click();
    } else if (leaveBy === "script") {
      location.href = `${origin}/top`;
    } else if (leaveBy === "about") {
      location.href = "about:blank";
    } else if (leaveBy === "blob") {
      location.href = URL.createObjectURL(new Blob(["<p>a blob page</p>"], { type: "text/html" }));
    } else if (leaveBy === "data") {
      location.href = "data:text/html,<p>a data page</p>";
    } else if (leaveBy === "file") {
      location.href = "file:///etc/hostname";
    } else if (leaveBy === "javascript") {
      location.href = "javascript:'<p>a script page</p>'";
    }
  } catch (error) {
    console.info("QUON_NAV_FAILURE " + String(error));
  }
})();
