#!/usr/bin/env bash
# Installs what is missing, builds the release preset's GTK program as the
# package has it (without test switches: build/release/product/) and starts
# it. Without a display it runs under a virtual one.
#
# The configure line is the release preset as it is (tests and benchmarks
# on): only the program is built here, and the test command that follows
# finds every test in the same build folder.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset release
cmake --build --preset release --target quon-lumora-product

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
    exec xvfb-run -a build/release/product/quon-lumora "$@"
fi
exec build/release/product/quon-lumora "$@"
