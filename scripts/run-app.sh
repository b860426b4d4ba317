#!/usr/bin/env bash
# Starts the freshly built program on the current display, with
# lumivora-server on loopback behind it (the address the app is built for).
set -euo pipefail
build_dir=${1:-build}
if [ -z "${DISPLAY:-}" ]; then
  echo "No X display: set DISPLAY (Lumivora runs on an X11 desktop)." >&2
  exit 1
fi

server="$build_dir/server/lumivora-server"
server_pid=""
port_in_use() {
  (exec 3<>/dev/tcp/127.0.0.1/47800) 2>/dev/null
}
if [ -x "$server" ]; then
  if port_in_use; then
    echo "Something already listens on 127.0.0.1:47800; the app will use it."
  else
    data_dir="${XDG_DATA_HOME:-$HOME/.local/share}/lumivora-server"
    mkdir -p "$data_dir"
    "$server" --listen 127.0.0.1:47800 --data-dir "$data_dir" >>"$data_dir/server.log" 2>&1 &
    server_pid=$!
    # The app connects once at start: wait until the server answers.
    for _ in $(seq 100); do
      port_in_use && break
      if ! kill -0 "$server_pid" 2>/dev/null; then
        echo "lumivora-server did not start; see $data_dir/server.log" >&2
        server_pid=""
        break
      fi
      sleep 0.1
    done
    [ -n "$server_pid" ] && echo "lumivora-server on http://127.0.0.1:47800 (data and log in $data_dir)"
  fi
fi

if [ -z "$server_pid" ]; then
  exec "$build_dir/native/lumivora"
fi
# The server goes when the app does.
trap 'kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null || true' EXIT INT TERM
status=0
"$build_dir/native/lumivora" || status=$?
exit "$status"
