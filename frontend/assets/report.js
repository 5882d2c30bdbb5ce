// "Copy report" on the backend-setup screen: asks the shell for the
// redacted support report, shows it and puts it on the clipboard. When the
// shell cannot answer, the page writes a report of what it knows itself.
// "Open logs folder" beside it shows the backend home, which holds the
// shell's log and the logs of every install, update and backend run.
import { errorText, invoke } from "./ipc.js";

const MAX_UI_LOG_LINES = 1000;

// What the page knows of the setup, as the shell's report reads it.
export function supportSnapshot(setup) {
  return {
    status: setup.status ?? null,
    error: setup.error ? String(setup.error) : null,
    currentStepIndex: Number.isInteger(setup.stepCount) ? setup.stepCount : null,
    progressDetail: setup.detail ? String(setup.detail) : null,
    elevationPackages: Array.isArray(setup.elevationPackages) ? setup.elevationPackages.map(String) : null,
    lastUiLogLines: Array.isArray(setup.log) ? setup.log.slice(-MAX_UI_LOG_LINES).map(String) : null,
    flow: setup.flow ?? null,
  };
}

// The page's own report, for when the shell could not build one.
export function fallbackReport(snapshot, failure) {
  const value = (v) => (v === null || v === undefined ? "unavailable" : String(v));
  const lines = [
    "Vireth Lumora Support Diagnostics (built by the interface)",
    `collection_warning=collect_support_diagnostics failed: ${failure}`,
    `created_at_ms=${Date.now()}`,
    `user_agent=${navigator.userAgent}`,
    "",
    "== Trigger/UI state ==",
    `status=${value(snapshot.status)}`,
    `error=${value(snapshot.error)}`,
    `current_step_index=${value(snapshot.currentStepIndex)}`,
    `progress_detail=${value(snapshot.progressDetail)}`,
    `flow=${value(snapshot.flow)}`,
  ];
  if (snapshot.elevationPackages) lines.push(`elevation_packages=${snapshot.elevationPackages.join(", ")}`);
  lines.push("last_ui_log_tail:");
  const log = snapshot.lastUiLogLines || [];
  if (log.length === 0) lines.push("  unavailable");
  for (const line of log) lines.push(`  ${line}`);
  return lines.join("\n") + "\n";
}

// A text that ends as a sentence does, once: "…display." stays, "…denied"
// gains its full stop.
export function sentence(text) {
  const words = String(text ?? "").trim();
  return /[.!?]$/.test(words) ? words : `${words}.`;
}

// Through the shell first; the page's own copy only where the shell is not
// there to answer. When the shell says why it cannot copy, that is the
// reason shown, not the page's refusal that follows.
export async function copyText(text) {
  let refusal = null;
  try {
    await invoke("plugin:clipboard-manager|write_text", { text });
    return;
  } catch (error) {
    if (window.__QUON_LUMORA__) refusal = error;
  }
  try {
    if (navigator.clipboard && navigator.clipboard.writeText) {
      await navigator.clipboard.writeText(text);
      return;
    }
    const area = document.createElement("textarea");
    area.value = text;
    document.body.append(area);
    area.select();
    const copied = document.execCommand("copy");
    area.remove();
    if (!copied) throw new Error("The clipboard is not available.");
  } catch (error) {
    throw refusal ?? error;
  }
}

// Adds the action and the report view to the setup screen.
export function mountReport(section, setup) {
  const actions = section.querySelector(".actions");
  const button = document.createElement("button");
  button.id = "copy-report";
  button.type = "button";
  button.textContent = "Copy report";
  const logs = document.createElement("button");
  logs.id = "open-logs";
  logs.type = "button";
  logs.textContent = "Open logs folder";
  actions.append(button, logs);

  const status = document.createElement("p");
  status.id = "report-status";
  status.className = "muted hidden";
  status.setAttribute("role", "status");
  const view = document.createElement("textarea");
  view.id = "report";
  view.className = "log hidden";
  view.readOnly = true;
  // The report's lines are long key=value lines: shown unwrapped, full width.
  view.wrap = "off";
  Object.assign(view.style, { display: "block", width: "100%", resize: "vertical", marginBottom: "10px" });
  view.setAttribute("aria-label", "Support report");
  actions.after(status, view);

  // A status line tells of the last action: it ends with the next change of
  // the setup's state.
  let saidIn = null;
  const say = (text, isError = false) => {
    status.textContent = text;
    status.className = isError ? "error" : "muted";
    saidIn = setup.status;
  };

  logs.addEventListener("click", async () => {
    try {
      await invoke("open_logs_dir");
      say("Opened the logs folder.");
    } catch (error) {
      say(`The logs folder could not be opened: ${errorText(error)}`, true);
    }
  });

  button.addEventListener("click", async () => {
    button.disabled = true;
    say("Collecting the support report…");
    const snapshot = supportSnapshot(setup);
    let report;
    let note = "";
    try {
      const answer = await invoke("collect_support_diagnostics", { snapshot });
      if (typeof answer !== "string") throw new Error("The shell answered no report text.");
      report = answer;
    } catch (error) {
      note = " The shell could not build it; this one holds what the window knows.";
      report = fallbackReport(snapshot, errorText(error));
    }
    view.value = report;
    view.classList.remove("hidden");
    try {
      await copyText(report);
      say(`Support report copied (${report.length.toLocaleString()} characters).${note}`);
    } catch (error) {
      say(`The report is below; copying failed: ${sentence(errorText(error))}${note}`, true);
      view.focus();
      view.select();
    } finally {
      button.disabled = false;
    }
  });

  return {
    render(state) {
      if (saidIn === null || state.status === saidIn) return;
      saidIn = null;
      status.textContent = "";
      status.className = "muted hidden";
    },
  };
}
