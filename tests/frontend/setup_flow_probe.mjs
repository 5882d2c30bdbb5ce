// Drives the backend-setup screen's flow (frontend/assets/setup.js) against
// a scripted shell: what the window says when the backend ended on its own,
// and the elevated package install with its retry and its fallback command.
// Run by setup_flow_integration_test.cpp with node; exits non-zero on a failure.
const listeners = new Map();
const calls = [];
let script = {};
globalThis.window = {
  __QUON_LUMORA__: {
    invoke: async (command, args) => {
      calls.push(args === undefined ? command : `${command} ${JSON.stringify(args)}`);
      if (!(command in script)) throw `unexpected ${command}`;
      return script[command](args);
    },
    listen: async (event, handler) => listeners.set(event, handler),
  },
};
globalThis.location = { protocol: "lumora:" };
const { BackendSetup } = await import("./setup.js");

const failures = [];
function expectEqual(name, actual, expected) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a !== e) failures.push(`${name}:\n  got      ${a}\n  expected ${e}`);
}
const emit = (event, payload) => listeners.get(event)({ payload });
const shownDispositions = [];
const view = { render() {}, renderLog() {}, showDisposition: (answer, completed) => shownDispositions.push(completed) };
const pending = () => new Promise((resolve) => setTimeout(resolve, 0));

// The screen after its launch check; `commands` answer what follows it.
async function mounted(preflight, commands = {}) {
  listeners.clear();
  calls.length = 0;
  script = { set_tray_server_status: () => null, desktop_preflight: () => preflight, ...commands };
  const setup = new BackendSetup(view);
  const mounting = setup.mount();
  await pending();
  return { setup, mounting };
}

// A running backend that is killed.
{
  const { setup } = await mounted({ disposition: "owned_ready", port: 8888 },
                                  { desktop_auth: () => ({ access_token: "a", refresh_token: "r" }) });
  expectEqual("running", setup.status, "running");
  emit("server-log", "[shell] The backend ended: signal: 9 (SIGKILL)");
  emit("server-crashed", null);
  expectEqual("crash state", [setup.status, setup.headline], ["error", "The backend stopped unexpectedly."]);
  expectEqual("crash text", setup.error,
              "The backend stopped unexpectedly (signal: 9 (SIGKILL)). Its last output is under \u201cBackend output\u201d; press Start to start it again.");
  // A later crash with no word of how it ended does not repeat the old one.
  setup.status = "running";
  emit("server-crashed", null);
  expectEqual("crash without status", setup.error,
              "The backend stopped unexpectedly. Its last output is under \u201cBackend output\u201d; press Start to start it again.");
}

// A backend that ends while it starts never became ready: a failed start.
{
  const { setup, mounting } = await mounted({ disposition: "managed_ready" }, { start_managed_server: () => null });
  expectEqual("starting", setup.status, "starting");
  emit("server-log", "[shell] The backend ended: exit status: 3");
  emit("server-crashed", null);
  await mounting;
  expectEqual("failed start", [setup.status, setup.headline, setup.error],
              ["error", "", "The backend ended before it was ready (exit status: 3). Its last output is under \u201cBackend output\u201d; press Start to start it again."]);
}

const manual =
  "Run `sudo apt install libgomp1 python3-venv` in a terminal " +
  "(without sudo, as root: `su -c 'apt install libgomp1 python3-venv'`), then try again.";
const packages = ["libgomp1", "python3-venv"];

// Declined: the error and the command to run by hand; nothing is repeated.
{
  const { setup } = await mounted({ disposition: "not_installed" });
  script.start_install = () => Promise.reject("NEEDS_ELEVATION");
  await setup.install();
  emit("install-needs-elevation", packages);
  expectEqual("needs elevation", setup.status, "needs-elevation");
  let answer;
  script.install_system_packages = () => new Promise((resolve, reject) => (answer = reject));
  const running = setup.installPackages();
  expectEqual("busy while pkexec runs", setup.installingPackages, true);
  await setup.installPackages();
  answer(`The administrator authorization was declined. ${manual}`);
  await running;
  // The cause alone is the error; the command goes to the copy box.
  expectEqual("declined", [setup.status, setup.error, setup.manualCommand, setup.installingPackages],
              ["install-error", "The administrator authorization was declined.",
               "sudo apt install libgomp1 python3-venv", false]);
  expectEqual("one install call", calls.filter((c) => c.startsWith("install_system_packages")).length, 1);
  // A new install forgets the command.
  await setup.install();
  expectEqual("forgotten", setup.manualCommand, "");
}

// Installed: the install runs again; in a repair, the repair with its choice.
for (const flow of ["install", "repair"]) {
  const { setup } = await mounted({ disposition: "not_installed" });
  script.start_install = () => Promise.reject("NEEDS_ELEVATION");
  script.start_managed_repair = () => Promise.reject("NEEDS_ELEVATION");
  if (flow === "install") await setup.install();
  else await setup.repair(true);
  emit(`${flow}-needs-elevation`, packages);
  script.install_system_packages = () => null;
  calls.length = 0;
  await setup.installPackages();
  // The output pane says what was installed.
  expectEqual(`${flow} installed`, setup.log.at(-1), "Installed the system packages: libgomp1, python3-venv.");
  const repeated = calls.filter((c) => !c.startsWith("set_tray_server_status"));
  expectEqual(`${flow} repeated`, repeated,
              [`install_system_packages ${JSON.stringify({ packages })}`,
               flow === "install" ? "start_install" : `start_managed_repair ${JSON.stringify({ forceInstaller: true })}`]);
}

