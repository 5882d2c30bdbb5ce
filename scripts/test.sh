#!/usr/bin/env bash
# Installs what is missing, checks the C++ files' format, builds, and runs
# every test: all labels on the release preset (the GUI tests under Xvfb,
# the packaging test over the tree scripts/package.sh builds), then the
# unit and integration tests under AddressSanitizer+UBSan and under
# ThreadSanitizer. A run that finds no test fails (the test presets say
# so), whatever configured the build folders before.
#
# Most tests spend their time waiting (for children, pages, loopback
# answers), so while one tree's tests run, the next tree builds beside them
# at the lowest CPU priority: it takes only the time the tests leave. Its
# output goes to build/PRESET/build.log and is shown once it is built.
#
# Each test program also runs whole once (an entry PROGRAM.whole, see
# tests/discover_tests.cmake), and a run fails when a process its tests
# started is still running after them.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
scripts/check-format.sh
jobs=$(nproc)
# Waiting tests run two to a core.
test_jobs=$((2 * jobs))

background=
stop_background() {
    if [[ -n $background ]]; then
        kill -- "-$background" 2>/dev/null || true
        wait "$background" 2>/dev/null || true
    fi
}
trap stop_background EXIT

# Starts building a tree at the lowest priority, in a process group of its
# own (so that a failure elsewhere stops all of it).
build_beside() {
    mkdir -p "build/$1"
    set -m
    nice -n 19 bash -c 'cmake --preset "$1" && cmake --build --preset "$1" -j "$2"' build "$1" "$jobs" \
        >"build/$1/build.log" 2>&1 &
    background=$!
    set +m
}

# Waits for the tree building beside the tests; fails when it failed.
built() {
    local status=0
    wait "$background" || status=$?
    background=
    cat "build/$1/build.log"
    if ((status != 0)); then
        echo "test.sh: building the $1 preset failed" >&2
        exit "$status"
    fi
}

# Every process the tests start carries this run's mark in its environment
# (the builds beside them do not): one still running when its ctest has
# ended outlived its test. Such processes are named, ended, and fail the run.
run_mark="QUON_LUMORA_TEST_RUN=$$-$(date +%s%N)"
marked_processes() {
    local environ pid
    for environ in /proc/[0-9]*/environ; do
        pid=${environ#/proc/}
        pid=${pid%/environ}
        if grep -qzxF -- "$run_mark" "$environ" 2>/dev/null; then echo "$pid"; fi
    done
}
run_tests() {
    local status=0 left pid tries
    env "$run_mark" ctest --preset "$1" -j "$test_jobs" || status=$?
    # A process ending as ctest ends is given a moment to go.
    for tries in 1 2 3 4 5 6 7 8 9 10; do
        left=$(marked_processes)
        [[ -z $left ]] && break
        sleep 0.5
    done
    if [[ -n $left ]]; then
        echo "test.sh: the $1 tests left processes running:" >&2
        for pid in $left; do
            echo "  $pid: $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)" >&2
        done
        for pid in $left; do kill -KILL "$pid" 2>/dev/null || true; done
        ((status != 0)) || status=1
    fi
    if ((status != 0)); then exit "$status"; fi
}

cmake --preset release
cmake --build --preset release -j "$jobs"
# The packaging test packs package.sh's own build folder: it is built here,
# not by the test within its time.
JOBS="$jobs" scripts/package.sh --build-only
build_beside asan
run_tests release
built asan
build_beside tsan
run_tests asan
built tsan
run_tests tsan
