#!/bin/sh
# Renders logo.svg into the window/tray icon, the desktop icons, the bundle icons and the page's logo.
# Needs rsvg-convert (librsvg2-bin) and python3. Run from anywhere; writes next to
# this script and into ../../src/logo.png.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
svg="$here/logo.svg"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

render() { # size output
  rsvg-convert --width "$1" --height "$1" --keep-aspect-ratio "$svg" --output "$2"
}

render 32 "$here/32x32.png"
render 48 "$here/48x48.png"
render 64 "$here/64x64.png"
render 128 "$here/128x128.png"
render 256 "$here/128x128@2x.png"
render 240 "$here/../../src/logo.png"

for size in 16 32 64 128 256 512 1024; do
  render "$size" "$tmp/$size.png"
done
python3 "$here/make-icns.py" "$here/icon.icns" \
  icp4="$tmp/16.png" icp5="$tmp/32.png" ic11="$tmp/32.png" ic12="$tmp/64.png" \
  ic07="$tmp/128.png" ic13="$tmp/256.png" ic08="$tmp/256.png" \
  ic14="$tmp/512.png" ic09="$tmp/512.png" ic10="$tmp/1024.png"
