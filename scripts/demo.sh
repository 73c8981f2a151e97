#!/usr/bin/env bash
# The main job on the bundled sample world: generate its container files,
# convert them in the three modes, show each archive and the motion
# kinematics asset, cut the boot shard, export the spells, verify, extract
# (with the textures as pictures) and convert the extracted folder back, and
# last write one picture of each texture format as PNG and name the files.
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

step "kdr extract world-full.kdr extracted/ --images, then kdr convert --from-extract extracted/ (the same bytes)"
"$kdr" extract "$out/world-full.kdr" "$out/extracted" --images
"$kdr" convert --from-extract "$out/extracted" -o "$out/world-again.kdr"
cmp "$out/world-full.kdr" "$out/world-again.kdr" && echo "world-again.kdr is world-full.kdr byte for byte"

step "kdr diff world-full.kdr world-pruned.kdr --stat"
"$kdr" diff "$out/world-full.kdr" "$out/world-pruned.kdr" --stat || [[ $? -eq 1 ]]

step "kdr show world-full.kdr vuz/portal ID --png: one texture of each pixel format as a picture"
pictures="$out/pictures"
mkdir -p "$pictures"
written=()
# The sample world's picture textures, 0x06F00001 onwards, and a surface
# texture (0x05F00001) that shows its first texture.
for entry in 06F00001:r8g8b8-gradient 06F00002:a8r8g8b8-disc 06F00003:x8r8g8b8-checkerboard \
             06F00004:r5g6b5-gradient 06F00005:x1r5g5b5-stripes 06F00006:a1r5g5b5-diamond \
             06F00007:a4r4g4b4-ring 06F00008:a8-disc 06F00009:l8-checkerboard 06F0000A:dxt1-checkerboard \
             06F0000B:dxt1-diamond 06F0000C:dxt3-ring 06F0000D:dxt5-disc 06F0000E:dxt5-gradient \
             05F00001:surface-texture; do
  id=${entry%%:*}
  file="$pictures/$id-${entry#*:}.png"
  "$kdr" show "$out/world-full.kdr" vuz/portal "0x$id" --png "$file" >/dev/null
  written+=("$file")
done
echo "pictures to open:"
printf '  %s\n' "${written[@]}"
