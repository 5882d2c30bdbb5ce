// What the backend-setup screen says where the shell's answer is a reason
// code or a system error: the folder or setting at fault and the next step,
// in the user's words, with the code in brackets for a support request.

// The backend's home on every platform: the install, its lock and its logs.
export const BACKEND_HOME = "~/.morvane/lumora";

const CONTEXT_REASONS = new Set(["working_directory_unavailable", "path_setting_unresolvable"]);

// A reason that says the app's own folders or settings cannot be used:
// nothing is installed or damaged, and no repair mends it.
export function isContextReason(reason) {
  return CONTEXT_REASONS.has(String(reason ?? "").split(":")[0]);
}

const RESTART = "then restart Vireth Lumora";

// A running backend that answers but is not one this version works with.
const FOREIGN_BACKEND_REASONS = new Set([
  "desktop_protocol_incompatible",
  "desktop_api_only_unsupported",
  "desktop_auth_unsupported",
  "desktop_manageability_unsupported",
  "desktop_backend_ownership_unsupported",
  "desktop_backend_version_missing",
  "desktop_backend_version_invalid",
  "desktop_backend_version_too_old",
]);

// A stale install that cannot be repaired automatically.
export function staleText(reason) {
  const text = String(reason ?? "");
  const [code, setting] = [text.split(":")[0], text.slice(text.indexOf(":") + 1)];
  if (code === "working_directory_unavailable") {
    return (
      "Your home folder cannot be used: this app runs the backend from it and keeps it in " +
      `${BACKEND_HOME}. Make sure HOME names a folder of yours that exists and that you may write to, ` +
      `${RESTART} (${text}).`
    );
  }
  if (code === "path_setting_unresolvable") {
    if (text.includes(":") && setting) {
      return (
        `The setting ${setting} names a folder this app cannot use. Point ${setting} at a folder that exists, ` +
        `or unset it, ${RESTART} (${text}).`
      );
    }
    return (
      "A setting that names a folder for the backend (such as HF_HOME or PYTHONPATH) names one this app cannot " +
      `use. Point it at a folder that exists, or unset it, ${RESTART} (${text}).`
    );
  }
  if (code === "cli_unusable") {
    return (
      `The installed backend's program in ${BACKEND_HOME}/morvane_lumora did not answer. When another install ` +
      "or update is running, wait for it to end and press Start; if it goes on failing, remove the folder " +
      `${BACKEND_HOME}/morvane_lumora and press Start to install the backend again (${text}).`
    );
  }
  return `The installed backend is out of date or damaged and cannot be repaired automatically${text ? ` (${text})` : ""}.`;
}

export const INSTALL_BUSY_TEXT =
  "The install is being changed by another process. This app checks again every few seconds and goes on once it is done.";

const UNMANAGEABLE_PREFIX = "desktop_owned_backend_unmanageable:";

// Another backend holds the place this app's backend would take.
export function conflictText(reason, port) {
  const text = String(reason ?? "");
  const where = port === null || port === undefined ? "" : ` on 127.0.0.1:${port}`;
  switch (text) {
    case "desktop_owned_backend_starting":
      return "The backend is still starting. Try again in a moment.";
    case "desktop_owned_backend_active":
      return "Another Vireth Lumora window owns the running backend. Close it, then start again.";
    case "desktop_login_not_found":
      return "The running backend is too old for this app. Stop it, then start again.";
    case "desktop_login_probe_failed":
      return "The running backend does not answer the desktop login. Stop it, then start again.";
    default:
      break;
  }
  if (text.startsWith(UNMANAGEABLE_PREFIX)) {
    return `A backend of this install runs but cannot be controlled (${text.slice(UNMANAGEABLE_PREFIX.length)}). Stop it, then start again.`;
  }
  if (FOREIGN_BACKEND_REASONS.has(text)) {
    return (
      `The backend running${where} is a version this app cannot work with. Stop it (quit the program or ` +
      `terminal that started it), then press Start to start the installed one (${text}).`
    );
  }
  return (
    `Another backend is running${where} that this app cannot use. Stop it (quit the program or terminal that ` +
    `started it), then press Start${text ? ` (${text})` : ""}.`
  );
}

