// Runs inside window "main" of the interface texts GUI test: starts the
// install, which stops for system packages, and reports the log, the steps
// and packages as shown, whether any two blocks of the install screen
// overlap in the fixed window, and whether every panel can be scrolled to.
(async () => {
  const status = () => document.documentElement.dataset.serverStatus;
  const untilWithStatus = (test, ms, what) => until(test, ms, what, () => `status ${status()}`);
  const items = (id) => [...$(id).querySelectorAll("li")].map((item) => item.textContent);
  // The log view keeps one element per line.
  const logLines = () => [...$("log").children].map((line) => line.textContent);
  const report = {};
  try {
    await untilWithStatus(() => status() === "not-installed", 60000, "install offered");
    report.disposition = $("disposition").textContent;
    $("install").click();
    await untilWithStatus(() => status() === "needs-elevation", 120000, "packages asked for");
    await untilWithStatus(() => logLines().some((line) => line.includes("System packages needed")), 30000, "log line");
    report.viewport = { width: window.innerWidth, height: window.innerHeight };
    report.log = logLines();
    report.steps = items("install-steps");
    report.packages = items("install-packages");
    report.state = $("state").textContent;

    // No two blocks of the screen share a pixel.
    const blocks = ["install-steps", "install-elevation-title", "install-packages", "install-approve", "log"];
    report.overlaps = [];
    for (let i = 0; i < blocks.length; i++) {
      for (let j = i + 1; j < blocks.length; j++) {
        const a = $(blocks[i]).getBoundingClientRect();
        const b = $(blocks[j]).getBoundingClientRect();
        const x = Math.min(a.right, b.right) - Math.max(a.left, b.left);
        const y = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top);
        if (a.width && b.width && x > 0.5 && y > 0.5) report.overlaps.push(`${blocks[i]} ${blocks[j]}`);
      }
    }

    // Each panel, and the last control in it, can be brought into the window
    // and is what the window shows there.
    const panels = [...document.querySelectorAll("main > section, main > section > [role=group]")];
    report.panels = panels.length;
    report.unreachable = [];
    for (const panel of panels) {
      const controls = [...panel.querySelectorAll("button, input, pre")].filter((c) => c.getClientRects().length);
      const last = controls[controls.length - 1] || panel;
      last.scrollIntoView({ block: "end" });
      await new Promise((resolve) => requestAnimationFrame(() => resolve()));
      const r = last.getBoundingClientRect();
      const x = Math.min(Math.max(r.left + r.width / 2, 0), window.innerWidth - 1);
      const y = Math.min(Math.max(r.top + Math.min(r.height / 2, 8), 0), window.innerHeight - 1);
      const hit = document.elementFromPoint(x, y);
      const inside = r.bottom <= window.innerHeight + 0.5 && r.top >= -0.5;
      if (!inside || !hit || !(last === hit || last.contains(hit) || hit.contains(last))) {
        report.unreachable.push(`${panel.id || panel.getAttribute("aria-labelledby") || panel.tagName}: ${last.id || last.className || last.tagName} at ${Math.round(r.top)}..${Math.round(r.bottom)}`);
      }
    }
    $("install-steps").scrollIntoView({ block: "start" });

    // The administrator authorization is declined (the fake pkexec): the
    // window names the command to run by hand and copies it.
    $("install-approve").click();
    await untilWithStatus(() => status() === "install-error", 30000, "approval answered");
    report.approval_error = $("error").textContent;
    report.install_offered_again = !$("install").closest(".hidden") && !$("install").disabled;
    report.manual_shown = !$("install-manual").closest(".hidden");
    report.manual_command = $("install-manual-command").textContent;
    report.manual_root = $("install-manual-root").textContent;
    // What the window shows as typed: no backquotes, the command only once.
    report.shown_text = $("install-manual").closest("section").innerText;
    $("install-manual-copy").click();
    await untilWithStatus(() => $("install-manual-status").textContent !== "", 30000, "command copied");
    report.manual_copy = $("install-manual-status").textContent;
  } catch (error) {
    report.failure = String(error);
  }
  console.log("QUON_INSTALL_TEXTS_PROBE " + JSON.stringify(report));
})();
