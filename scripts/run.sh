#!/usr/bin/env bash
# Installs what is missing, builds the release preset and starts the program.
# Without a display it runs under a virtual one.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset release -DQUON_LUMORA_BUILD_TESTS=OFF -DQUON_LUMORA_BUILD_BENCH=OFF
cmake --build --preset release --target quon-lumora

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
    exec xvfb-run -a build/release/quon-lumora "$@"
fi
exec build/release/quon-lumora "$@"
