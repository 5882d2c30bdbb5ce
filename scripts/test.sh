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

cmake --preset release
cmake --build --preset release -j "$jobs"
# The packaging test packs package.sh's own build folder: it is built here,
# not by the test within its time.
JOBS="$jobs" scripts/package.sh --build-only
build_beside asan
ctest --preset release -j "$test_jobs"
built asan
build_beside tsan
ctest --preset asan -j "$test_jobs"
built tsan
ctest --preset tsan -j "$test_jobs"
