#!/usr/bin/env bash
# Writes the conformance fixtures with the C++ toolkit, then runs the
# JavaScript reader's tests against them under Node's test runner.
# Usage: run_conformance.sh KDR SAMPLE_WORLD FIXTURE_PROGRAM OUT_DIR [MISTAKE_PROGRAM]
# MISTAKE_PROGRAM writes the archives of the table of mistakes every front
# end answers alike (test/mistakes.test.js); without it those tests skip.
# Exits 77 (skipped) when node is not installed.
set -euo pipefail
kdr=$(realpath "$1") sample_world=$(realpath "$2") fixture_program=$(realpath "$3") out=$(realpath -m "$4")
mistake_program=${5:+$(realpath "$5")}
here=$(cd "$(dirname "$0")/.." && pwd)

if ! command -v node >/dev/null; then
  echo "js_reader: node is not installed, so the JavaScript reader's tests are skipped (scripts/install-deps.sh installs it)"
  exit 77
fi
if [[ ! -d "$here/node_modules" ]]; then
  echo "js_reader: $here/node_modules is missing: scripts/install-deps.sh installs it with npm ci" >&2
  exit 1
fi

rm -rf "$out"
mkdir -p "$out/world" "$out/fixtures"
"$sample_world" "$out/world" >/dev/null
"$kdr" convert -q --portal "$out/world/client_portal.dat" --cell "$out/world/client_cell_1.dat" --mode full \
  --integrity -o "$out/fixtures/world-full.kdr"
"$kdr" convert -q --portal "$out/world/client_portal.dat" --cell "$out/world/client_cell_1.dat" --mode micro \
  -o "$out/fixtures/world-micro.kdr"
# A patch between two releases: a listing shows its delta's kind as
# "patch-delta", and a kind filter never keeps it.
"$sample_world" "$out/world-next" --scale 2 >/dev/null
"$kdr" convert -q --portal "$out/world-next/client_portal.dat" --cell "$out/world-next/client_cell_1.dat" --mode full \
  --integrity -o "$out/world-next.kdr"
status=0
"$kdr" diff -q --stat "$out/fixtures/world-full.kdr" "$out/world-next.kdr" --patch-out "$out/fixtures/world-patch.kdr" \
  >/dev/null || status=$?
if [[ $status -ne 1 ]]; then
  echo "js_reader: kdr diff could not write the patch fixture (exit $status)" >&2
  exit 1
fi
"$fixture_program" "$out/fixtures" world-full.kdr world-micro.kdr world-patch.kdr
mistakes=()
if [[ -n "$mistake_program" ]]; then
  mkdir -p "$out/mistakes"
  "$mistake_program" "$out/mistakes" >/dev/null
  mistakes=(KDR_MISTAKE_FIXTURES="$out/mistakes")
fi

cd "$here"
env "${mistakes[@]}" KDR_JS_FIXTURES="$out/fixtures" KDR_JS_SCRATCH="$out/scratch" node --test test/
