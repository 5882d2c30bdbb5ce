#!/usr/bin/env bash
# Runs clang-tidy over every .cpp of src/ (or the files named) with the
# checks .clang-tidy turns on, and fails naming each finding, in the files
# of src/ and in the headers of src/ they include. The compile commands are
# the release preset's (build/release/compile_commands.json; configured
# here when absent).
#
#   scripts/check-tidy.sh [-j JOBS] [FILE...]
#
# JOBS (default: the number of cores) units are analysed at once. A whole
# run takes some six minutes on two cores; a file named alone, tens of
# seconds.
#
# clang-tidy 16 (Debian 12's package clang-tidy-16), not the default
# clang-tidy 14: clang 14 cannot compile libstdc++ 12's <expected>, which
# every file includes through base/result.hpp (it lacks conditionally
# trivial special members), so it would analyse nothing. Clang 16 has them
# but still announces the concepts of C++20 as incomplete, which hides
# <expected>: the commands say they are complete. Clang 16 also names
# C++23 only "c++2b". Installs nothing.
#
# The files are analysed as the release tree compiles them: each library as
# one unit, the few files with options of their own alone. Clang-tidy's
# matchers walk every declaration of a unit, the outside headers' (JSON,
# fmt, Beast) most of them, so a file analysed alone takes about as long as
# its whole library. FILEs named are analysed alone, with their library's
# command.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

usage() { sed -n '8,12p' "$0" | sed 's/^# \{0,1\}//' >&2; }
jobs=$(nproc)
while getopts 'j:h' option; do
    case $option in
        j) jobs=$OPTARG ;;
        h) usage; exit 0 ;;
        *) usage; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
if [[ ! $jobs =~ ^[1-9][0-9]*$ ]]; then
    echo "check-tidy.sh: -j takes a number of files at once, not \"$jobs\"" >&2
    exit 2
fi

tidy=clang-tidy-16
if ! command -v "$tidy" >/dev/null; then
    echo "check-tidy.sh: $tidy is missing; install Debian 12's package clang-tidy-16" \
        "(apt-get install clang-tidy-16). The default clang-tidy (14) cannot read libstdc++ 12's <expected>." >&2
    exit 2
fi
if ! command -v python3 >/dev/null; then
    echo "check-tidy.sh: python3 is missing; it reads the compile commands" >&2
    exit 2
fi

database=build/release/compile_commands.json
if [[ ! -f $database ]]; then cmake --preset release >&2; fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The commands to analyse, one a line in $work/units: the release tree's
# own (a library's unit, or a file compiled alone), or one a named file.
python3 - "$root" "$database" "$work" "$@" <<'EOF'
import json, os, re, shlex, subprocess, sys

root, database, work, *named = sys.argv[1:]
included = re.compile(r'#include "([^"]+)"')
units, commands, generated = [], {}, set()
for entry in json.load(open(database)):
    unit = entry["file"]
    sources = [m.group(1) for m in map(included.match, open(unit)) if m] if "/Unity/" in unit else [unit]
    sources = [os.path.realpath(s) for s in sources]
    generated.update(s for s in sources if not os.path.exists(s))
    if not any(s.startswith(root + "/src/") for s in sources):
        continue
    args, skip = [], False
    for word in shlex.split(entry["command"]):
        if skip:
            skip = False
        elif word == "-o":
            skip = True
        elif word not in ("-c", unit):
            args.append("-std=c++2b" if word == "-std=c++23" else word)
    args += ["-Wno-unknown-warning-option", "-Wno-builtin-macro-redefined",
             "-U__cpp_concepts", "-D__cpp_concepts=202002L"]
    # A program's entry is compiled for several programs: its first
    # command is taken.
    if any(s in commands for s in sources):
        continue
    units.append({"directory": entry["directory"], "file": unit, "arguments": args + ["-c", unit]})
    for source in sources:
        commands[source] = {"directory": entry["directory"], "file": source, "arguments": args + ["-c", source]}

