#!/usr/bin/env bash
# Starts the freshly built program on the current display, with
# lumivora-server behind it when the build's backend address is a loopback
# port (the address the app is built for, LUMIVORA_BACKEND_BASE).
set -euo pipefail
build_dir=${1:-build}
if [ -z "${DISPLAY:-}" ]; then
  echo "No X display: set DISPLAY (Lumivora runs on an X11 desktop)." >&2
  exit 1
fi

server="$build_dir/server/lumivora-server"
app="$build_dir/native/lumivora"
backend=$(sed -n 's/^LUMIVORA_BACKEND_BASE:[A-Z]*=//p' "$build_dir/CMakeCache.txt" 2>/dev/null || true)
host="" port=""
if [[ "$backend" =~ ^http://(127\.0\.0\.1|localhost|\[::1\]):([0-9]+)/?$ ]]; then
  host=${BASH_REMATCH[1]}
  port=${BASH_REMATCH[2]}
  [ "$host" = localhost ] && host=127.0.0.1
fi

port_in_use() {
  (exec 3<>"/dev/tcp/${host//[\[\]]/}/$port") 2>/dev/null
}

server_pid=""
if [ -z "$port" ]; then
  echo "The app talks to ${backend:-an unknown backend}; lumivora-server is not started."
elif [ -x "$server" ]; then
  if port_in_use; then
    echo "Something already listens on $host:$port; the app will use it."
  else
    data_dir="${XDG_DATA_HOME:-$HOME/.local/share}/lumivora-server"
    mkdir -p "$data_dir"
    "$server" --listen "$host:$port" --data-dir "$data_dir" >>"$data_dir/server.log" 2>&1 &
    server_pid=$!
    # The app connects once at start: wait until the server answers.
    for _ in $(seq 100); do
      port_in_use && break
      if ! kill -0 "$server_pid" 2>/dev/null; then
        echo "lumivora-server did not start; see $data_dir/server.log" >&2
        wait "$server_pid" 2>/dev/null || true
        server_pid=""
        break
      fi
      sleep 0.1
    done
    if [ -n "$server_pid" ]; then
      echo "lumivora-server on http://$host:$port (data and log in $data_dir)"
    fi
  fi
fi

if [ -z "$server_pid" ]; then
  exec "$app"
fi
# The server goes when the app does; one that has already ended is no error,
# so the app's own status is what the script ends with.
stop_server() {
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
}
trap stop_server EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
status=0
"$app" || status=$?
exit "$status"
