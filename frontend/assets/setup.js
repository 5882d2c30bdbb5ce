// The backend-setup screen: asks the shell for the launch state, starts the
// managed backend when that is allowed, shows its output and lets the user
// stop and start it again.
import { isElevationOutcome } from "./install.js";
import { installerLineText } from "./installer_lines.js";
import { errorText, invoke, listen } from "./ipc.js";
import { supportSnapshot } from "./report.js";
import {
  INSTALL_BUSY_TEXT,
  addressInUsePort,
  conflictText,
  installExitStatusOf,
  installFailureHint,
  missingResourceText,
  portTakenText,
  staleText,
  storageHint,
} from "./setup_texts.js";

const MAX_LOG_LINES = 500;
const MANAGED_PORT = 8888;
const ATTACHED_HEALTH_MS = 15000;
// While another process changes the install, the check is asked again this
// often, on the health timer, until it finds the install as it is.
export const INSTALL_BUSY_RECHECK_MS = 5000;
const INSTALL_BUSY_REASON = "managed_install_busy";
const CRASH_HEADLINE = "The backend stopped unexpectedly.";
const LAST_OUTPUT = "Its last output is under \u201cBackend output\u201d; press Start to start it again.";
// The line the shell sends just before "server-crashed": how the backend
// ended, in words ("exit status: 1", "signal: 9 (SIGKILL)").
const ENDED_PREFIX = "[shell] The backend ended: ";
// A failed package install names the command to run by hand between
// backquotes, in a sentence of its own at the end.
const MANUAL_COMMAND = /`(sudo apt install [a-z0-9][a-z0-9+.-]*(?: [a-z0-9][a-z0-9+.-]*)*)`/;
const MANUAL_SENTENCE = / ?Run `sudo apt install [^`]*`[^`]*(?:`[^`]*`[^`]*)?, then try again\.$/;

// What the window says when the backend ended without being asked to:
// while it was starting, it never became ready.
export function crashText(wasStarting, ended) {
  const how = ended ? ` (${ended})` : "";
  if (wasStarting) return `The backend ended before it was ready${how}. ${LAST_OUTPUT}`;
  return `The backend stopped unexpectedly${how}. ${LAST_OUTPUT}`;
}

export function manualCommandOf(text) {
  const match = MANUAL_COMMAND.exec(String(text ?? ""));
  return match ? match[1] : "";
}

// The failure without its sentence of commands, which the window shows in
// its copy box instead: the cause alone.
export function failureCause(text) {
  return String(text ?? "").replace(MANUAL_SENTENCE, "");
}

export class BackendSetup {
  constructor(view) {
    this.view = view;
    this.status = "checking";
    this.error = "";
    // A headline of its own for this state, when the state's usual one
    // would say something else (a crash is not a failed start).
    this.headline = "";
    // A line under the error: its cause, or what to do next.
    this.hint = "";
    this.port = null;
    this.attached = false;
    this.flow = null;
    this.log = [];
    // Lines appended so far, and how many there were when the last start began.
    this.logCount = 0;
    this.startLogMark = 0;
    // A crash shown before the line that says how the backend ended.
    this.crashPending = null;
    // What the last install or repair that ended well was: the next check
    // then says so rather than that it found an install.
    this.completed = "";
    this.steps = new Set();
    this.stepCount = 0;
    this.detail = "";
    this.elevationPackages = [];
    // The command the user can run in a terminal after a failed package install.
    this.manualCommand = "";
    this.installingPackages = false;
    // How the backend ended, as the shell said just before a crash.
    this.ended = "";
    this.forceInstaller = false;
    this.startTimeoutReported = false;
    this.healthTimer = null;
    this.tokens = null;
    this.loginRequired = false;
  }

  set(status, error = "", headline = "", hint = "") {
    this.status = status;
    this.error = error;
    this.headline = headline;
    this.hint = [storageHint(error), hint].filter(Boolean).join("\n");
    invoke("set_tray_server_status", { status }).catch(() => {});
    this.view.render(this);
  }

  // Installer and repair output: the words of its marker lines.
  appendInstaller(line) {
    const text = installerLineText(line);
    if (text !== null) this.append(text);
  }

  append(line) {
    this.logCount += 1;
    this.log.push(String(line));
    if (this.log.length > MAX_LOG_LINES) this.log.splice(0, this.log.length - MAX_LOG_LINES);
    this.view.renderLog(this.log, this.logCount);
  }

