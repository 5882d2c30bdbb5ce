// Runs inside window "main" of the IPC body GUI test: raw bodies of several
// sizes go through the bridge to the automation echo and must come back
// byte for byte; a raw body to a command with a JSON key is refused as a
// bytes payload, so it reached the command as bytes.
(async () => {
  const ipc = window.__QUON_LUMORA__;
  const report = { sizes: [] };
  const pattern = (size) => {
    const bytes = new Uint8Array(size);
    for (let i = 0; i < size; i += 1) bytes[i] = (i * 131 + (i >> 12)) & 0xff;
    return bytes;
  };
  const same = (a, b) => {
    if (a.length !== b.length) return false;
    for (let i = 0; i < a.length; i += 1) if (a[i] !== b[i]) return false;
    return true;
  };
  try {
    for (const size of [1, 4095, 4096, 65537, (3 << 20) + 7, 8 << 20]) {
      const sent = pattern(size);
      const back = new Uint8Array(await ipc.invoke("__echo", sent));
      if (!same(back, sent)) throw `echo of ${size} bytes came back as ${back.length} different bytes`;
      // A view into a larger buffer sends only its own bytes.
      const view = new Uint8Array(sent.buffer, 1, size - 1);
      if (size > 1 && !same(new Uint8Array(await ipc.invoke("__echo", view)), view)) throw `view of ${size}`;
      report.sizes.push(size);
    }
    try {
      await ipc.invoke("set_training_active", pattern(100));
      report.bytes_refusal = "accepted";
    } catch (error) {
      report.bytes_refusal = String(error);
    }
  } catch (error) {
    report.failure = String(error);
  }
  console.log("QUON_IPC_BODY_PROBE " + JSON.stringify(report));
})();
