#!/usr/bin/env bash
# The main job on the bundled sample world: generate its container files,
# convert them in the three modes, show each archive and the motion
# kinematics asset, cut the boot shard, export the spells, verify, extract
# and convert the extracted folder back.
# Usage: scripts/demo.sh [build-dir]
set -euo pipefail
build=${1:-build}
kdr="$build/kdr"
out="$build/demo"
world="$out/world"

step() { printf '\n== %s\n' "$*"; }

rm -rf "$out"
mkdir -p "$out"

step "sample_world $world"
"$build/sample_world" "$world"

for mode in full pruned micro; do
  step "kdr convert client_portal.dat client_cell_1.dat --mode $mode --integrity"
  "$kdr" convert --portal "$world/client_portal.dat" --cell "$world/client_cell_1.dat" --mode "$mode" --integrity \
    -o "$out/world-$mode.kdr"
done

for mode in full pruned micro; do
  step "kdr info world-$mode.kdr"
  "$kdr" info "$out/world-$mode.kdr"
done

step "kdr show world-full.kdr kelvadorin/core 0x4D4F544B (the motion kinematics asset)"
"$kdr" show "$out/world-full.kdr" kelvadorin/core 0x4D4F544B

step "kdr shard world-full.kdr -o boot.kdr (spawn 0xA9B4)"
"$kdr" shard "$out/world-full.kdr" -o "$out/boot.kdr" --keys-out "$out/boot-keys.txt"
"$kdr" info "$out/boot.kdr"

step "kdr spells world-full.kdr -o spells.json --preset minimal"
"$kdr" spells "$out/world-full.kdr" -o "$out/spells.json" --preset minimal
head -n 20 "$out/spells.json"

step "kdr verify world-full.kdr (every payload against the integrity manifest)"
"$kdr" verify "$out/world-full.kdr"
"$kdr" verify "$out/boot.kdr"

step "kdr extract world-full.kdr extracted/, then kdr convert --from-extract extracted/ (the same bytes)"
"$kdr" extract "$out/world-full.kdr" "$out/extracted"
"$kdr" convert --from-extract "$out/extracted" -o "$out/world-again.kdr"
cmp "$out/world-full.kdr" "$out/world-again.kdr" && echo "world-again.kdr is world-full.kdr byte for byte"

step "kdr diff world-full.kdr world-pruned.kdr --stat"
"$kdr" diff "$out/world-full.kdr" "$out/world-pruned.kdr" --stat || [[ $? -eq 1 ]]
