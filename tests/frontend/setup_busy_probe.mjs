// Drives the backend-setup flow (frontend/assets/setup.js) against a
// scripted shell whose launch check first finds the install being changed
// by another process, and checks that the page says so, offers neither an
// install nor a repair, and checks again on its timer until the install is
// free, then starts the backend. Run by setup_busy_integration_test.cpp with
// node; exits non-zero on a failure.
const failures = [];
function expectEqual(name, actual, expected) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a !== e) failures.push(`${name}:\n  got      ${a}\n  expected ${e}`);
}

// The page's timers that the flow arms, fired by hand.
const timers = new Map();
let nextTimer = 1;
globalThis.setInterval = (fn, ms) => {
  const id = nextTimer++;
  timers.set(id, { fn, ms });
  return id;
};
globalThis.clearInterval = (id) => timers.delete(id);

const busy = {
  disposition: "managed_stale",
  reason: "managed_install_busy",
  port: null,
  can_auto_repair: false,
  managed_bin: "/home/u/.morvane/lumora/morvane_lumora/bin/morvane",
};
const ready = { disposition: "managed_ready", reason: null, port: null, can_auto_repair: false, managed_bin: busy.managed_bin };
const preflights = [busy, busy, ready];

const calls = [];
const listeners = new Map();
const bridge = {
  invoke: async (command, args) => {
    if (command === "set_tray_server_status") return null;
    calls.push(command);
    switch (command) {
      case "desktop_preflight":
        return preflights.shift();
      case "start_managed_server":
        listeners.get("server-port")?.({ payload: args.port });
        return null;
      case "desktop_auth":
        return { access_token: "a", refresh_token: "r" };
      default:
        throw `unexpected ${command}`;
    }
  },
  listen: async (event, handler) => {
    listeners.set(event, handler);
    return () => listeners.delete(event);
  },
};
globalThis.window = { __QUON_LUMORA__: bridge };
globalThis.location = { protocol: "lumora:" };
const { BackendSetup, INSTALL_BUSY_RECHECK_MS } = await import("./setup.js");

const view = { render: () => {}, renderLog: () => {}, showDisposition: () => {} };
const setup = new BackendSetup(view);

// One armed timer, the re-check's, fired as its period ends.
async function fireRecheck(step) {
  const armed = [...timers.values()];
  expectEqual(`${step}: armed timers`, armed.map((t) => t.ms), [INSTALL_BUSY_RECHECK_MS]);
  if (armed.length === 1) await armed[0].fn();
}

await setup.mount();
expectEqual("busy: status", setup.status, "error");
expectEqual("busy: names the other process", setup.error.includes("being changed by another process"), true);
expectEqual("busy: calls", calls, ["desktop_preflight"]);

await fireRecheck("first re-check");
expectEqual("still busy: status", setup.status, "error");
expectEqual("still busy: calls", calls, ["desktop_preflight", "desktop_preflight"]);

await fireRecheck("second re-check");
expectEqual("free: status", setup.status, "running");
expectEqual("free: calls", calls, [
  "desktop_preflight",
  "desktop_preflight",
  "desktop_preflight",
  "start_managed_server",
  "desktop_auth",
]);
expectEqual("free: nothing left armed", timers.size, 0);

if (failures.length) {
  console.error(failures.join("\n"));
  process.exit(1);
}
console.log("setup busy flow: ok");
