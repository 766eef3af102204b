#!/bin/sh
# Runs one scenario in private network and mount namespaces with its own X
# display and session bus: ports 8787-8807, the bus names and the process
# list are its own.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
exec unshare -m -n -p -f --mount-proc -- /bin/sh -c '
  ip link set lo up
  # Not exec: the first process of a PID namespace does not get signals it
  # has no handler for, which breaks the start-up handshake of xvfb-run.
  xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- /usr/bin/python3 "$0" "$@"
' "$here/scenarios.py" "$@"
