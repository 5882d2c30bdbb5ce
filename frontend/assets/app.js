// Vireth Lumora's desktop interface: the backend-setup screen, the window
// layout, deep links and the settings panel.
import { mountAccount } from "./account.js";
import { mountAttachments } from "./attachments.js";
import { startDeepLinks, openModelLink, unknownLinkText } from "./deep_link.js";
import { mountFiles } from "./files.js";
import { mountInstallScreen } from "./install.js";
import { inShell, invoke } from "./ipc.js";
import { mountRepairScreen } from "./repair.js";
import { mountReport } from "./report.js";
import { mountSettings } from "./settings.js";
import { BackendSetup } from "./setup.js";
import { dispositionText } from "./setup_texts.js";
import { mountUpdateBanner } from "./update.js";
import { updateLayout } from "./window_layout.js";
import { startWindowEvents } from "./window_events.js";

const STATUS_TEXT = {
  checking: "Checking the backend…",
  "not-installed": "The backend is not installed yet.",
  installing: "Installing the backend…",
  "needs-elevation": "System packages are needed to continue.",
  repairing: "Repairing the backend…",
  "install-error": "Installing the backend failed.",
  "repair-error": "Repairing the backend failed.",
  starting: "Starting the backend…",
  running: "The backend is running.",
  stopped: "The backend is stopped.",
  error: "The backend could not be started.",
};

const root = document.getElementById("root");
root.innerHTML = `
  <header>
    <img src="/favicon.svg" alt="">
    <h1>Vireth Lumora</h1>
    <span class="status" id="port" aria-live="polite"></span>
  </header>
  <main>
    <section aria-labelledby="backend-title">
      <h2 id="backend-title">Backend</h2>
      <p id="state" role="status" aria-live="polite"></p>
      <p id="disposition" class="muted"></p>
      <p id="detail" class="muted hidden"></p>
      <p id="error" class="error hidden" role="alert"></p>
      <p id="error-hint" class="hint hidden"></p>
      <p id="hub" class="ok hidden"></p>
      <p id="link-notice" class="error hidden" role="alert"></p>
      <div class="actions">
        <button id="start" class="primary" type="button">Start</button>
        <button id="stop" type="button">Stop</button>
      </div>
      <div id="install-slot"></div>
      <h2 id="log-title">Backend output</h2>
      <pre id="log" class="log" tabindex="0" aria-labelledby="log-title"></pre>
    </section>
    <section aria-labelledby="settings-title">
      <h2 id="settings-title">Settings</h2>
      <label class="setting" id="launch-at-login">
        <input type="checkbox"> <span>Launch at login</span>
        <span class="error hidden"></span>
      </label>
      <label class="setting" id="close-to-tray">
        <input type="checkbox"> <span>Close to tray</span>
        <span class="note muted">Where the desktop shows no tray icon, closing the window quits.</span>
        <span class="error hidden"></span>
      </label>
      <p class="muted">Version <span id="version">…</span></p>
    </section>
  </main>`;

const $ = (id) => document.getElementById(id);
const show = (id, visible) => $(id).classList.toggle("hidden", !visible);
let reportPanel = null;
let logLines = [];
let logTotal = 0;
let logDrawn = 0;
let logFrame = null;

// One element per kept line: a frame adds the lines that came since the
// last one and drops as many of the oldest, so the browser lays out those
// lines alone instead of all the kept text again. Whether to follow the
// tail is read before the change, while the layout is still clean.
function drawLog() {
  logFrame = null;
  const log = $("log");
  const atEnd = log.scrollTop + log.clientHeight >= log.scrollHeight - 4;
  const fresh = Math.min(logTotal - logDrawn, logLines.length);
  logDrawn = logTotal;
  if (fresh > 0) {
    const lines = document.createDocumentFragment();
    for (const text of logLines.slice(logLines.length - fresh)) {
      const line = document.createElement("div");
      line.textContent = text;
      lines.append(line);
    }
    if (fresh === logLines.length) log.replaceChildren(lines);
    else {
      const excess = log.childElementCount + fresh - logLines.length;
      for (let dropped = 0; dropped < excess; dropped += 1) log.firstElementChild.remove();
      log.append(lines);
    }
  }
  if (atEnd) log.scrollTop = log.scrollHeight;
}

