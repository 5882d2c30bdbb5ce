// The update banner: checks for a new release of the desktop application
// soon after start and then every hour, and installs an offered one in the
// order the shell needs: the crash clean-up armed, the backend updated
// first, the app update fetched (or reused), installed, the relaunch marked,
// the application restarted. A failure after the backend update brings the
// backend back up.
import { errorText, invoke, listen } from "./ipc.js";

export const FIRST_CHECK_MS = 5_000;
export const CHECK_INTERVAL_MS = 3_600_000;
export const DOWNLOAD_POLL_MS = 500;
export const DOWNLOAD_WAIT_MS = 600_000;
const BACKEND_PORT = 8888;
// How long the backend update's outcome event may trail the command's answer.
const BACKEND_OUTCOME_GRACE_MS = 30_000;
// What every check answers in a build whose self-update is off: its
// settings, not a failure, which the shell logs once at start. Later checks
// would only answer the same.
export const SELF_UPDATE_OFF = new Set([
  "Updater does not have any endpoints set.",
  "This build has no update signing key; updates are disabled.",
  "Vireth Lumora was installed by a system package: update it with the system's package manager.",
]);

const defaultClock = {
  now: () => Date.now(),
  sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
  after: (ms, task) => setTimeout(task, ms),
  every: (ms, task) => setInterval(task, ms),
};

export class DesktopUpdates {
  constructor(view, { call = invoke, subscribe = listen, clock = defaultClock } = {}) {
    this.view = view;
    this.call = call;
    this.subscribe = subscribe;
    this.clock = clock;
    this.lastCheck = null;
    this.checking = false;
    this.installing = false;
    this.offer = null;
    this.off = false;
  }

  // The first check after 5 s, then hourly; `wake` is called by the page
  // whenever the window regains focus or becomes visible.
  start() {
    this.clock.after(FIRST_CHECK_MS, () => this.check());
    this.clock.every(CHECK_INTERVAL_MS, () => this.check());
  }

  wake() {
    if (this.lastCheck !== null && this.clock.now() - this.lastCheck > CHECK_INTERVAL_MS) this.check();
  }

  async check() {
    if (this.checking || this.installing || this.off) return;
    this.checking = true;
    this.lastCheck = this.clock.now();
    let manual = false;
    try {
      const policy = await this.call("desktop_update_policy");
      manual = Boolean(policy && policy.mode === "manual_linux_package");
      const offer = await this.call(manual ? "check_desktop_manual_update" : "check_desktop_update");
      this.offer = offer && typeof offer.version === "string" ? offer : null;
      this.view.offer(this.offer, { manual });
    } catch (error) {
      const text = errorText(error);
      if (SELF_UPDATE_OFF.has(text)) {
        this.off = true;
        console.debug(`Desktop self-update is off: ${text}`);
      } else if (manual) {
        // The shell logged the failed read of the release channel already:
        // one warning a check.
        console.debug(`Desktop update check failed: ${text}`);
      } else {
        console.warn(`Desktop update check failed: ${text}`);
      }
    } finally {
      this.checking = false;
    }
  }

  async install() {
    const offer = this.offer;
    if (!offer || this.installing) return;
    this.installing = true;
    try {
      await this.installOffer(offer.version);
    } catch (error) {
      this.view.failed(errorText(error));
    } finally {
      this.installing = false;
    }
  }

  async installOffer(version) {
    if (!(await this.ensureCleanupArmed())) throw "The update was not installed: the crash clean-up could not be armed.";
    const policy = await this.call("desktop_update_policy");
    if (policy && policy.mode === "manual_linux_package") {
      await this.call("plugin:opener|open_url", { url: `${policy.releasePageBaseUrl}${policy.releaseTagPrefix}${version}` });
      return;
    }
    this.view.step("backend");
    await this.updateBackend();
    try {
      await this.fetchAppUpdate(version);
      this.view.step("install");
      await this.reportShellUpdate(true);
      try {
        await this.call("install_desktop_update");
      } catch (error) {
        await this.call("resume_desktop_update_cleanup").catch(() => {});
        throw error;
      } finally {
        await this.reportShellUpdate(false);
      }
      this.view.step("relaunch");
      try {
        await this.call("mark_in_app_relaunch");
        await this.call("plugin:process|restart");
      } catch (error) {
        await this.call("clear_in_app_relaunch").catch(() => {});
        await this.call("resume_desktop_update_cleanup").catch(() => {});
        throw error;
      }
    } catch (error) {
      // The backend was stopped for its update: start it again, but only
      // with the clean-up armed, so a quit still stops it.
      if (!(await this.ensureCleanupArmed())) {
        throw `${errorText(error)} The backend was not restarted: the crash clean-up could not be armed.`;
      }
      await this.call("start_server", { port: BACKEND_PORT }).catch((e) => this.view.log(errorText(e)));
      throw error;
    }
  }

