#!/usr/bin/env bash
# Measures the shell's own costs against their baselines on the release
# build, each row in one run with its baseline: the webview rows against the
# minimal WebKitGTK program (bench/minimal_webview), the backend start
# against the fake backend's own start, the redaction's rate and memory
# against their goals, and the window's peak memory under floods of events
# against its idle size. Runs under a virtual display.
#
# Each paired row runs the shell and its baseline one after the other in
# pairs, in both orders, until the median of the per-pair ratios is known to
# ±2 % (the backend start to ±1 %), or the row's pair budget is spent, or
# its time is (a few minutes a row; QUON_LUMORA_BENCH_TIME_SCALE scales
# them): a row whose time ran out shows what its pairs so far give, and
# says so. Prints the figures first, then one row a line: NAME ratio=X
# goal=Y, with the pairs run, the ratios' quartiles and the median's 95 %
# interval (a row is at its goal when ratio <= goal, or >= for a rate), and
# last how long the whole run took, with the machine's load.
#
#   scripts/bench.sh [BUILD_DIR]     (default: build/release)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
build=$(cd "$build" && pwd)
# The test build leaves the benchmarks out.
cmake --build "$build" --target benchmarks

if [[ -z "${DISPLAY:-}" ]]; then
    exec xvfb-run -a -s "-screen 0 1280x1024x24" "$0" "$build"
fi

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

started=$(date +%s)
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
# run [--bus] BENCH ARGS...: --bus gives the run a session bus that ends with
# it, for the rows that start GTK programs (one without a bus autolaunches
# a bus that outlives it).
run() {
    local launcher=()
    if [[ $1 == --bus ]]; then
        launcher=(dbus-run-session --)
        shift
    fi
    local bench=$1
    shift
    echo "== $bench $*" >&2
    "${launcher[@]}" "$build/bench/$bench" --benchmark_out="$out/$bench.json" --benchmark_out_format=json "$@" >&2
}
run --bus webview_bench
run launch_bench
# Only the redaction's goal rows: the others are for looking at by hand.
run redaction_bench --benchmark_filter='PerMib|Rate|PeakMemory'
run --bus event_flood_bench
# The page under a burst of backend output (20,000 lines of 200 bytes, then
# the backend's exit): its two rows, printed here from the row's figures.
burst_rows() {
    run --bus crash_burst_bench
    python3 - "$out/crash_burst_bench.json" <<'PY'
import json
import sys

with open(sys.argv[1]) as f:
    for b in json.load(f)["benchmarks"]:
        if b.get("error_occurred"):
            print(f"{b['name']}: {b.get('error_message', 'failed')}")
            continue
        print(f"{b['label']}: crash_ms={b['crash_ms']:.4g}, worst_input_ms={b['worst_input_ms']:.4g}, "
              f"keys_in_burst={b['keys_in_burst']:.0f}, runs={b['runs']:.0f}")
        for name, ratio in (("crash_listener_after_exit_burst_20000x200_over_1s", b["ratio"]),
                            ("input_answered_during_burst_20000x200_over_100ms", b["ratio_input"])):
            print(f"{name} ratio={ratio:.3f} goal={b['goal']:.3f} {'at goal' if ratio <= b['goal'] else 'over goal'}")
PY
}
burst_rows

python3 - "$started" "$load_before" "$(nproc)" "$out"/{webview,launch,redaction,event_flood}_bench.json <<'PY'
import json
import sys
import time

started, load_before, cores = float(sys.argv[1]), sys.argv[2], sys.argv[3]
# Google Benchmark's own keys and the table's: the rest are a row's figures.
bookkeeping = {"family_index", "per_family_instance_index", "repetitions", "repetition_index", "threads",
               "iterations", "real_time", "cpu_time", "goal", "pairs", "at_least", "out_of_time"}
rows = []
for path in sys.argv[4:]:
    with open(path) as f:
        for b in json.load(f)["benchmarks"]:
            if b.get("error_occurred"):
                print(f"{b['name']}: {b.get('error_message', 'failed')}")
                continue
            figures = ", ".join(f"{k}={b[k]:.4g}" for k in sorted(b)
                                if k not in bookkeeping and not k.startswith("ratio") and isinstance(b[k], (int, float)))
            if figures:
                print(f"{b.get('label') or b['name']}: {figures}")
            if "ratio" in b and "goal" in b:
                rows.append(b)
for b in rows:
    at_least = b.get("at_least", 0) == 1
    at_goal = b["ratio"] >= b["goal"] if at_least else b["ratio"] <= b["goal"]
    verdict = "at goal" if at_goal else "over goal"
    line = f"{b['label']} ratio={b['ratio']:.3f} goal={'>=' if at_least else ''}{b['goal']:.3f} {verdict}"
    if "pairs" in b:
        line += f" (pairs={b['pairs']:.0f}"
        if "ratio_p25" in b:
            line += (f", p25-p75 {b['ratio_p25']:.3f}-{b['ratio_p75']:.3f},"
                     f" median 95% {b['ratio_ci_low']:.3f}-{b['ratio_ci_high']:.3f}")
        if b.get("out_of_time", 0) == 1:
            line += ", time ran out"
        line += ")"
    print(line)
with open("/proc/loadavg") as f:
    load_after = " ".join(f.read().split()[:3])
minutes = (time.time() - started) / 60
print(f"took {minutes:.1f} min on {cores} cores, load {load_before} before, {load_after} after")
PY
