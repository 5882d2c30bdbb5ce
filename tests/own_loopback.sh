#!/bin/sh
# Runs a command in a network namespace of its own with a loopback of its
# own: tests that need the fixed candidate ports can then run beside each
# other. Needs the right to make one (root); the tests ask once whether
# they have it ("own_loopback.sh true") and otherwise run such tests one at
# a time.
#
# The X servers started in it get a socket folder of their own as well. An
# X server asked for a free display number (-displayfd) takes the first
# whose abstract socket it can bind, and abstract sockets belong to the
# network namespace: every namespaced test's server would take :0 and bind
# /tmp/.X11-unix/X0 over the others', and one that ends removes the file of
# another still running. That server makes its socket anew when its last
# client leaves (a reset), and from then on Xvfb leaves the next client
# unanswered (its connection gets the old socket's descriptor number, which
# Xvfb counts as watched already): the next window waits in XOpenDisplay.
mkdir -p /tmp/.X11-unix || exit 1
exec unshare --net --mount sh -c \
    'ip link set lo up && mount -t tmpfs -o mode=1777 own-x-sockets /tmp/.X11-unix && exec "$@"' own-loopback "$@"