tracked = subprocess.run(["git", "ls-files", "src/*.cpp"], capture_output=True, text=True, check=True).stdout.split()
wanted = named or tracked
missing = [f for f in wanted if os.path.realpath(os.path.join(root, f)) not in commands]
if missing:
    sys.exit("check-tidy.sh: no compile command in " + database + " for " + ", ".join(missing) +
             " (configure again: cmake --preset release)")
if named:
    units = [commands[os.path.realpath(os.path.join(root, f))] for f in named]
json.dump(units, open(os.path.join(work, "compile_commands.json"), "w"))
open(os.path.join(work, "count"), "w").write(str(len(wanted)))
with open(os.path.join(work, "generated"), "w") as out:
    out.writelines(os.path.relpath(g, os.path.join(root, "build/release")) + "\n" for g in sorted(generated))
with open(os.path.join(work, "units"), "w") as out:
    out.writelines(u["file"] + "\n" for u in units)
EOF

# The sources the build writes (the embedded page, the window's icon) that
# a unit includes are made first, when the tree has not built them yet.
mapfile -t generated <"$work/generated"
if ((${#generated[@]} > 0)); then
    cmake --build --preset release -j "$jobs" --target "${generated[@]}" >&2
fi

# Findings in our own headers count, as the build's include roots (links
# into src/) or as src/ itself name them.
escaped=$(printf '%s' "$root" | sed 's/[][\.*^$+?(){}|]/\\&/g')
header_filter="^$escaped/(src|build/release/layers)/"

mkdir "$work/out"
xargs -d '\n' -r -P "$jobs" -n 1 bash -c '
    out="$1/out/$(printf "%s" "$4" | tr / %)"
    status=0
    "$2" -p "$1" --quiet --header-filter="$3" "$4" >"$out" 2>&1 || status=$?
    echo "$status" >"$out.status"' check-tidy "$work" "$tidy" "$header_filter" <"$work/units" || true

# Each finding once (a header's come from every file that includes it),
# under the path of src/ it lies in, with the lines clang-tidy gives it.
python3 - "$root" "$work/out" "$(cat "$work/count")" <<'EOF'
import os, re, sys

root, out, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
located = re.compile(r"^(/[^:]+):(\d+):(\d+): (warning|error|note): (.*)$")
summary = re.compile(r"^\d+ (warning|error)s? generated\.$")


def relative(match):
    path = os.path.realpath(match.group(1))
    if path.startswith(root + "/"):
        path = os.path.relpath(path, root)
    return "{}:{}:{}: {}: {}".format(path, *match.groups()[1:])


seen, shown, failed = set(), [], []
for name in sorted(n for n in os.listdir(out) if not n.endswith(".status")):
    status = int(open(os.path.join(out, name + ".status")).read())
    lines = open(os.path.join(out, name), errors="replace").read().splitlines()
    blocks = []
    for line in lines:
        m = located.match(line)
        if m and m.group(4) != "note" and re.search(r"\[[\w.,-]+\]$", m.group(5)):
            blocks.append([relative(m)])
        elif blocks and not summary.match(line):
            blocks[-1].append(relative(m) if m else line)
    # A unit of the release tree is a file of the build that includes the
    # library's files (and, for the shell's, the sources the build writes):
    # its warnings (a .cpp included) are not of src/; an error anywhere is.
    blocks = [b for b in blocks if b[0].startswith("src/") or ": error: " in b[0]]
    for block in blocks:
        if block[0] not in seen:
            seen.add(block[0])
            shown.append(block)
    if status != 0 and not blocks:
        failed.append((name.replace("%", "/"), lines))

for block in shown:
    print("\n".join(block))
for name, lines in failed:
    print("\n".join(lines))
    print("check-tidy.sh: clang-tidy failed on {} without a finding".format(name))
if shown or failed:
    print("check-tidy.sh: {} finding(s) in the {} file(s) analysed".format(len(shown), count), file=sys.stderr)
    sys.exit(1)
print("check-tidy.sh: {} file(s) analysed, no findings".format(count), file=sys.stderr)
EOF
