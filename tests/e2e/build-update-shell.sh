#!/bin/sh
# Builds a second configuration of the shell for the update scenario: the
# same sources, with the release manifest on the loopback feed's fixed
# address and a signing key made here (kept across runs, so a later run only
# rebuilds what changed).
#   build-update-shell.sh <source dir> <work dir> <portal dist> <generator> <build type> <c compiler> <c++ compiler>
set -eu
src=$1 work=$2 dist=$3 generator=$4 build_type=$5 cc=$6 cxx=$7
endpoint="https://127.0.0.1:18443/downloads/corvane/desktop/latest.json"
keys="$work/keys"
build="$work/build"

mkdir -p "$keys" "$work/no-portal"
if [ ! -s "$keys/release.key" ] || [ ! -s "$keys/release.pub" ]; then
  rm -f "$keys/release.key" "$keys/release.pub"
  minisign -G -W -p "$keys/release.pub" -s "$keys/release.key" >/dev/null
fi
pubkey=$(base64 -w0 "$keys/release.pub")

# The web interface comes from the main build's portal output: an empty
# portal folder keeps this build from running npm in the shared source tree.
cmake -S "$src" -B "$build" -G "$generator" \
  -DCMAKE_BUILD_TYPE="$build_type" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCV_BUILD_TESTS=OFF -DCV_BUILD_BENCH=OFF -DCV_PORTAL_DIR="$work/no-portal" \
  -DCV_UPDATE_ENDPOINT="$endpoint" -DCV_UPDATE_PUBKEY="$pubkey" >"$work/configure.log"

pages="$build/web/empty-dist"
if [ ! -d "$pages" ]; then
  echo "the update build has no folder $pages for its web interface" >&2
  exit 1
fi
if [ ! -f "$dist/index.html" ] || [ ! -f "$dist/bubble.html" ]; then
  echo "the main build's portal output $dist is incomplete" >&2
  exit 1
fi
if ! diff -r -q "$dist" "$pages" >/dev/null 2>&1; then
  find "$pages" -mindepth 1 -delete
  cp -R "$dist/." "$pages/"
  # The embedding step depends on no file of the folder: drop its output so it runs again.
  rm -f "$build/web/generated/embedded_files.cpp"
fi

cmake --build "$build" --target corvane-desktop
