// Runs inside window "main" of the kept-navigation GUI test; the test puts
// the port of its loopback page server in place of LOOPBACK_PORT and the way
// to leave the page in place of LEAVE_BY. A save whose file dialog is still
// open is in flight when the top-level document tries to leave; the probe
// logs the save's answer, then keeps sending itself an event through the
// shell and logs each one that comes back, so the test sees whether the
// document still hears the shell after the navigation was refused.
(async () => {
  const ipc = window.__QUON_LUMORA__;
  const origin = "http://127.0.0.1:LOOPBACK_PORT";
  const leave = {
    script: () => {
      location.href = `${origin}/top`;
    },
    data: () => {
      location.href = "data:text/html,<p>a data page</p>";
    },
    blob: () => {
      location.href = URL.createObjectURL(new Blob(["<p>a blob page</p>"], { type: "text/html" }));
    },
    link: () => clickLink(`${origin}/link`),
    blob_link: () => clickLink(URL.createObjectURL(new Blob(["<p>a blob page</p>"], { type: "text/html" }))),
  };
  const clickLink = (href) => {
    const link = document.createElement("a");
    link.href = href;
    link.textContent = "a link";
    document.body.appendChild(link);
    link.click();
  };
  try {
    let received = 0;
    await ipc.listen("probe-after", () => {
      received += 1;
      console.info(`QUON_KEPT_EVENT ${received}.`);
    });
    const saved = ipc.invoke("save_native_file", new Uint8Array([1, 2, 3]), {
      headers: { "x-morvane-default-name": btoa("kept.bin") },
    });
    leave["LEAVE_BY"]();
    let answer;
    try {
      answer = { ok: await saved };
    } catch (error) {
      answer = { err: String(error) };
    }
    console.info("QUON_KEPT_ANSWER " + JSON.stringify(answer));
    for (;;) {
      await ipc.invoke("plugin:event|emit", { event: "probe-after", payload: null });
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  } catch (error) {
    console.info("QUON_KEPT_FAILURE " + String(error));
  }
})();
