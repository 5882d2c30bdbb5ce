// Drives the update banner's flow (frontend/assets/update.js) against a
// scripted shell and checks the order of its calls. Run by
// update_banner_integration_test.cpp with node; exits non-zero on a failure.
// The page's globals the modules read when they load; the scripted shell
// is handed to the flow directly.
globalThis.window = {};
globalThis.location = { protocol: "file:" };
const { DesktopUpdates, CHECK_INTERVAL_MS } = await import("./update.js");

const failures = [];
function expectEqual(name, actual, expected) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a !== e) failures.push(`${name}:\n  got      ${a}\n  expected ${e}`);
}

// A shell whose commands answer from `script` (a function of the args and
// an emitter, or a value); unscripted commands fail.
function shell(script) {
  const calls = [];
  const listeners = new Map();
  const emit = (event, payload) => {
    const handler = listeners.get(event);
    if (handler) handler(payload);
  };
  const call = async (command, args) => {
    calls.push(args === undefined ? command : `${command} ${JSON.stringify(args)}`);
    if (!(command in script)) throw `unexpected ${command}`;
    const answer = script[command];
    if (typeof answer === "function") return answer(args, emit);
    return answer;
  };
  const subscribe = async (event, handler) => {
    listeners.set(event, handler);
    return () => listeners.delete(event);
  };
  let now = 1_000_000;
  const clock = {
    now: () => now,
    sleep: async (ms) => {
      now += ms;
    },
    after: () => {},
    every: () => {},
    advance: (ms) => {
      now += ms;
    },
  };
  const view = { offers: [], steps: [], progress: [], failures: [], logs: [] };
  const viewApi = {
    offer: (o, { manual } = {}) => view.offers.push(o ? (manual ? `${o.version} manual` : o.version) : null),
    step: (s) => view.steps.push(s),
    progress: (p) => view.progress.push(p),
    failed: (m) => view.failures.push(m),
    log: (l) => view.logs.push(l),
  };
  const updates = new DesktopUpdates(viewApi, { call, subscribe, clock });
  updates.offer = { version: "2026.9.19" };
  return { calls, updates, view, clock };
}

const inApp = { mode: "in_app", releasePageBaseUrl: "https://x/releases/tag/", releaseTagPrefix: "v" };
const fail = (text) => () => {
  throw text;
};

function happyScript(overrides = {}) {
  let downloaded = false;
  return {
    desktop_update_cleanup_armed: true,
    desktop_update_policy: inApp,
    start_backend_update: (_, emit) => {
      emit("update-progress", "step 1");
      emit("update-complete", null);
      return null;
    },
    desktop_update_bundle_status: () => ({ version: "2026.9.19", downloaded, downloading: false }),
    download_desktop_update: (_, emit) => {
      emit("desktop-update-download", { version: "2026.9.19", downloaded: 600, total: 1000 });
      emit("desktop-update-download", { version: "2026.9.1", downloaded: 1000, total: 1000 });
      emit("desktop-update-download", { version: "2026.9.19", downloaded: 1000, total: 1000 });
      downloaded = true;
      return null;
    },
    set_renderer_activity: null,
    install_desktop_update: null,
    mark_in_app_relaunch: null,
    "plugin:process|restart": null,
    resume_desktop_update_cleanup: null,
    clear_in_app_relaunch: null,
    start_server: null,
    ...overrides,
  };
}

const active = (on) => `set_renderer_activity {"kind":"shell_update","active":${on}}`;

