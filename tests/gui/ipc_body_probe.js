// Runs inside window "main" of the IPC body GUI test: raw bodies of several
// sizes go through the bridge to the automation echo and must come back
// byte for byte; a raw body to a command with a JSON key is refused as a
// bytes payload, so it reached the command as bytes. An export sent as a
// JSON array of byte values, larger as text than any JSON document the shell
// takes, reaches the command as exactly those bytes and is saved so (the
// test compares the file); bodies past the shell's
// body limit (lowered for this run), a save among them, are refused with its
// error, and the shell still answers afterwards. Each step says when it is
// done ("QUON_IPC_BODY_STEP n."), each large array built or sent its own
// step: the test gives every step its own deadline.
(async () => {
  const ipc = window.__QUON_LUMORA__;
  const report = { sizes: [] };
  let steps = 0;
  const done = () => {
    steps += 1;
    console.log(`QUON_IPC_BODY_STEP ${steps}.`);
  };
  const limit = 24 << 20;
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
  const refusal = async (call) => {
    try {
      await call();
      return "accepted";
    } catch (error) {
      return String(error);
    }
  };
  const exportName = { "x-morvane-default-name": btoa("export.bin") };
  try {
    for (const size of [1, 4095, 4096, 65537, (3 << 20) + 7, 8 << 20, (12 << 20) + 5]) {
      const sent = pattern(size);
      const back = new Uint8Array(await ipc.invoke("__echo", sent));
      if (!same(back, sent)) throw `echo of ${size} bytes came back as ${back.length} different bytes`;
      done();
      // A view into a larger buffer sends only its own bytes.
      const view = new Uint8Array(sent.buffer, 1, size - 1);
      if (size > 1 && !same(new Uint8Array(await ipc.invoke("__echo", view)), view)) throw `view of ${size}`;
      report.sizes.push(size);
      done();
    }
    report.bytes_refusal = await refusal(() => ipc.invoke("set_training_active", pattern(100)));
    done();

    const exported = pattern((5 << 20) + 3);
    const asArray = Array.from(exported);
    done();
    report.array_text_size = JSON.stringify(asArray).length;
    done();
    const arrived = await ipc.invoke("__echo", asArray);
    report.array_arrived_as_bytes = arrived instanceof ArrayBuffer && same(new Uint8Array(arrived), exported);
    done();
    report.saved = await ipc.invoke("save_native_file", asArray, { headers: exportName });
    done();
    // An array of anything else stays JSON, for the command to judge.
    report.other_array = await ipc.invoke("__echo", [1, 256]);

    // Announced and refused before it is read; then one the bridge does not
    // announce (JSON text), refused while it is read.
    report.raw_over_limit = await refusal(() => ipc.invoke("__echo", new Uint8Array(limit + 1)));
    done();
    const tooLarge = Array.from(pattern(7 << 20));
    done();
    report.array_over_limit_text_size = JSON.stringify(tooLarge).length;
    done();
    report.array_over_limit = await refusal(() => ipc.invoke("save_native_file", tooLarge, { headers: exportName }));
    done();

    const atLimit = pattern(limit);
    done();
    report.at_limit_echoed = same(new Uint8Array(await ipc.invoke("__echo", atLimit)), atLimit);
    done();
    report.answers_after = await ipc.invoke("was_launched_hidden");
  } catch (error) {
    report.failure = String(error);
  }
  console.log("QUON_IPC_BODY_PROBE " + JSON.stringify(report));
})();
