#!/bin/sh
# Like run-isolated.sh, for a scenario file other than scenarios.py:
#   run-isolated-script.sh <scenario file> <scenario> <shell> <source dir> <artefact dir> [more...]
# The scenario gets private network, mount and PID namespaces, its own X
# display and its own session bus.
set -eu
script=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
shift
exec unshare -m -n -p -f --mount-proc -- /bin/sh -c '
  ip link set lo up
  # Not exec: the first process of a PID namespace does not get signals it
  # has no handler for, which breaks the start-up handshake of xvfb-run.
  xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- /usr/bin/python3 "$0" "$@"
' "$script" "$@"
