#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a while, starting from its
# seed corpus. New inputs go to a scratch corpus; crashes are left as
# crash-* files in the build folder and make the script fail.
# Usage: scripts/fuzz.sh [build-dir] [seconds]
#   FUZZ_RUNS=N      run each target for N executions instead of for `seconds`
#   FUZZ_TARGETS=".." only these targets (names without _fuzz, space separated)
# Each target runs in one process, under tight memory limits: a single
# allocation over 256 MiB, or 512 MiB resident, counts as a finding.
set -euo pipefail
build=$(cd "${1:-build-fuzz}" && pwd)
seconds=${2:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
if [[ -n "${FUZZ_RUNS:-}" ]]; then
  budget=(-runs="$FUZZ_RUNS")
  what="$FUZZ_RUNS runs"
else
  budget=(-max_total_time="$seconds")
  what="${seconds}s"
fi
status=0
for target in "$build"/fuzz/*_fuzz; do
  [[ -x "$target" ]] || continue
  name=$(basename "$target" _fuzz)
  if [[ -n "${FUZZ_TARGETS:-}" && " $FUZZ_TARGETS " != *" $name "* ]]; then continue; fi
  scratch="$build/fuzz-corpus/$name"
  mkdir -p "$scratch"
  echo "== fuzzing $name for $what"
  if ! ("$target" "${budget[@]}" -max_len=65536 -rss_limit_mb=512 -malloc_limit_mb=256 \
          -artifact_prefix="$build/crash-$name-" "$scratch" "$root/fuzz/corpus/$name" > "$build/fuzz-$name.log" 2>&1); then
    tail -n 20 "$build/fuzz-$name.log"
    status=1
  else
    grep -E '^(Done|#[0-9]+ *DONE)' "$build/fuzz-$name.log" | tail -n 1
  fi
done
exit $status
