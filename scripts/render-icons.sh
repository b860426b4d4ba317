#!/usr/bin/env bash
# Regenerate the PNG icons from the SVG sources so the rendered files stay
# reproducible. Run from the repository root. Needs rsvg-convert (librsvg2-bin).
set -euo pipefail

if [[ ! -f native/icons/logo.svg ]]; then
  echo "render-icons: run this from the repository root" >&2
  exit 1
fi
command -v rsvg-convert >/dev/null 2>&1 || {
  echo "render-icons: rsvg-convert not found (apt-get install librsvg2-bin)" >&2
  exit 1
}

mkdir -p src/assets

# Wide logo at its native 428x364 size; logo.png is an exact copy of it.
rsvg-convert -w 428 -h 364 -o src/assets/icon.png native/icons/logo.svg
cp src/assets/icon.png src/assets/logo.png

# Square application icon.
rsvg-convert -w 256 -h 256 -o native/icons/icon.png native/icons/logo-square.svg

# The tray/small icon uses a simplified drawing so it stays legible at 32 px.
rsvg-convert -w 32 -h 32 -o native/icons/small-icon.png native/icons/logo-small.svg

echo "render-icons: wrote src/assets/icon.png src/assets/logo.png native/icons/icon.png native/icons/small-icon.png"