  async ensureCleanupArmed() {
    const armed = () => this.call("desktop_update_cleanup_armed").then((value) => value === true, () => false);
    if (await armed()) return true;
    try {
      await this.call("resume_desktop_update_cleanup");
    } catch (_) {
      return false;
    }
    return armed();
  }

  reportShellUpdate(active) {
    return this.call("set_renderer_activity", { kind: "shell_update", active }).catch(() => {});
  }

  // Resolves on "update-complete"; anything else ends the install here.
  async updateBackend() {
    let settle;
    const outcome = new Promise((resolve) => (settle = resolve));
    const subscriptions = await Promise.all([
      this.subscribe("update-complete", () => settle({ ok: true })),
      this.subscribe("update-failed", (payload) => settle({ ok: false, text: payload ? String(payload) : "" })),
      this.subscribe("update-progress", (line) => this.view.log(String(line))),
    ]);
    try {
      const answered = this.call("start_backend_update").then(
        () => this.clock.sleep(BACKEND_OUTCOME_GRACE_MS).then(() => ({ ok: false, text: "" })),
        (error) => ({ ok: false, text: errorText(error) }),
      );
      const result = await Promise.race([outcome, answered]);
      if (!result.ok) throw result.text || "The backend update did not complete.";
    } finally {
      for (const unlisten of subscriptions) if (typeof unlisten === "function") unlisten();
    }
  }

  async bundleStatus() {
    return (await this.call("desktop_update_bundle_status")) || {};
  }

  async fetchAppUpdate(version) {
    this.view.step("download");
    const ready = (status) => status.version === version && status.downloaded === true;
    let status = await this.bundleStatus();
    if (ready(status)) return;
    if (status.downloading) {
      const deadline = this.clock.now() + DOWNLOAD_WAIT_MS;
      while (status.downloading && this.clock.now() < deadline) {
        await this.clock.sleep(DOWNLOAD_POLL_MS);
        status = await this.bundleStatus();
      }
    } else {
      const unlisten = await this.subscribe("desktop-update-download", (payload) => {
        if (!payload || payload.version !== version || !payload.total) return;
        this.view.progress(Math.min(100, Math.round((payload.downloaded / payload.total) * 100)));
      });
      try {
        await this.call("download_desktop_update");
      } finally {
        if (typeof unlisten === "function") unlisten();
      }
      status = await this.bundleStatus();
    }
    if (!ready(status)) throw `The update to ${version} was not downloaded.`;
  }
}

const STEP_TEXT = {
  backend: "Updating the backend…",
  download: "Downloading the update…",
  install: "Installing the update…",
  relaunch: "Restarting Vireth Lumora…",
};

// The banner in the page's header.
export function mountUpdateBanner(root) {
  const header = root.querySelector("header");
  const banner = document.createElement("div");
  banner.className = "update-banner hidden";
  banner.setAttribute("role", "status");
  banner.innerHTML = `<span class="text"></span> <span class="how hidden">Install it with your package manager,
    e.g. <code>apt upgrade</code>.</span> <button class="primary" type="button">Install update</button>
    <span class="notes muted hidden"></span>
    <span class="error hidden" role="alert"></span>`;
  header.appendChild(banner);
  const text = banner.querySelector(".text");
  const how = banner.querySelector(".how");
  const notes = banner.querySelector(".notes");
  const button = banner.querySelector("button");
  const error = banner.querySelector(".error");
  let offered = null;

  const view = {
    offer(offer, { manual = false } = {}) {
      offered = offer;
      banner.classList.toggle("hidden", !offer);
      if (offer) text.textContent = `Vireth Lumora ${offer.version} is available.`;
      // The package manager installs it; the banner links to its release page.
      how.classList.toggle("hidden", !offer || !manual);
      // The release notes the channel sent, as they are.
      const body = offer && typeof offer.body === "string" ? offer.body.trim() : "";
      notes.textContent = body;
      notes.classList.toggle("hidden", !body);
      button.textContent = manual ? "Open release page" : "Install update";
      button.disabled = false;
    },
    step(step) {
      text.textContent = STEP_TEXT[step] || step;
      button.disabled = true;
      error.classList.add("hidden");
    },
    progress(percent) {
      text.textContent = `Downloading the update… ${percent}%`;
    },
    log(line) {
      console.info(line);
    },
    failed(message) {
      if (offered) text.textContent = `Vireth Lumora ${offered.version} is available.`;
      error.textContent = message;
      error.classList.toggle("hidden", !message);
      button.disabled = false;
    },
  };

  const updates = new DesktopUpdates(view);
  button.addEventListener("click", () => updates.install());
  window.addEventListener("focus", () => updates.wake());
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible") updates.wake();
  });
  updates.start();
  return updates;
}
