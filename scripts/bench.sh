#!/usr/bin/env bash
# Measures the shell's own costs against their baselines on the release
# build, each row in one run with its baseline: the webview rows against the
# minimal WebKitGTK program (bench/minimal_webview), the backend start
# against the fake backend's own start. Runs under a virtual display.
#
# Each row runs the shell and its baseline one after the other in pairs,
# in both orders, until the median of the per-pair ratios is known to ±2 %
# (the backend start to ±1 %) or the row's pair budget is spent. Prints the
# figures first, then one row a line: NAME ratio=X goal=Y, with the pairs
# run, the ratios' quartiles and the median's 95 % interval (a row is at its
# goal when ratio <= goal).
#
#   scripts/bench.sh [BUILD_DIR]     (default: build/release)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
build=$(cd "$build" && pwd)

if [[ -z "${DISPLAY:-}" ]]; then
    exec xvfb-run -a -s "-screen 0 1280x1024x24" "$0" "$build"
fi

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

for bench in webview_bench launch_bench; do
    echo "== $bench" >&2
    "$build/bench/$bench" --benchmark_out="$out/$bench.json" --benchmark_out_format=json >&2
done

python3 - "$out"/*.json <<'PY'
import json
import sys

rows = []
for path in sys.argv[1:]:
    with open(path) as f:
        for b in json.load(f)["benchmarks"]:
            if b.get("error_occurred"):
                print(f"{b['name']}: {b.get('error_message', 'failed')}")
                continue
            if "ratio" not in b or "goal" not in b:
                continue
            figures = ", ".join(f"{k}={b[k]:.4g}" for k in sorted(b)
                                if k.endswith(("_us", "_ms", "_mib")) and isinstance(b[k], (int, float)))
            print(f"{b['label']}: {figures}")
            rows.append(b)
for b in rows:
    verdict = "at goal" if b["ratio"] <= b["goal"] else "over goal"
    print(f"{b['label']} ratio={b['ratio']:.3f} goal={b['goal']:.3f} {verdict}"
          f" (pairs={b['pairs']:.0f}, p25-p75 {b['ratio_p25']:.3f}-{b['ratio_p75']:.3f},"
          f" median 95% {b['ratio_ci_low']:.3f}-{b['ratio_ci_high']:.3f})")
PY
