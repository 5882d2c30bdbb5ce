#!/usr/bin/env python3
"exec" "python3" "$0" "$@"
# The line above lets `bash install.sh --tauri` hand the script to Python in
# the same process (bash runs `exec python3 install.sh --tauri`; to Python it
# is a string expression), so the pid the shell spawned stays the leader of
# its process group, as the real installer is.
"""Fake installer: plays one scenario of the real install script's output
protocol, chosen by FAKE_INSTALL_SCENARIO (default "ok"). Every call is
logged as one JSON line to FAKE_INSTALL_LOG when that is set."""

import json
import os
import shutil
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.realpath(__file__))
SCENARIO = os.environ.get("FAKE_INSTALL_SCENARIO", "ok")
LOG = os.environ.get("FAKE_INSTALL_LOG")


def log(event, **fields):
    if not LOG:
        return
    record = {"event": event, "scenario": SCENARIO, "pid": os.getpid()}
    record.update(fields)
    with open(LOG, "a", encoding="utf-8") as f:
        f.write(json.dumps(record) + "\n")


def open_fds():
    """Every descriptor open here, with what it refers to: a test sees
    whether the shell handed on anything it did not mean to."""
    out = []
    try:
        names = os.listdir("/proc/self/fd")
    except OSError:
        return out
    for name in names:
        try:
            out.append({"fd": int(name), "target": os.readlink("/proc/self/fd/" + name)})
        except OSError:
            pass
    return out


def out(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def err(line):
    sys.stderr.write(line + "\n")
    sys.stderr.flush()


def wait_forever():
    while True:
        time.sleep(3600)


def install_backend():
    """The managed install the shell looks for: a virtual environment at
    ~/.morvane/lumora/morvane_lumora whose bin/morvane is the fake tool."""
    lumora = os.path.join(os.path.expanduser("~"), ".morvane", "lumora")
    tree = os.path.join(lumora, "morvane_lumora")
    os.makedirs(lumora, exist_ok=True)
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", tree], check=True,
                   stdout=subprocess.DEVNULL)
    with open(os.path.join(HERE, "morvane"), encoding="utf-8") as f:
        source = f.read()
    source = "#!" + os.path.join(tree, "bin", "python3") + source[source.index("\n"):]
    target = os.path.join(tree, "bin", "morvane")
    with open(target + ".tmp", "w", encoding="utf-8") as f:
        f.write(source)
    os.chmod(target + ".tmp", 0o755)
    os.replace(target + ".tmp", target)


def ok():
    out("[TAURI:STEP] Checking system")
    out("[TAURI:PROGRESS] Python 3 found")
    out("[TAURI:DIAG] platform=linux")
    out("[TAURI:DL] backend.whl 0 of 1 MB")
    out("[TAURI:DL_DONE] backend.whl")
    out("[TAURI:STEP] Installing backend")
    install_backend()
    out("[TAURI:STEP] Done")
    out("Installation finished")
    return 0


def need_sudo():
    out("[TAURI:STEP] Checking system packages")
    out("[TAURI:NEED_SUDO] libgomp1  python3-venv")
    return 2


def security(error_id, started):
    if started:
        out("[TAURI:STEP] Installing backend")
    err("At line:1 char:1")
    err(f"    + FullyQualifiedErrorId : {error_id},Microsoft.PowerShell.Commands")
    return 1


def term_ignored_grandchild():
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    child = subprocess.Popen([sys.executable, "-c",
                              "import signal, time\n"
                              "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                              "time.sleep(3600)\n"])
    log("grandchild", grandchild_pid=child.pid)
    out("[TAURI:STEP] Waiting forever")
    wait_forever()


def kill_self():
    out("[TAURI:STEP] About to vanish")
    os.kill(os.getpid(), signal.SIGKILL)


def odd_lines():
    out("x" * 20000)
    sys.stdout.write("crlf line\r\n")
    sys.stdout.buffer.write(b"raw \xff byte\n")
    sys.stdout.buffer.write(b"no line feed at the end")
    sys.stdout.flush()
    return 4


def silent():
    time.sleep(int(os.environ.get("FAKE_INSTALL_SILENT_MS", "3000")) / 1000.0)
    return 0


def daemon():
    """Leaves a process behind in the group that keeps both pipes open."""
    child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(3600)"])
    log("daemon", daemon_pid=child.pid)
    out("[TAURI:STEP] Started a background helper")
    return 0


def reads_stdin():
    """An installer that reads its standard input to the end first."""
    log("stdin", bytes=len(sys.stdin.buffer.read()))
    return ok()


def flood():
    count = int(os.environ.get("FAKE_INSTALL_FLOOD_LINES", "100000"))
    write = sys.stdout.write
    for i in range(count):
        write(f"line {i} of the flood with a little text to read\n")
    sys.stdout.flush()
    return 0


SCENARIOS = {
    "ok": ok,
    "need_sudo": need_sudo,
    "exit2_no_packages": lambda: (out("[TAURI:STEP] Checking"), 2)[1],
    "error_token": lambda: (out("[TAURI:ERROR] Download refused for hf_abcdefghijklmnopqrstuvwx"), 1)[1],
    "error_output_pairing": lambda: (out("copying files"), err("disk full"), out("still copying"),
                                     err("[TAURI:ERROR_OUTPUT] Copy failed"), 1)[4],
    "error_default": lambda: (out("[TAURI:ERROR_DEFAULT] Setup could not finish."), 1)[1],
    "plain_exit3": lambda: ([out(f"plain line {i}") for i in range(1, 10)], 3)[1],
    "silent_exit5": lambda: 5,
    "security_software_before": lambda: security("ScriptContainedMaliciousContent", False),
    "security_software_after": lambda: security("ScriptContainedMaliciousContent", True),
    "security_policy_before": lambda: security("ScriptHasAdminBlockedContent", False),
    "security_policy_after": lambda: security("ScriptHasAdminBlockedContent", True),
    "error_clear": lambda: (out("[TAURI:ERROR] first failure"), err("stale stderr"),
                            out("[TAURI:ERROR_CLEAR] retry-1"), err("[TAURI:ERROR_CLEAR] retry-1"),
                            out("[TAURI:STEP] Retrying"), 6)[5],
    "error_needs_elevation_text": lambda: (out("[TAURI:ERROR] NEEDS_ELEVATION"), 2)[1],
    "term_ignored_grandchild": term_ignored_grandchild,
    "kill_self": kill_self,
    "odd_lines": odd_lines,
    "silent": silent,
    "daemon": daemon,
    "flood": flood,
    "reads_stdin": reads_stdin,
}


def main():
    log("call", argv=sys.argv[1:], cwd=os.getcwd(),
        backend_version=os.environ.get("MORVANE_DESKTOP_BACKEND_VERSION"),
        wheel=os.environ.get("VIRETH_BACKEND_WHEEL"),
        lumora_home=os.environ.get("MORVANE_LUMORA_HOME"),
        legacy_home=os.environ.get("LUMORA_HOME"),
        pgid=os.getpgid(0), fds=open_fds())
    if sys.argv[1:] != ["--tauri"]:
        err("usage: install.sh --tauri")
        return 64
    scenario = SCENARIOS.get(SCENARIO)
    if scenario is None:
        err(f"unknown scenario {SCENARIO}")
        return 64
    return scenario()


if __name__ == "__main__":
    sys.exit(main())
