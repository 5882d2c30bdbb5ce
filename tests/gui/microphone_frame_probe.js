// Runs inside window "main" of the microphone GUI test with FRAME_URL set
// before it: a frame of a loopback page asks for the microphone (its answer
// comes back as a message), then the page itself asks.
(async () => {
  const report = {};
  try {
    const answered = new Promise((resolve) => window.addEventListener("message", (event) => resolve(event.data)));
    const frame = document.createElement("iframe");
    frame.src = FRAME_URL;
    document.body.appendChild(frame);
    report.frame = await answered;
    try {
      const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
      report.page = stream.getTracks().map((track) => track.kind).join(",");
      stream.getTracks().forEach((track) => track.stop());
    } catch (error) {
      report.page = error.name;
    }
  } catch (error) {
    report.failure = String(error);
  }
  console.info("QUON_MICROPHONE_FRAME_PROBE " + JSON.stringify(report));
})();
