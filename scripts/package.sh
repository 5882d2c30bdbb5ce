#!/usr/bin/env bash
# Builds the release program and its Debian package; prints the package's
# path. Usage: scripts/package.sh [OUTPUT_DIR]   (default: build/package)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="${1:-$root/build/package}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"

cd "$root"
export CMAKE_CXX_COMPILER_LAUNCHER="${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}"
command -v ccache >/dev/null || unset CMAKE_CXX_COMPILER_LAUNCHER
cmake --preset release >/dev/null
cmake --build --preset release -j"${JOBS:-3}"
cpack --config build/release/CPackConfig.cmake -B "$out" >/dev/null
rm -rf "$out/_CPack_Packages"
ls "$out"/quon-lumora_*.deb