  // Every subscription is registered before the launch state is asked for,
  // so no event that follows the answer is missed.
  async mount() {
    const handlers = {
      "server-log": (line) => {
        const text = String(line);
        this.append(text);
        if (!text.startsWith(ENDED_PREFIX)) return;
        const ended = text.slice(ENDED_PREFIX.length);
        // Behind a flood of output the crash may come first: its text then
        // gains how the backend ended.
        if (this.crashPending && this.status === "error") {
          const { wasStarting } = this.crashPending;
          this.crashPending = null;
          this.showCrash(wasStarting, ended);
        } else {
          this.ended = ended;
        }
      },
      "install-progress": (line) => this.appendInstaller(line),
      "repair-progress": (line) => this.appendInstaller(line),
      "server-port": (port) => {
        this.port = Number(port);
        this.view.render(this);
      },
      "server-crashed": () => {
        if (this.startTimeoutReported) return;
        const wasStarting = this.status === "starting";
        const ended = this.ended;
        this.ended = "";
        this.crashPending = ended ? null : { wasStarting };
        // Its port is gone with it.
        this.stopWatchingAttached();
        this.port = null;
        this.attached = false;
        this.showCrash(wasStarting, ended);
      },
      "server-start-timeout": (text) => {
        this.startTimeoutReported = true;
        this.set("error", text ? String(text) : "The backend did not report a port in time.");
      },
      "install-step": (step) => {
        if (!this.steps.has(step)) {
          this.steps.add(step);
          this.stepCount += 1;
          this.view.render(this);
        }
      },
      "install-progress-detail": (detail) => {
        this.detail = String(detail ?? "");
        this.view.render(this);
      },
      "install-needs-elevation": (packages) => this.needsElevation(packages),
      "repair-needs-elevation": (packages) => this.needsElevation(packages),
      "install-failed": (text) => this.installFailed(text),
      "repair-failed": (text) => this.set(this.status === "repairing" ? "repair-error" : "install-error", errorText(text)),
      "install-complete": () => {
        this.stepCount = Math.max(this.stepCount, this.steps.size);
        this.append("Installation complete.");
        this.completed = "install";
        this.preflight();
      },
      "repair-complete": () => {
        if (this.status === "repairing") {
          this.append("Repair complete.");
          this.completed = "repair";
          this.preflight();
        }
      },
      "tray-toggle-server": () => this.toggleFromTray(),
    };
    await Promise.all(Object.entries(handlers).map(([event, handler]) => listen(event, handler)));
    await this.preflight();
  }

  // A start that never got ready failed to start; a running one crashed.
  // A start whose output says its address is taken names the port.
  showCrash(wasStarting, ended) {
    const since = Math.min(this.logCount - this.startLogMark, this.log.length);
    const taken = wasStarting && since > 0 ? addressInUsePort(this.log.slice(-since), MANAGED_PORT) : null;
    if (taken !== null) this.set("error", portTakenText(taken, ended));
    else if (wasStarting) this.set("error", crashText(true, ended));
    else this.set("error", crashText(false, ended), CRASH_HEADLINE);
  }

  // The output pane ends with the failure; under it the window says how
  // the installer ended (the run history has its exit status) and what next.
  async installFailed(failure) {
    const error = missingResourceText(errorText(failure));
    // The answer and the event of one failure say it once.
    if (this.status === "install-error" && this.error === error) return;
    this.append(error);
    this.set("install-error", error, "", installFailureHint(""));
    let exitStatus = "";
    try {
      exitStatus = installExitStatusOf(await invoke("collect_support_diagnostics", { snapshot: supportSnapshot(this) }));
    } catch (_) {
      return;  // the hint without it stays
    }
    if (exitStatus && this.status === "install-error" && this.error === error) {
      this.set("install-error", error, "", installFailureHint(exitStatus));
    }
  }

  needsElevation(packages) {
    this.elevationPackages = Array.isArray(packages) ? packages.map(String) : [];
    this.set("needs-elevation");
  }

  async preflight() {
    this.manualCommand = "";
    this.crashPending = null;
    const completed = this.completed;
    this.completed = "";
    // A new check replaces whatever the last one left watching.
    this.stopWatchingAttached();
    this.set("checking");
    this.startTimeoutReported = false;
    let answer;
    try {
      answer = await invoke("desktop_preflight");
    } catch (error) {
      this.set("error", errorText(error));
      return;
    }
    this.view.showDisposition(answer, completed);
    const { disposition, reason, port, can_auto_repair: canAutoRepair } = answer || {};
    switch (disposition) {
      case "attached_ready":
      case "owned_ready":
        if (port === null || port === undefined) {
          this.set("error", "The running backend did not say which port it uses. Stop it, then start again.");
          return;
        }
        this.port = Number(port);
        this.attached = disposition === "attached_ready";
        if (this.attached) this.watchAttached();
        this.set("running");
        return this.authenticate();
      case "managed_ready":
        return this.startManaged();
      case "owned_stale":
      case "managed_stale":
        if (reason === INSTALL_BUSY_REASON) {
          this.set("error", INSTALL_BUSY_TEXT);
          this.healthTimer = setInterval(() => this.preflight(), INSTALL_BUSY_RECHECK_MS);
          return;
        }
        if (canAutoRepair) return this.repair(false);
        this.set("error", staleText(reason));
        return;
      case "external_conflict":
        this.set("error", conflictText(reason, port));
        return;
      case "not_installed":
        this.set("not-installed");
        return;
      default:
        this.set("error", `The backend check gave an answer this version does not know (${errorText(disposition)}).`);
    }
  }