// The line under an error that carries one of these system errors: the
// cause and the folder where it struck.
const STORAGE_HINTS = {
  30: `${BACKEND_HOME} is on a read-only file system, and this app keeps the backend, its lock and its logs there. Make your home folder writable, then try again.`,
  28: `The disk that holds ${BACKEND_HOME} is full. Free some space on it, then try again.`,
  13: `This app may not write to ${BACKEND_HOME} (permission denied). Make the folder yours and writable, then try again.`,
};
const OS_ERROR = /\((?:os error|errno) (\d+)\)|\[Errno (\d+)\]/gi;

export function storageHint(error) {
  for (const match of String(error ?? "").matchAll(OS_ERROR)) {
    const hint = STORAGE_HINTS[Number(match[1] ?? match[2])];
    if (hint) return hint;
  }
  return "";
}

// After a failed install: how the installer ended, and what to do next.
export function installFailureHint(exitStatus) {
  const how = exitStatus ? `The installer ended (${exitStatus}); its` : "Its";
  return `${how} output is below; press Install backend to try again.`;
}

// The installer's exit status as the support report's "install:" line holds it.
export function installExitStatusOf(report) {
  const match = /^install: .* exit_status=(.+?) intentional_stop=/m.exec(String(report ?? ""));
  return match && match[1] !== "unavailable" ? match[1] : "";
}

// "Failed to resolve bundled install.sh: No resource folder holds
// install.sh. Put …" (or "… install.sh not found in DIR
// (QUON_LUMORA_RESOURCES). Put …"): the step that mends it first, then the
// cause.
const MISSING_RESOURCE = /^(Failed to resolve bundled [\s\S]*?\.) ((?:Put|Start the program with) [\s\S]*)$/;

export function missingResourceText(text) {
  const match = MISSING_RESOURCE.exec(String(text ?? ""));
  return match ? `${match[2]}\n${match[1]}` : String(text ?? "");
}

// A backend output line that says its address is taken, and the port it
// names ("('127.0.0.1', 8888)", "127.0.0.1:8888" or "port 8888").
const ADDRESS_IN_USE = /address already in use/i;
const PORT_IN_LINE = /(?:', |:|port )(\d{2,5})\b/;

export function addressInUsePort(lines, askedPort) {
  for (const line of lines) {
    const text = String(line);
    if (!ADDRESS_IN_USE.test(text)) continue;
    const port = PORT_IN_LINE.exec(text);
    return port ? Number(port[1]) : askedPort;
  }
  return null;
}

export function portTakenText(port, ended) {
  return (
    `Another program holds port ${port} on 127.0.0.1, so the backend could not listen there` +
    `${ended ? ` (${ended})` : ""}. Quit the program that uses port ${port}, then start the backend again.`
  );
}

// What the launch check found, in the user's words.
const DISPOSITION_TEXT = {
  attached_ready: "A backend that was already running was found.",
  owned_ready: "The backend this app started earlier was found still running.",
  managed_ready: "The installed backend was found.",
  owned_stale: "The backend this app started earlier needs a repair.",
  managed_stale: "The installed backend needs a repair.",
  external_conflict: "Another backend is in the way.",
  // Where the two come from; the folders themselves are named when
  // Install backend finds none of them.
  not_installed:
    "\u201cInstall backend\u201d installs it from the backend's install.sh and backend-wheel/, put in your or " +
    "the admin's resource folder of this app, or in the folder QUON_LUMORA_RESOURCES names.",
};

// `completed` is the install or repair that ended just before this check.
export function dispositionText(answer, completed = "") {
  const disposition = answer && answer.disposition ? String(answer.disposition) : "";
  if (disposition === "managed_ready" && completed === "install") return "The backend was installed.";
  if (disposition === "managed_ready" && completed === "repair") return "The backend was repaired.";
  // Nothing is damaged: a folder or setting of this app's cannot be used.
  if (disposition.endsWith("_stale") && isContextReason(answer.reason)) {
    return "The backend cannot be checked: a folder it needs cannot be used.";
  }
  return DISPOSITION_TEXT[disposition] || "";
}
