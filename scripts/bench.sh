#!/usr/bin/env bash
# Measures the shell's own costs against their baselines on the release
# build, each row in one run with its baseline: the webview rows against the
# minimal WebKitGTK program (bench/minimal_webview), the backend start
# against the fake backend's own start, the redaction's rate and memory
# against their goals, and the window's peak memory under floods of events
# against its idle size, and the first HTTP request of a headless session
# against its second. Runs under a virtual display.
#
# Each paired row runs the shell and its baseline one after the other in
# pairs, in both orders, until the median of the per-pair ratios is known to
# ±2 % (the backend start to ±1 %, the memory rows to ±0.2 %), or the row's
# pair budget is spent, or its time is (a few minutes a row;
# QUON_LUMORA_BENCH_TIME_SCALE scales them): a row whose time ran out shows
# what its pairs so far give, and says so. Prints the figures first, then
# one row a line: NAME ratio=X goal=Y (or over=+X ms for a row whose goal is
# what the shell adds), with the pairs run, the quartiles and the median's
# 95 % interval. A row is at its goal when its whole interval is (ratio <=
# goal, or >= for a rate), over it when its whole interval is past it, and
# "not settled" when the interval holds the goal: on a shared machine a page
# fault costs tens of microseconds, and rows that move much memory swing by
# half or more in both programs. Last, how long the whole run took, with the
# machine's load before and after and the cores the run had (taskset -c 0,1
# scripts/bench.sh for two).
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
# Only the row with a goal: the others show the first request's parts.
run first_request_bench --benchmark_filter=BackendInSight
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

python3 - "$started" "$load_before" "$(nproc) of $(getconf _NPROCESSORS_ONLN)" "$out"/{webview,launch,redaction,event_flood,first_request}_bench.json <<'PY'
import json
import sys
import time

started, load_before, cores = float(sys.argv[1]), sys.argv[2], sys.argv[3]  # cores: "N of M" online
# Google Benchmark's own keys and the table's: the rest are a row's figures.
bookkeeping = {"family_index", "per_family_instance_index", "repetitions", "repetition_index", "threads",
               "iterations", "real_time", "cpu_time", "goal", "pairs", "at_least", "out_of_time", "load", "load_min",
               "load_max"}
rows = []
for path in sys.argv[4:]:
    with open(path) as f:
        for b in json.load(f)["benchmarks"]:
            if b.get("error_occurred"):
                print(f"{b['name']}: {b.get('error_message', 'failed')}")
                continue
            figures = ", ".join(f"{k}={b[k]:.4g}" for k in sorted(b)
                                if k not in bookkeeping and not k.startswith(("ratio", "over"))
                                and isinstance(b[k], (int, float)))
            if figures:
                print(f"{b.get('label') or b['name']}: {figures}")
            if ("ratio" in b or "over" in b) and "goal" in b:
                rows.append(b)


def verdict(value, low, high, goal, at_least):
    """At goal or over it only when the whole interval says so."""
    if low is None:
        return "at goal" if (value >= goal if at_least else value <= goal) else "over goal"
    if (low >= goal) if at_least else (high <= goal):
        return "at goal"
    if (high < goal) if at_least else (low > goal):
        return "over goal"
    return "not settled"


for b in rows:
    at_least = b.get("at_least", 0) == 1
    key = "over" if "over" in b else "ratio"
    low, high = b.get(f"{key}_ci_low"), b.get(f"{key}_ci_high")
    if key == "over":
        line = f"{b['label']} over={b['over']:+.2f} ms goal<=+{b['goal']:.2f} ms"
    else:
        line = f"{b['label']} ratio={b['ratio']:.3f} goal={'>=' if at_least else ''}{b['goal']:.3f}"
    line += " " + verdict(b[key], low, high, b["goal"], at_least)
    if "pairs" in b:
        line += f" (pairs={b['pairs']:.0f}"
        if f"{key}_p25" in b:
            line += (f", p25-p75 {b[f'{key}_p25']:.3f}-{b[f'{key}_p75']:.3f},"
                     f" median 95% {low:.3f}-{high:.3f}")
        if "load" in b:
            line += f", load {b['load']:.1f} ({b['load_min']:.1f}-{b['load_max']:.1f})"
        if b.get("out_of_time", 0) == 1:
            line += ", time ran out"
        line += ")"
    print(line)
with open("/proc/loadavg") as f:
    load_after = " ".join(f.read().split()[:3])
minutes = (time.time() - started) / 60
print(f"took {minutes:.1f} min on {cores} cores, load {load_before} before, {load_after} after")
PY
