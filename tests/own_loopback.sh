#!/bin/sh
# Runs a command in a network namespace of its own with a loopback of its
# own: tests that need the fixed candidate ports can then run beside each
# other. Needs the right to make one (root); the tests ask once whether
# they have it ("own_loopback.sh true") and otherwise run such tests one at
# a time.
exec unshare --net sh -c 'ip link set lo up && exec "$@"' own-loopback "$@"
