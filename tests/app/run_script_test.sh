#!/bin/sh
# scripts/run without a desktop session stops at once with its message, before it installs or
# builds anything: the package and build tools here only note that they were called.
#   run_script_test.sh <source dir>
set -u
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for tool in apt-get dpkg-query sudo cmake ninja npm node; do
  printf '#!/bin/sh\necho "%s $*" >> "%s/called"\n' "$tool" "$work" > "$work/$tool"
  chmod +x "$work/$tool"
done
out=$(env -i PATH="$work:/usr/bin:/bin" HOME="$work" bash "$src/scripts/run" 2>&1)
rc=$?
fail=0
[ "$rc" -eq 1 ] || { echo "FAIL exit status $rc, want 1"; fail=1; }
case "$out" in
  *"scripts/run: no desktop session (neither DISPLAY nor WAYLAND_DISPLAY is set)"*) ;;
  *) echo "FAIL the message is missing: $out"; fail=1 ;;
esac
if [ -e "$work/called" ]; then
  echo "FAIL tools ran before the session check:"
  cat "$work/called"
  fail=1
fi
[ "$fail" -eq 0 ] && echo "PASS"
exit "$fail"
