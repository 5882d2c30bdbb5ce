#!/usr/bin/env bash
# Checks that every tracked C++ file is formatted as .clang-format says,
# with Debian 12's clang-format (14): another version formats some lines
# differently. Fails naming the lines that differ; `clang-format -i FILE`
# formats a file.
set -euo pipefail
cd "$(dirname "$0")/.."

format=clang-format
if command -v clang-format-14 >/dev/null; then format=clang-format-14; fi
version="$("$format" --version)"
if [[ $version != *"version 14."* ]]; then
    echo "check-format.sh: $version is not clang-format 14, which the tree's format is checked with" >&2
    exit 1
fi
git ls-files -z '*.cpp' '*.hpp' | xargs -0 "$format" --dry-run --Werror
