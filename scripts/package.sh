#!/usr/bin/env bash
# Builds the Debian package: only what it holds (the two programs; no tests,
# no benchmarks, no test switches), with Debian's hardening flags from
# dpkg-buildflags, in a build folder of its own (build/deb) so the release
# preset's folder keeps its tests. Prints the package's path; lintian's
# verdict follows when lintian is installed.
#
#   scripts/package.sh [OUTPUT_DIR]     (default: build/package)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="${1:-$root/build/package}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"
build="$root/build/deb"

cd "$root"
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi

export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags="$(dpkg-buildflags --get LDFLAGS)"

# A distribution build does not stop on a new compiler's warning.
cmake --preset release -B "$build" --no-warn-unused-cli "${launcher[@]}" \
    -DQUON_LUMORA_BUILD_TESTS=OFF -DQUON_LUMORA_BUILD_BENCH=OFF -DQUON_LUMORA_TEST_SWITCHES=OFF \
    -DQUON_LUMORA_WERROR=OFF \
    -DQUON_LUMORA_UPDATE_MODE=manual_linux_package \
    -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
cmake --build "$build" -j"${JOBS:-3}"
rm -f "$out"/quon-lumora_*.deb
cpack --config "$build/CPackConfig.cmake" -B "$out" >/dev/null
rm -rf "$out/_CPack_Packages"
deb=$(ls "$out"/quon-lumora_*.deb)
if command -v lintian >/dev/null; then
    lintian --fail-on error,warning "$deb" >&2 || { echo "package.sh: lintian found errors or warnings in $deb" >&2; exit 1; }
fi
echo "$deb"
