#!/usr/bin/env bash
# Runs a command on an X server of its own (Xvfb, 1280x1024, 24 bits) and
# ends the server with it. Xvfb takes the first free display number itself
# (-displayfd), so GUI tests started side by side never share or miss one:
# xvfb-run -a guesses a number first and starts the server after, and two
# tests that guess at once leave one of them without a display.
set -uo pipefail

folder=$(mktemp -d "${TMPDIR:-/tmp}/own-display.XXXXXX") || exit 1
mkfifo "$folder/number"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$folder/number" 2>"$folder/log" &
server=$!
finish() {
    kill "$server" 2>/dev/null
    wait "$server" 2>/dev/null
    rm -rf "$folder"
}
trap finish EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

# The server writes its number once it accepts clients; an end of file
# instead means it did not start.
if ! read -r number <"$folder/number" || [[ -z $number ]]; then
    echo "own_display.sh: Xvfb did not start:" >&2
    cat "$folder/log" >&2
    exit 1
fi
DISPLAY=":$number" "$@"
