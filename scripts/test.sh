#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: all labels on the
# release preset (the GUI tests under Xvfb), then the unit and integration
# tests under AddressSanitizer+UBSan and under ThreadSanitizer. A run that
# finds no test fails (the test presets say so), whatever configured the
# build folders before.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
jobs=$(nproc)

cmake --preset release
cmake --build --preset release -j "$jobs"
ctest --preset release -j "$jobs"

for preset in asan tsan; do
    cmake --preset "$preset"
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$jobs"
done
