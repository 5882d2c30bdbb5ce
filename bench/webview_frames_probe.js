// Injected at document end into the shell's window "main" and into the
// minimal WebKitGTK program alike: over the page, a layer of its own that
// first holds boxes with transform and opacity animations, then 200
// paragraphs scrolled a few pixels every frame, and reports the frames per
// second the page got in each (counted by requestAnimationFrame, which the
// engine calls once per frame it renders). Both are built through the DOM
// and the Web Animations API, which the interface's content policy allows
// as it allows the interface's own.
(() => {
  const report = (text) =>
    window.__QUON_LUMORA__ ? console.info(text) : fetch("/__report", { method: "POST", body: text });
  const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const framesPerSecond = (ms, onFrame) =>
    new Promise((resolve) => {
      let frames = 0;
      let started = null;
      const step = (now) => {
        if (started === null) started = now;
        else frames += 1;
        if (onFrame) onFrame();
        if (now - started < ms) requestAnimationFrame(step);
        else resolve((frames * 1000) / (now - started));
      };
      requestAnimationFrame(step);
    });
  const layer = () => {
    const element = document.createElement("div");
    Object.assign(element.style, {
      position: "fixed", left: "0", top: "0", width: "100%", height: "100%", overflow: "auto",
      background: "#fff", zIndex: "2147483647",
    });
    document.body.appendChild(element);
    return element;
  };
  const animations = (into) => {
    for (let i = 0; i < 120; i += 1) {
      const box = document.createElement("div");
      Object.assign(box.style, {
        position: "absolute", left: `${(i % 12) * 64}px`, top: `${Math.floor(i / 12) * 56}px`, width: "48px",
        height: "40px", borderRadius: "6px", background: `hsl(${i * 3}, 70%, 55%)`,
        boxShadow: "0 2px 6px rgba(0,0,0,0.3)",
      });
      into.appendChild(box);
      box.animate(
        [
          { transform: "translate(0, 0) rotate(0deg) scale(1)", opacity: 1 },
          { transform: "translate(24px, 12px) rotate(180deg) scale(0.7)", opacity: 0.4 },
          { transform: "translate(0, 0) rotate(360deg) scale(1)", opacity: 1 },
        ],
        { duration: 1200 + (i % 7) * 100, iterations: Infinity },
      );
    }
  };
  const paragraphs = (into) => {
    const text = "The backend wrote this line of output while it started, and the pane scrolls on as lines come in. ";
    for (let i = 0; i < 200; i += 1) {
      const p = document.createElement("p");
      p.textContent = `${i}: ${text.repeat(3)}`;
      Object.assign(p.style, { font: "14px sans-serif", margin: "8px 16px", color: "#222" });
      into.appendChild(p);
    }
  };
  const run = async () => {
    const result = {};
    try {
      const animated = layer();
      animations(animated);
      await wait(500);
      result.animation_fps = await framesPerSecond(3000);
      animated.remove();
      const scroller = layer();
      paragraphs(scroller);
      await wait(500);
      const end = scroller.scrollHeight - scroller.clientHeight;
      result.scroll_fps = await framesPerSecond(3000, () => {
        scroller.scrollTop = scroller.scrollTop + 9 >= end ? 0 : scroller.scrollTop + 9;
      });
      scroller.remove();
    } catch (error) {
      result.failure = String(error && error.message ? error.message : error);
    }
    report("QUON_FRAMES " + JSON.stringify(result));
  };
  // The page's own start-up settles first.
  const later = () => setTimeout(run, 1500);
  if (document.readyState === "complete") later();
  else window.addEventListener("load", later, { once: true });
})();