// Canceled while pkexec waited: the late answer changes nothing.
{
  const { setup } = await mounted({ disposition: "not_installed" });
  script.start_install = () => Promise.reject("NEEDS_ELEVATION");
  await setup.install();
  emit("install-needs-elevation", packages);
  let answer;
  script.install_system_packages = () => new Promise((resolve, reject) => (answer = reject));
  const running = setup.installPackages();
  setup.set("not-installed");
  answer(`The system package install was canceled. ${manual}`);
  await running;
  expectEqual("after cancel", [setup.status, setup.error, setup.manualCommand], ["not-installed", "", ""]);
}

// A start whose output says its port is taken names the port and the
// program in the way, not "press Start" again.
{
  const { setup, mounting } = await mounted({ disposition: "managed_ready" }, { start_managed_server: () => null });
  emit("server-log", "ERROR: [Errno 98] error while attempting to bind on address ('127.0.0.1', 8888): address already in use");
  emit("server-log", "[shell] The backend ended: exit status: 1");
  emit("server-crashed", null);
  await mounting;
  expectEqual("port taken", [setup.status, setup.error],
              ["error", "Another program holds port 8888 on 127.0.0.1, so the backend could not listen there (exit status: 1). " +
                        "Quit the program that uses port 8888, then start the backend again."]);
  // A line of an earlier run is not this start's.
  setup.set("stopped");
  const restart = setup.preflight();
  await pending();
  emit("server-log", "[shell] The backend ended: exit status: 2");
  emit("server-crashed", null);
  await restart;
  expectEqual("earlier run's line", setup.error,
              "The backend ended before it was ready (exit status: 2). Its last output is under \u201cBackend output\u201d; press Start to start it again.");
}

// Behind a flood of output the crash may come before the line saying how
// the backend ended: the text gains it when it comes.
{
  const { setup } = await mounted({ disposition: "owned_ready", port: 8888 },
                                  { desktop_auth: () => ({ access_token: "a", refresh_token: "r" }) });
  emit("server-crashed", null);
  emit("server-log", "[shell] The backend ended: signal: 9 (SIGKILL)");
  expectEqual("late end", [setup.status, setup.headline, setup.error],
              ["error", "The backend stopped unexpectedly.",
               "The backend stopped unexpectedly (signal: 9 (SIGKILL)). Its last output is under \u201cBackend output\u201d; press Start to start it again."]);
}

// A home folder that cannot be used is said as such, not as a damaged install.
{
  const { setup } = await mounted({ disposition: "managed_stale", reason: "working_directory_unavailable", can_auto_repair: false });
  expectEqual("unusable home", [setup.status, setup.error.startsWith("Your home folder cannot be used"), setup.error.includes("damaged")],
              ["error", true, false]);
}

// A read-only home: the error as the shell said it, and under it the cause and the folder.
{
  const { setup, mounting } = await mounted({ disposition: "managed_ready" }, {
    start_managed_server: () => Promise.reject("Could not create the Lumora runtime lock directory: Read-only file system (os error 30)"),
  });
  await mounting;
  expectEqual("read-only", [setup.status, setup.error, setup.hint],
              ["error", "Could not create the Lumora runtime lock directory: Read-only file system (os error 30)",
               "~/.morvane/lumora is on a read-only file system, and this app keeps the backend, its lock and its logs there. " +
               "Make your home folder writable, then try again."]);
}

// A failed installer: the output pane ends with the failure, and under the
// error the window says how the installer ended and what to do next.
{
  const { setup } = await mounted({ disposition: "not_installed" });
  let answer;
  script.start_install = () => new Promise((resolve, reject) => (answer = reject));
  script.collect_support_diagnostics = () =>
    "install: source=live-state flow=install attempt_id=a group_id=none child_type=none started_at_ms=1 ended_at_ms=2 " +
    "exit_status=exit status: 9 intentional_stop=false last_error=x log_segments=\n";
  const installing = setup.install();
  emit("install-progress", "Starting installation...");
  emit("install-failed", "Installation failed: plain line 9");
  answer("Installation failed: plain line 9");
  await installing;
  await pending();
  expectEqual("install failed", [setup.status, setup.error, setup.hint, setup.log.at(-1), setup.log.at(-2)],
              ["install-error", "Installation failed: plain line 9",
               "The installer ended (exit status: 9); its output is below; press Install backend to try again.",
               "Installation failed: plain line 9", "Starting installation..."]);
}

// No installer anywhere: where to put one first, then the shell's own text.
{
  const { setup } = await mounted({ disposition: "not_installed" });
  script.start_install = () => Promise.reject(
    "Failed to resolve bundled install.sh: No resource folder holds install.sh. Put install.sh and backend-wheel/ into /r for yourself.");
  script.collect_support_diagnostics = () => Promise.reject("no report");
  await setup.install();
  expectEqual("no installer", [setup.status, setup.error],
              ["install-error", "Put install.sh and backend-wheel/ into /r for yourself.\n" +
                                "Failed to resolve bundled install.sh: No resource folder holds install.sh."]);
}

// After a fresh install the check says the backend was installed, once.
{
  const { setup } = await mounted({ disposition: "not_installed" });
  script.desktop_preflight = () => ({ disposition: "managed_ready" });
  script.start_managed_server = () => null;
  shownDispositions.length = 0;
  emit("install-complete", null);
  await pending();
  setup.set("stopped");
  const again = setup.preflight();
  await pending();
  setup.set("stopped");
  await again;
  expectEqual("installed, then found", shownDispositions, ["install", ""]);
}

if (failures.length) {
  console.error(failures.join("\n"));
  process.exit(1);
}
console.log("all checks passed");
