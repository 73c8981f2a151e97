#!/usr/bin/env bash
# Runs every sh block of README's "## The `kdr` command" section, as written,
# in a fresh folder holding the sample world as world/; fails on the first
# command that does.
# Usage: scripts/readme_examples.sh KDR SAMPLE_WORLD README
set -euo pipefail
kdr=$(realpath "$1")
sample_world=$(realpath "$2")
readme=$(realpath "$3")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
ln -s "$kdr" "$work/bin/kdr"

awk '
  /^## / { in_section = ($0 == "## The `kdr` command") }
  in_section && /^```sh$/ { in_block = 1; next }
  in_block && /^```$/ { in_block = 0; next }
  in_block { print }
' "$readme" > "$work/examples.sh"
if [[ ! -s "$work/examples.sh" ]]; then
  echo "no sh examples found in the kdr section of $readme" >&2
  exit 1
fi

cd "$work"
"$sample_world" world >/dev/null
PATH="$work/bin:$PATH" bash -euo pipefail -x examples.sh
