#!/usr/bin/env bash
# Draws the program's icon (an amber "P." on the brand background #19110E) and writes the bundle
# icons into icons/: 32x32.png, 128x128.png, 128x128@2x.png, icon.icns and icon.ico (16, 32 and
# 48 px as 32-bit BMP entries, 256 px as a PNG entry). Needs ImageMagick and icnsutils.
set -euo pipefail
cd "$(dirname "$0")/.."
out=icons
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Stripped PNGs without time chunks, so the same drawing gives the same bytes.
png() { convert "$1" -strip -define png:exclude-chunks=date,time "PNG32:$2"; }

convert -size 1024x1024 xc:none \
  -fill '#19110E' -draw "roundrectangle 0,0 1023,1023 200,200" \
  -fill none -stroke '#F2A65A' -strokewidth 120 \
  -draw "stroke-linecap round stroke-linejoin round path 'M 380,800 L 380,240 L 560,240 A 180,180 0 0 1 560,600 L 380,600'" \
  -fill '#F2A65A' -stroke none -draw "circle 700,790 700,730" \
  "PNG32:$work/master.png"

for size in 16 32 48 128 256 512; do
  convert "$work/master.png" -filter Lanczos -resize "${size}x${size}" "PNG32:$work/r$size.png"
  png "$work/r$size.png" "$work/$size.png"
done

mkdir -p "$out"
cp "$work/32.png" "$out/32x32.png"
cp "$work/128.png" "$out/128x128.png"
cp "$work/256.png" "$out/128x128@2x.png"
png2icns "$out/icon.icns" "$work/16.png" "$work/32.png" "$work/48.png" "$work/128.png" \
  "$work/256.png" "$work/512.png" >/dev/null
# ImageMagick stores entries below 256 px as BMP (32-bit with the AND mask) and 256 px as PNG.
convert "$work/16.png" "$work/32.png" "$work/48.png" "$work/256.png" "$out/icon.ico"
echo "make-icons: wrote $out/32x32.png $out/128x128.png $out/128x128@2x.png $out/icon.icns $out/icon.ico"
