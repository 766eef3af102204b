#!/bin/sh
# Runs one scenario in private network, mount and PID namespaces with its own X
# display and session bus, so the ports 8787-8807, the bus names and the
# process list are its own:
#   run-isolated.sh <scenario file> <scenario> <shell> <source dir> <artefact dir> [more...]
set -eu
script=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
shift
# Sanitizer reports are named by PID, and PIDs repeat in every namespace: each run names its own.
for v in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS; do
  eval "val=\${$v-}"
  [ -z "$val" ] || export "$v=$(printf '%s' "$val" | sed "s|log_path=\([^:]*\)|log_path=\1.ns$$|")"
done
exec unshare -m -n -p -f --mount-proc -- /bin/sh -c '
  ip link set lo up
  # Not exec: the first process of a PID namespace does not get signals it
  # has no handler for, which breaks the start-up handshake of xvfb-run.
  xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- /usr/bin/python3 "$0" "$@"
' "$script" "$@"
