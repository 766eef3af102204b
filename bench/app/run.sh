#!/bin/sh
# Runs the benchmarks in private namespaces with their own display and bus,
# like the end-to-end scenarios.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
exec unshare -m -n -p -f --mount-proc -- /bin/sh -c '
  ip link set lo up
  xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- /usr/bin/python3 "$0" "$@"
' "$here/bench.py" "$@"
