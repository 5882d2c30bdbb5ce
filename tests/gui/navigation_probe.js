// Runs inside window "main" of the navigation GUI test; the test puts the
// port of its loopback page server in place of LOOPBACK_PORT and the way to
// leave the page in place of LEAVE_BY. A frame shows a loopback page, then
// the top-level document tries to go to one (a clicked link, or a script's
// navigation); a heartbeat on the console shows whether the document stays.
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
    if ("LEAVE_BY" === "link") {
      const link = document.createElement("a");
      link.href = `${origin}/link`;
      link.textContent = "loopback link";
      document.body.appendChild(link);
      link.click();
    } else {
      location.href = `${origin}/top`;
    }
  } catch (error) {
    console.info("QUON_NAV_FAILURE " + String(error));
  }
})();
