#!/usr/bin/env bash
# Runs every benchmark program of a build folder (executables named *_bench),
# one after another, then bench/startup_bench.py. Exits non-zero when any of
# them fails or none is found.
# Usage: scripts/bench.sh <build-dir> [benchmark flags...]
set -uo pipefail

if [[ $# -lt 1 || ! -d "$1" ]]; then
  echo "usage: $0 <build-dir> [benchmark flags...]" >&2
  exit 2
fi
build_dir=$1
shift

mapfile -t programs < <(find "$build_dir" -maxdepth 1 -type f -name '*_bench' -perm -u+x | sort)
if [[ ${#programs[@]} -eq 0 ]]; then
  echo "bench: no *_bench programs in $build_dir (configure with -DKDR_BENCH=ON)" >&2
  exit 1
fi

failed=()
for program in "${programs[@]}"; do
  echo "==> $(basename "$program")"
  if ! "$program" "$@"; then
    failed+=("$(basename "$program")")
  fi
  echo
done

# Whole short kdr processes beside unzip and a zstd-only program: not a
# benchmark program of its own, as it times separate processes.
echo "==> startup_bench"
if ! python3 "$(dirname "$0")/../bench/startup_bench.py" "$build_dir"; then
  failed+=(startup_bench)
fi
echo

# One entry among 2,000 to 1,000,000, by every reader: whole processes and
# request counts again, beside unzip and SQLite.
echo "==> scale_bench"
if ! python3 "$(dirname "$0")/../bench/scale_bench.py" "$build_dir"; then
  failed+=(scale_bench)
fi
echo

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "bench: failed: ${failed[*]}" >&2
  exit 1
fi
echo "bench: ${#programs[@]} program(s) ran"
