#!/usr/bin/env python3
"""Turns the traces of tools/startup-order.sh into cmake/startup_functions.txt.

  startup_order.py TRACED_PROGRAM BUILD_DIR TRACE... [@OTHER_PROGRAM TRACE...]... > cmake/startup_functions.txt

TRACED_PROGRAM is the instrumented program whose offsets the traces hold
(an @PROGRAM argument names the one of the traces after it), in the order
given: a name already written stays where it first came;
BUILD_DIR a tree built with function sections, whose objects give the
section names the link matches. A traced function gives every section of
its name: all names at its address (a constructor's complete and base
forms share one), without the copies the compiler makes of it (".constprop.0"
and the like, which the link script takes by their base name).
"""
import glob
import re
import subprocess
import sys

CLONE = re.compile(r"\.(constprop|isra|part|cold|lto_priv|localalias)(\.\d+)?.*$")
# The constructor and destructor forms (C1/C2..., D0/D1/D2...) name one function.
STRUCTOR = re.compile(r"(C[1245]|D[01245])(?=[EI])")


def key(name):
    return STRUCTOR.sub("X", CLONE.sub("", name))


def names_by_address(program):
    names_at = {}
    nm = subprocess.run(["nm", "--defined-only", program], capture_output=True, text=True, check=True)
    for line in nm.stdout.splitlines():
        fields = line.split()
        if len(fields) == 3 and fields[1] in "tTwW":
            names_at.setdefault(int(fields[0], 16), []).append(fields[2])
    return names_at


def main():
    program, build = sys.argv[1], sys.argv[2]
    names_at = names_by_address(program)

    sections = {}
    objects = [o for o in glob.glob(f"{build}/CMakeFiles/**/*.o", recursive=True)
               if "/quon_lumora_" in o or "/quon-lumora.dir/" in o]
    for obj in objects:
        readelf = subprocess.run(["readelf", "-SW", obj], capture_output=True, text=True, check=True)
        for match in re.finditer(r"\] \.text\.(\S+)", readelf.stdout):
            name = match.group(1)
            if name.startswith(("unlikely.", "startup.", "hot.", "exit.")):
                continue
            base = CLONE.sub("", name)
            sections.setdefault(key(base), set()).add(base)

    print("# The shell's functions that run from the window's start to the set-up")
    print("# screen, in the order they first run: mangled names, one a line (see")
    print("# cmake/startup_order.cmake; tools/startup-order.sh makes this file).")
    written = set()
    for trace in sys.argv[3:]:
        if trace.startswith("@"):
            names_at = names_by_address(trace[1:])
            continue
        with open(trace) as lines:
            for line in lines:
                for name in names_at.get(int(line, 16), []):
                    for base in sorted(sections.get(key(name), ())):
                        if base not in written and base != "main":
                            written.add(base)
                            print(base)


if __name__ == "__main__":
    main()
