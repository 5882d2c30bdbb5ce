// Runs inside window "main" of the clipboard image GUI test: reads the
// clipboard's image as PNG bytes again and again and logs each answer that
// differs from the one before (an error's text, or the bytes' length and
// checksum), while the test changes what the clipboard holds.
(async () => {
  const ipc = window.__QUON_LUMORA__;
  let last = null;
  for (;;) {
    let answer;
    try {
      const bytes = new Uint8Array(await ipc.invoke("read_native_clipboard_png"));
      let checksum = 0;
      for (const byte of bytes) checksum = (checksum * 31 + byte) >>> 0;
      answer = { length: bytes.length, checksum };
    } catch (error) {
      answer = { error: String(error) };
    }
    const text = JSON.stringify(answer);
    if (text !== last) console.log("QUON_CLIPBOARD_PNG " + text);
    last = text;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
})();
