#!/usr/bin/env bash
# Starts the freshly built program on the current display.
set -euo pipefail
build_dir=${1:-build}
if [ -z "${DISPLAY:-}" ]; then
  echo "No X display: set DISPLAY (Lumivora runs on an X11 desktop)." >&2
  exit 1
fi
exec "$build_dir/native/lumivora"