async function run() {
  {
    const { calls, updates, view } = shell(happyScript());
    await updates.install();
    expectEqual("happy path order", calls, [
      "desktop_update_cleanup_armed", "desktop_update_policy", "start_backend_update",
      "desktop_update_bundle_status", "download_desktop_update", "desktop_update_bundle_status",
      active(true), "install_desktop_update", active(false), "mark_in_app_relaunch", "plugin:process|restart",
    ]);
    expectEqual("happy path progress", view.progress, [60, 100]);
    expectEqual("happy path steps", view.steps, ["backend", "download", "install", "relaunch"]);
    expectEqual("happy path failures", view.failures, []);
  }
  {
    const script = happyScript({
      start_backend_update: (_, emit) => {
        emit("update-failed", "pip failed");
        return null;
      },
    });
    const { calls, updates, view } = shell(script);
    await updates.install();
    expectEqual("backend failure stops", calls, ["desktop_update_cleanup_armed", "desktop_update_policy", "start_backend_update"]);
    expectEqual("backend failure text", view.failures, ["pip failed"]);
  }
  {
    const { calls, updates, view } = shell(happyScript({ start_backend_update: fail("Backend is busy") }));
    await updates.install();
    expectEqual("backend command error stops", calls.at(-1), "start_backend_update");
    expectEqual("backend command error text", view.failures, ["Backend is busy"]);
  }
  {
    const { calls, updates, view } = shell(happyScript({ install_desktop_update: fail("disk full") }));
    await updates.install();
    expectEqual("install failure recovers", calls.slice(6), [
      active(true), "install_desktop_update", "resume_desktop_update_cleanup", active(false),
      "desktop_update_cleanup_armed", 'start_server {"port":8888}',
    ]);
    expectEqual("install failure text", view.failures, ["disk full"]);
  }
  {
    const { calls, updates } = shell(happyScript({ "plugin:process|restart": fail("no restart") }));
    await updates.install();
    expectEqual("relaunch failure recovers", calls.slice(9), [
      "mark_in_app_relaunch", "plugin:process|restart", "clear_in_app_relaunch", "resume_desktop_update_cleanup",
      "desktop_update_cleanup_armed", 'start_server {"port":8888}',
    ]);
  }
  {
    const script = happyScript({
      download_desktop_update: fail("Download request failed with status: 404 Not Found"),
      desktop_update_cleanup_armed: (() => {
        let asked = 0;
        return () => ++asked === 1;
      })(),
      resume_desktop_update_cleanup: fail("no"),
    });
    const { calls, updates, view } = shell(script);
    await updates.install();
    expectEqual("no restart without the clean-up", calls.includes('start_server {"port":8888}'), false);
    expectEqual("no restart text", view.failures.length === 1 && view.failures[0].includes("could not be armed"), true);
  }
  {
    const script = happyScript({ desktop_update_bundle_status: { version: "2026.9.19", downloaded: true, downloading: false } });
    const { calls, updates } = shell(script);
    await updates.install();
    expectEqual("reused bundle", calls.includes("download_desktop_update"), false);
    expectEqual("reused bundle installs", calls.includes("install_desktop_update"), true);
  }
  {
    let polls = 0;
    const script = happyScript({
      desktop_update_bundle_status: () => {
        polls += 1;
        return { version: "2026.9.19", downloaded: polls >= 3, downloading: polls < 3 };
      },
    });
    const { calls, updates } = shell(script);
    await updates.install();
    expectEqual("running download is awaited", calls.includes("download_desktop_update"), false);
    expectEqual("running download polls", polls, 3);
    expectEqual("running download installs", calls.includes("install_desktop_update"), true);
  }
  {
    const script = happyScript({ desktop_update_bundle_status: { version: "2026.9.19", downloaded: false, downloading: true } });
    const { calls, updates, view, clock } = shell(script);
    const started = clock.now();
    await updates.install();
    expectEqual("stuck download gives up after ten minutes", clock.now() - started >= 600_000, true);
    expectEqual("stuck download restarts the backend", calls.at(-1), 'start_server {"port":8888}');
    expectEqual("stuck download text", view.failures, ["The update to 2026.9.19 was not downloaded."]);
  }
  {
    const script = happyScript({ desktop_update_cleanup_armed: false, resume_desktop_update_cleanup: fail("no") });
    const { calls, updates, view } = shell(script);
    await updates.install();
    expectEqual("unarmed clean-up stops first", calls, ["desktop_update_cleanup_armed", "resume_desktop_update_cleanup"]);
    expectEqual("unarmed clean-up text", view.failures.length, 1);
  }
  {
    let armed = false;
    const script = happyScript({
      desktop_update_cleanup_armed: () => armed,
      resume_desktop_update_cleanup: () => {
        armed = true;
        return null;
      },
    });
    const { calls, updates } = shell(script);
    await updates.install();
    expectEqual("clean-up re-armed first", calls.slice(0, 4), [
      "desktop_update_cleanup_armed", "resume_desktop_update_cleanup", "desktop_update_cleanup_armed", "desktop_update_policy",
    ]);
  }
  {
    const manual = { ...inApp, mode: "manual_linux_package" };
    const script = happyScript({ desktop_update_policy: manual, "plugin:opener|open_url": null });
    const { calls, updates } = shell(script);
    await updates.install();
    expectEqual("manual mode opens the release page", calls, [
      "desktop_update_cleanup_armed", "desktop_update_policy", 'plugin:opener|open_url {"url":"https://x/releases/tag/v2026.9.19"}',
    ]);
  }
  {
    const { calls, updates, view, clock } = shell({
      desktop_update_policy: inApp,
      check_desktop_update: { version: "2026.9.20", currentVersion: "2026.9.18" },
    });
    updates.offer = null;
    await updates.check();
    expectEqual("check order", calls, ["desktop_update_policy", "check_desktop_update"]);
    expectEqual("check offers", view.offers, ["2026.9.20"]);
    updates.wake();
    clock.advance(CHECK_INTERVAL_MS - 1);
    updates.wake();
    await Promise.resolve();
    expectEqual("no check within the hour", calls.length, 2);
    clock.advance(2);
    updates.wake();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expectEqual("check after the hour", calls.length, 4);
  }
  {
    const { calls, updates, view } = shell({
      desktop_update_policy: { ...inApp, mode: "manual_linux_package" },
      check_desktop_manual_update: null,
    });
    updates.offer = null;
    await updates.check();
    expectEqual("manual check", calls, ["desktop_update_policy", "check_desktop_manual_update"]);
    expectEqual("manual check offers nothing", view.offers, [null]);
  }
  {
    const { updates, view } = shell({
      desktop_update_policy: { ...inApp, mode: "manual_linux_package" },
      check_desktop_manual_update: { version: "2026.9.20", currentVersion: "2026.9.18" },
    });
    updates.offer = null;
    await updates.check();
    expectEqual("manual check offers the release page", view.offers, ["2026.9.20 manual"]);
  }
  // The console as the page's bridge hands it to the shell's log.
  const logged = [];
  const console_ = { warn: console.warn, debug: console.debug };
  const capture = () => {
    logged.length = 0;
    console.warn = (...parts) => logged.push(`warn ${parts.join(" ")}`);
    console.debug = (...parts) => logged.push(`debug ${parts.join(" ")}`);
  };
  const release = () => Object.assign(console, console_);
  for (const off of [
    "Updater does not have any endpoints set.",
    "This build has no update signing key; updates are disabled.",
    "Vireth Lumora was installed by a system package: update it with the system's package manager.",
  ]) {
    const { calls, updates, view, clock } = shell({ desktop_update_policy: inApp, check_desktop_update: fail(off) });
    updates.offer = null;
    capture();
    await updates.check();
    clock.advance(CHECK_INTERVAL_MS + 1);
    await updates.check();
    updates.wake();
    await new Promise((resolve) => setTimeout(resolve, 0));
    release();
    expectEqual(`off build warns of nothing: ${off}`, logged, [`debug Desktop self-update is off: ${off}`]);
    expectEqual(`off build checks once: ${off}`, calls, ["desktop_update_policy", "check_desktop_update"]);
    expectEqual(`off build shows nothing: ${off}`, view.offers, []);
    expectEqual(`off build shows no error: ${off}`, view.failures, []);
  }
  {
    const { calls, updates, view, clock } = shell({
      desktop_update_policy: inApp,
      check_desktop_update: fail("Update endpoint https://u.example/l.json could not be reached: timed out"),
    });
    updates.offer = null;
    capture();
    await updates.check();
    clock.advance(CHECK_INTERVAL_MS + 1);
    await updates.check();
    release();
    expectEqual("failed check warns each time", logged, [
      "warn Desktop update check failed: Update endpoint https://u.example/l.json could not be reached: timed out",
      "warn Desktop update check failed: Update endpoint https://u.example/l.json could not be reached: timed out",
    ]);
    expectEqual("failed check is tried again", calls.length, 4);
    expectEqual("failed check shows nothing", view.offers, []);
    expectEqual("failed check shows no error", view.failures, []);
  }
  {
    // The shell warns of a failed read of the release channel itself: the
    // page adds no second warning of the same check.
    const { updates } = shell({
      desktop_update_policy: { ...inApp, mode: "manual_linux_package" },
      check_desktop_manual_update: fail("Could not check for desktop updates: Could not resolve host: github.com"),
    });
    capture();
    await updates.check();
    release();
    expectEqual("failed manual check adds no warning", logged, [
      "debug Desktop update check failed: Could not check for desktop updates: Could not resolve host: github.com",
    ]);
  }
}

await run();
if (failures.length) {
  console.log(failures.join("\n"));
  process.exit(1);
}
console.log("all update flow cases passed");
