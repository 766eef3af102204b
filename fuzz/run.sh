#!/usr/bin/env bash
# Fuzzes every target of a CV_FUZZ build for a fixed time over its committed corpus, several at once,
# then runs the differential comparisons. Prints each target's executions; fails on any crash,
# hang, sanitizer report or mismatch, naming the reproducer.
#   fuzz/run.sh BUILD_DIR [SECONDS]
# Sanitizer options of the caller are dropped: libFuzzer reports every finding itself.
set -uo pipefail
unset ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS
build=$(cd "$1" && pwd)
seconds=${2:-30}
src=$(cd "$(dirname "$0")" && pwd)
out="$build/fuzz-run"
rm -rf "$out"
mkdir -p "$out"

# CV_FUZZ_TARGETS (names separated by blanks) narrows the run, e.g. to one target under repair.
targets=()
if [ -n "${CV_FUZZ_TARGETS:-}" ]; then
  read -r -a targets <<<"$CV_FUZZ_TARGETS"
else
  for dir in "$src"/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

one() {
  local t=$1 bin="$build/fuzz/$1"
  mkdir -p "$out/$t/new" "$out/$t/artifacts"
  # The first folder takes the inputs found now; the committed corpus is only read.
  "$bin" -max_total_time="$seconds" -timeout=2 -rss_limit_mb=2560 -print_final_stats=1 \
    -artifact_prefix="$out/$t/artifacts/" "$out/$t/new" "$src/corpus/$t" >"$out/$t/log" 2>&1
  echo $? >"$out/$t/rc"
}
export -f one
export build src out seconds

printf '%s\n' "${targets[@]}" | xargs -P "$(nproc)" -I{} bash -c 'one {}'

failed=0
for t in "${targets[@]}"; do
  rc=$(cat "$out/$t/rc" 2>/dev/null || echo 1)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$t/log" | tail -1)
  found=$(find "$out/$t/artifacts" -type f | head -1)
  if [ "$rc" = 0 ] && [ -z "$found" ]; then
    printf 'fuzz %-20s %12s executions in %ss, no finding\n' "$t" "${runs:-?}" "$seconds"
  else
    failed=1
    printf 'fuzz %-20s %12s executions in %ss, FAILED (exit %s), reproducer: %s\n' \
      "$t" "${runs:-?}" "$seconds" "$rc" "${found:-none}"
    grep -m1 -E 'MISMATCH|ERROR: (Address|Leak|libFuzzer|UndefinedBehavior)|runtime error|Sanitizer' "$out/$t/log" | sed 's/^/    /'
    echo "    log: $out/$t/log"
  fi
done

if ! /usr/bin/python3 "$src/differential.py" --build "$build" --corpus "$src/corpus" --found "$out"; then
  failed=1
fi
exit $failed
