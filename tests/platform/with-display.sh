#!/bin/sh
# Runs the command with an X display and a session bus, starting what is missing.
if [ -z "$DISPLAY" ]; then
  exec xvfb-run -a "$0" "$@"
fi
if [ -z "$DBUS_SESSION_BUS_ADDRESS" ]; then
  exec dbus-run-session -- "$@"
fi
exec "$@"