  async startManaged() {
    this.ended = "";
    this.crashPending = null;
    this.startLogMark = this.logCount;
    this.set("starting");
    this.port = null;
    this.attached = false;
    try {
      await invoke("start_managed_server", { port: MANAGED_PORT });
    } catch (error) {
      const text = errorText(error);
      this.set("error", text.includes("already running") ? "The backend is already running. Restart Vireth Lumora to reconnect to it." : text);
      return;
    }
    // The port arrives with "server-port" once the shell has validated it.
    while (this.port === null && this.status === "starting") {
      await new Promise((resolve) => setTimeout(resolve, 500));
    }
    if (this.status === "starting") {
      this.set("running");
      await this.authenticate();
    }
  }

  // Once the port is known: the shell exchanges its desktop secret for the
  // tokens this page uses with the backend.
  async authenticate() {
    this.tokens = null;
    this.loginRequired = false;
    const port = this.port;
    let answer;
    try {
      answer = await invoke("desktop_auth");
    } catch (error) {
      // A backend that stopped meanwhile has said so already: its crash is
      // the news, not the login it cut short.
      if (this.status === "running" && this.port === port) this.set("error", errorText(error));
      return;
    }
    if (answer && answer.login_required) {
      this.loginRequired = true;
      this.view.render(this);
      return;
    }
    this.tokens = { accessToken: answer.access_token, refreshToken: answer.refresh_token };
    this.view.render(this);
  }

  async stop() {
    this.stopWatchingAttached();
    if (this.attached) {
      // A backend this program did not start is only let go.
      this.attached = false;
      this.port = null;
      this.set("stopped");
      return;
    }
    try {
      await invoke("stop_server");
      this.port = null;
      this.set("stopped");
    } catch (error) {
      this.set("error", errorText(error));
    }
  }

  async install() {
    this.flow = "install";
    this.manualCommand = "";
    this.set("installing");
    try {
      await invoke("start_install");
    } catch (error) {
      const text = errorText(error);
      if (!isElevationOutcome(text)) await this.installFailed(text);
    }
  }

  async repair(forceInstaller) {
    this.flow = "repair";
    this.forceInstaller = forceInstaller;
    this.manualCommand = "";
    this.set("repairing");
    try {
      await invoke("start_managed_repair", { forceInstaller });
    } catch (error) {
      const text = errorText(error);
      if (!isElevationOutcome(text)) this.set("repair-error", text);
    }
  }

  // The shell installs them with administrator rights (pkexec); then the
  // install or repair that asked for them runs again.
  async installPackages() {
    if (this.installingPackages) return;
    this.installingPackages = true;
    this.view.render(this);
    let failure = null;
    try {
      await invoke("install_system_packages", { packages: this.elevationPackages });
    } catch (error) {
      failure = errorText(error);
    } finally {
      this.installingPackages = false;
    }
    // Canceled meanwhile: the screen has moved on.
    if (this.status !== "needs-elevation") return;
    if (failure !== null) {
      this.manualCommand = manualCommandOf(failure);
      const shown = this.manualCommand ? failureCause(failure) : failure;
      this.set(this.flow === "repair" ? "repair-error" : "install-error", shown);
      return;
    }
    this.append(`Installed the system packages: ${this.elevationPackages.join(", ")}.`);
    return this.flow === "repair" ? this.repair(this.forceInstaller) : this.install();
  }

  toggleFromTray() {
    if (this.status === "running") return this.stop();
    if (this.status === "stopped" || this.status === "error") {
      return this.flow === "repair" && this.forceInstaller ? this.repair(true) : this.preflight();
    }
  }

  watchAttached() {
    this.stopWatchingAttached();
    let failures = 0;
    this.healthTimer = setInterval(async () => {
      let healthy = false;
      try {
        healthy = (await invoke("check_health", { port: this.port })) === true;
      } catch (_) {
        healthy = false;
      }
      failures = healthy ? 0 : failures + 1;
      if (failures >= 3) {
        this.stopWatchingAttached();
        this.attached = false;
        this.port = null;
        this.set("error", "The running backend stopped answering.");
      }
    }, ATTACHED_HEALTH_MS);
  }

  stopWatchingAttached() {
    if (this.healthTimer) clearInterval(this.healthTimer);
    this.healthTimer = null;
  }
}
