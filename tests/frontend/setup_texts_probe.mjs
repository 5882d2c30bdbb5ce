// The reason → text table of the backend-setup screen
// (frontend/assets/setup_texts.js), and the lines it adds under an error.
// Run by setup_texts_integration_test.cpp with node; exits non-zero on a failure.
const texts = await import("./setup_texts.js");

const failures = [];
function expectEqual(name, actual, expected) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a !== e) failures.push(`${name}:\n  got      ${a}\n  expected ${e}`);
}
const restart = "then restart Vireth Lumora";

// A stale install that no repair mends: reason → text.
const stale = [
  ["working_directory_unavailable",
   "Your home folder cannot be used: this app runs the backend from it and keeps it in ~/.morvane/lumora. " +
   `Make sure HOME names a folder of yours that exists and that you may write to, ${restart} (working_directory_unavailable).`],
  ["path_setting_unresolvable:HF_HOME",
   `The setting HF_HOME names a folder this app cannot use. Point HF_HOME at a folder that exists, or unset it, ${restart} (path_setting_unresolvable:HF_HOME).`],
  ["path_setting_unresolvable",
   "A setting that names a folder for the backend (such as HF_HOME or PYTHONPATH) names one this app cannot use. " +
   `Point it at a folder that exists, or unset it, ${restart} (path_setting_unresolvable).`],
  ["cli_unusable",
   "The installed backend's program in ~/.morvane/lumora/morvane_lumora did not answer. When another install or update " +
   "is running, wait for it to end and press Start; if it goes on failing, remove the folder ~/.morvane/lumora/morvane_lumora " +
   "and press Start to install the backend again (cli_unusable)."],
  ["lumora_install_incomplete",
   "The installed backend is out of date or damaged and cannot be repaired automatically (lumora_install_incomplete)."],
  [null, "The installed backend is out of date or damaged and cannot be repaired automatically."],
];
for (const [reason, text] of stale) expectEqual(`stale ${reason}`, texts.staleText(reason), text);

// Another backend in the way: reason (and the port it holds) → text.
const conflicts = [
  ["desktop_owned_backend_starting", 8888, "The backend is still starting. Try again in a moment."],
  ["desktop_owned_backend_active", 8888, "Another Vireth Lumora window owns the running backend. Close it, then start again."],
  ["desktop_login_not_found", 8888, "The running backend is too old for this app. Stop it, then start again."],
  ["desktop_login_probe_failed", 8888, "The running backend does not answer the desktop login. Stop it, then start again."],
  ["desktop_owned_backend_unmanageable:desktop_auth_secret_missing", 8890,
   "A backend of this install runs but cannot be controlled (desktop_auth_secret_missing). Stop it, then start again."],
  ["desktop_backend_version_too_old", 8889,
   "The backend running on 127.0.0.1:8889 is a version this app cannot work with. Stop it (quit the program or terminal " +
   "that started it), then press Start to start the installed one (desktop_backend_version_too_old)."],
  ["desktop_protocol_incompatible", null,
   "The backend running is a version this app cannot work with. Stop it (quit the program or terminal that started it), " +
   "then press Start to start the installed one (desktop_protocol_incompatible)."],
  ["a reason of the backend's own", 8888,
   "Another backend is running on 127.0.0.1:8888 that this app cannot use. Stop it (quit the program or terminal that " +
   "started it), then press Start (a reason of the backend's own)."],
];
for (const [reason, port, text] of conflicts) expectEqual(`conflict ${reason}`, texts.conflictText(reason, port), text);

// The first line says nothing is damaged where a folder is at fault, and
// what an install or repair that just ended did.
const dispositions = [
  [{ disposition: "managed_stale", reason: "working_directory_unavailable" }, "",
   "The backend cannot be checked: a folder it needs cannot be used."],
  [{ disposition: "owned_stale", reason: "path_setting_unresolvable:HF_HOME" }, "",
   "The backend cannot be checked: a folder it needs cannot be used."],
  [{ disposition: "managed_stale", reason: "cli_unusable" }, "", "The installed backend needs a repair."],
  [{ disposition: "managed_ready" }, "", "The installed backend was found."],
  [{ disposition: "managed_ready" }, "install", "The backend was installed."],
  [{ disposition: "managed_ready" }, "repair", "The backend was repaired."],
  [{ disposition: "something new" }, "", ""],
];
for (const [answer, completed, text] of dispositions) {
  expectEqual(`disposition ${JSON.stringify(answer)} ${completed}`, texts.dispositionText(answer, completed), text);
}
// The first screen's line names no folder it may not look at.
const notInstalled = texts.dispositionText({ disposition: "not_installed" });
expectEqual("not installed names no path", /~|\/usr|\/share/.test(notInstalled), false);