const view = {
  render(setup) {
    $("state").textContent = setup.headline || STATUS_TEXT[setup.status] || setup.status;
    // Only a backend that answers has an address worth showing.
    const live = setup.port && setup.status === "running";
    $("port").textContent = live ? `127.0.0.1:${setup.port}${setup.attached ? " (attached)" : ""}` : "";
    // What the last check found no longer holds once the backend stopped.
    show("disposition", !setup.headline && setup.status !== "stopped");
    $("error").textContent = setup.error;
    show("error", Boolean(setup.error));
    $("error-hint").textContent = setup.hint;
    show("error-hint", Boolean(setup.error && setup.hint));
    $("detail").textContent = setup.detail + (setup.stepCount ? ` (step ${setup.stepCount})` : "");
    show("detail", Boolean(setup.detail || setup.stepCount) && ["installing", "repairing"].includes(setup.status));
    // After a failed install there is nothing to start: Install backend is the way on.
    $("start").disabled = !["stopped", "error", "repair-error"].includes(setup.status);
    $("stop").disabled = !["running", "starting"].includes(setup.status);
    installScreen?.render(setup);
    repairScreen?.render(setup);
    reportPanel?.render(setup);
    document.documentElement.dataset.serverStatus = setup.status;
    updateLayout(setup.status);
  },
  // The backend may print thousands of lines a second: the view is drawn
  // at most once a frame, with the kept lines as they are by then, and
  // reads the layout once for it.
  renderLog(lines, total) {
    logLines = lines;
    logTotal = total;
    if (logFrame === null) logFrame = requestAnimationFrame(drawLog);
  },
  showDisposition(answer, completed) {
    // A folder's name stays on one line: "backend-wheel/" does not break at its hyphen.
    const parts = dispositionText(answer, completed).split(/(\S*-\S*\/)/);
    $("disposition").replaceChildren(
      ...parts.map((part, index) => {
        if (index % 2 === 0) return document.createTextNode(part);
        const name = document.createElement("span");
        name.className = "nowrap";
        name.textContent = part;
        return name;
      }),
    );
  },
};

// A link of the program's scheme that names nothing it can open: the window
// comes forward and says so.
function showUnknownLink(text) {
  invoke("reveal_main_window").catch(() => {});
  $("link-notice").textContent = unknownLinkText(text);
  show("link-notice", true);
}

function showHubLink() {
  const search = new URLSearchParams(location.search);
  if (location.pathname !== "/hub" || !search.get("model")) return;
  show("link-notice", false);
  $("hub").textContent = `Open in the hub: ${search.get("model")}${search.get("file") ? ` / ${search.get("file")}` : ""}`;
  show("hub", true);
}

const setup = new BackendSetup(view);
const installScreen = mountInstallScreen($("install-slot"), document.querySelector(".actions"), setup);
const repairScreen = inShell ? mountRepairScreen($("install-slot"), document.querySelector(".actions"), setup) : null;
$("start").addEventListener("click", () => setup.preflight());
$("stop").addEventListener("click", () => setup.stop());
window.addEventListener("lumora:navigate", showHubLink);
showHubLink();
view.render(setup);

if (inShell) {
  mountSettings(root);
  mountAttachments(root);
  reportPanel = mountReport(root.querySelector('section[aria-labelledby="backend-title"]'), setup);
  mountAccount(root);
  mountFiles(root, setup);
  mountUpdateBanner(root);
  startDeepLinks(openModelLink, showUnknownLink);
  startWindowEvents().catch((error) => console.warn("window events unavailable:", error));
  setup.mount().catch((error) => setup.set("error", String(error)));
} else {
  setup.set("error", "Vireth Lumora runs inside its desktop application.");
}
document.documentElement.dataset.booted = "true";
