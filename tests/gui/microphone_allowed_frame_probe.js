// Runs inside window "main" of the microphone GUI test with FRAME_URL set
// before it: the page itself asks for the microphone first (the user
// allows it), then a frame of a loopback page that the page gives
// allow="microphone" asks (its answer comes back as a message).
(async () => {
  const report = {};
  try {
    try {
      const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
      report.page = stream.getTracks().map((track) => track.kind).join(",");
      stream.getTracks().forEach((track) => track.stop());
    } catch (error) {
      report.page = error.name;
    }
    const answered = new Promise((resolve) => window.addEventListener("message", (event) => resolve(event.data)));
    const frame = document.createElement("iframe");
    frame.allow = "microphone";
    frame.src = FRAME_URL;
    document.body.appendChild(frame);
    report.frame = await answered;
  } catch (error) {
    report.failure = String(error);
  }
  console.info("QUON_MICROPHONE_FRAME_PROBE " + JSON.stringify(report));
})();
