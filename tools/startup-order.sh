#!/usr/bin/env bash
# Makes cmake/startup_functions.txt anew: the functions the window runs from
# its start to the set-up screen, in the order they first run. Builds the
# window's program with -finstrument-functions and a hook that records each
# function's first entry (tools/startup_order/trace_hook.cpp) in
# build/startup-trace, runs it under a virtual display twice, ten seconds
# each (a first launch with an empty home folder, then a later one), and
# names the functions by the sections of the release tree's objects, which
# it builds first. Then the same for the test build as the benchmarks run
# it (its page script the load probe's): the functions only that run adds
# come last, so the measured program lays out its start-up as the package
# does. Run it after a change that moves much of the start-up.
#
#   tools/startup-order.sh      (JOBS=N: parallel jobs of the builds, default 4)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
release=$root/build/release
trace=$root/build/startup-trace
cmake --preset release >/dev/null
cmake --build --preset release -j"${JOBS:-4}" --target quon-lumora >&2

mkdir -p "$trace"
c++ -std=c++20 -O2 -fPIE -c "$root/tools/startup_order/trace_hook.cpp" -o "$trace/trace_hook.o"
# configure_traced TREE SWITCHES: an instrumented tree of the window's program.
configure_traced() {
    cmake -S "$root" -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS=-finstrument-functions \
        -DCMAKE_EXE_LINKER_FLAGS="$trace/trace_hook.o -pthread" \
        -DQUON_LUMORA_TEST_SWITCHES="$2" -DQUON_LUMORA_BUILD_TESTS=OFF -DQUON_LUMORA_BUILD_BENCH=OFF >/dev/null
    cmake --build "$1" -j"${JOBS:-4}" --target quon-lumora >&2
}
configure_traced "$trace" OFF
configure_traced "$trace/test-build" ON

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
# Each run ends by its process id after ten seconds and its trace.
xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- bash -c '
    traced() {
        local out=$1
        shift
        env HOME=$home QUON_LUMORA_STARTUP_TRACE=$out "$@" >/dev/null 2>&1 &
        local pid=$!
        for _ in $(seq 150); do [[ -s $out ]] && break; sleep 0.1; done
        kill -TERM $pid; wait $pid || true
    }
    home=$1
    for run in 1 2; do traced "$home/trace.$run" "$2"; done
    traced "$home/trace.test" SHELL=/bin/bash QUON_LUMORA_AUTOMATION_SCRIPT="$4/bench/webview_load_probe.js" "$3"
    ' - "$home" "$trace/quon-lumora" "$trace/test-build/quon-lumora" "$root"
"$root/tools/startup_order/startup_order.py" "$trace/quon-lumora" "$release" "$home/trace.2" "$home/trace.1" \
    "@$trace/test-build/quon-lumora" "$home/trace.test" > "$root/cmake/startup_functions.txt"
echo "startup-order.sh: $(grep -vc '^#' "$root/cmake/startup_functions.txt") functions in cmake/startup_functions.txt" >&2