// The line under an error that carries a system error.
const hints = [
  ["Could not create the Lumora runtime lock directory: Read-only file system (os error 30)",
   "~/.morvane/lumora is on a read-only file system, and this app keeps the backend, its lock and its logs there. Make your home folder writable, then try again."],
  ["Installation failed: OSError: [Errno 28] No space left on device",
   "The disk that holds ~/.morvane/lumora is full. Free some space on it, then try again."],
  ["Could not write the owner file: Permission denied (os error 13)",
   "This app may not write to ~/.morvane/lumora (permission denied). Make the folder yours and writable, then try again."],
  ["Could not connect: Connection refused (os error 111)", ""],
  ["Installation failed: plain line 9", ""],
];
for (const [error, hint] of hints) expectEqual(`hint for ${error}`, texts.storageHint(error), hint);

// A failed install: its exit status from the report's install line.
const report = "x\ninstall: source=live-state flow=install attempt_id=a group_id=none child_type=none started_at_ms=1 " +
  "ended_at_ms=2 exit_status=exit status: 9 intentional_stop=false last_error=Installation failed: plain line 9 log_segments=\n";
expectEqual("exit status", texts.installExitStatusOf(report), "exit status: 9");
expectEqual("exit status unknown", texts.installExitStatusOf(report.replace("exit status: 9", "unavailable")), "");
expectEqual("failure hint", texts.installFailureHint("exit status: 9"),
            "The installer ended (exit status: 9); its output is below; press Install backend to try again.");
expectEqual("failure hint without status", texts.installFailureHint(""),
            "Its output is below; press Install backend to try again.");

// No installer: the step that mends it first, then the cause.
const missing = "Failed to resolve bundled install.sh: No resource folder holds install.sh. Put install.sh and backend-wheel/ " +
  "(with exactly one morvane-*.whl) into /h/.local/share/quon-lumora/resources for yourself. Also looked at: /usr/share/quon-lumora/resources.";
expectEqual("missing installer", texts.missingResourceText(missing),
            "Put install.sh and backend-wheel/ (with exactly one morvane-*.whl) into /h/.local/share/quon-lumora/resources " +
            "for yourself. Also looked at: /usr/share/quon-lumora/resources.\n" +
            "Failed to resolve bundled install.sh: No resource folder holds install.sh.");
const configured = "Failed to resolve bundled install.sh: install.sh not found in /r.d (QUON_LUMORA_RESOURCES). Put install.sh " +
  "and backend-wheel/ (with exactly one morvane-*.whl) into the folder QUON_LUMORA_RESOURCES names.";
expectEqual("missing installer, configured folder", texts.missingResourceText(configured),
            "Put install.sh and backend-wheel/ (with exactly one morvane-*.whl) into the folder QUON_LUMORA_RESOURCES names.\n" +
            "Failed to resolve bundled install.sh: install.sh not found in /r.d (QUON_LUMORA_RESOURCES).");
expectEqual("other failure", texts.missingResourceText("Installation failed: x"), "Installation failed: x");

// A port another program holds, as the backend's output names it.
const ports = [
  [["INFO: Started", "ERROR: [Errno 98] error while attempting to bind on address ('127.0.0.1', 8888): address already in use"], 8888],
  [["could not bind 127.0.0.1:8890: [Errno 98] Address already in use"], 8890],
  [["OSError: Address already in use"], 8888],
  [["Traceback", "ValueError: bad"], null],
];
for (const [lines, port] of ports) expectEqual(`port of ${lines.at(-1)}`, texts.addressInUsePort(lines, 8888), port);
expectEqual("port taken", texts.portTakenText(8888, "exit status: 1"),
            "Another program holds port 8888 on 127.0.0.1, so the backend could not listen there (exit status: 1). " +
            "Quit the program that uses port 8888, then start the backend again.");

if (failures.length) {
  console.error(failures.join("\n"));
  process.exit(1);
}
console.log("all checks passed");
