#!/usr/bin/env bash
# Builds the Debian package: only what it holds (the two programs; no tests,
# no benchmarks, no test switches), with Debian's hardening flags from
# dpkg-buildflags, in a build folder of its own (build/deb) so the release
# preset's folder keeps its tests. Prints the package's path alone on
# standard output (deb=$(scripts/package.sh)); the build's progress and
# lintian's verdict, when lintian is installed, go to standard error.
#
# The package is reproducible: every time stamp in it is the date of the
# last commit (SOURCE_DATE_EPOCH, when it is not set already; outside a git
# checkout the date of the changelog's entry), so the same sources give the
# same bytes.
#
#   scripts/package.sh [OUTPUT_DIR]     (default: build/package)
#   scripts/package.sh --build-only     configures and builds build/deb, packs nothing
#
# JOBS=N sets the parallel jobs of the build (default 3); LINTIAN=0 leaves
# lintian out.
set -euo pipefail
# What the package holds gets Debian's modes whatever the caller's umask, as
# dpkg-buildpackage does it.
umask 0022

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_only=false
if [[ "${1:-}" == "--build-only" ]]; then
    build_only=true
    shift
fi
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
cmake --build "$build" -j"${JOBS:-3}" >&2
if $build_only; then exit 0; fi

if [[ -z "${SOURCE_DATE_EPOCH:-}" ]]; then
    SOURCE_DATE_EPOCH="$(git -C "$root" log -1 --format=%ct 2>/dev/null || true)"
    if [[ -z "$SOURCE_DATE_EPOCH" ]]; then
        SOURCE_DATE_EPOCH="$(dpkg-parsechangelog -l "$root/packaging/changelog" -STimestamp)"
    fi
fi
export SOURCE_DATE_EPOCH

out="${1:-$root/build/package}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"
rm -f "$out"/quon-lumora_*.deb
cpack --config "$build/CPackConfig.cmake" -B "$out" >/dev/null
rm -rf "$out/_CPack_Packages"
deb=$(ls "$out"/quon-lumora_*.deb)
if [[ "${LINTIAN:-1}" != 0 ]] && command -v lintian >/dev/null; then
    lintian --fail-on error,warning "$deb" >&2 || { echo "package.sh: lintian found errors or warnings in $deb" >&2; exit 1; }
fi
echo "$deb"
