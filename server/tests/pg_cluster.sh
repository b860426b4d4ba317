#!/bin/sh
# A throwaway PostgreSQL server for the tests and benchmarks: its own cluster
# in a fresh folder under /tmp, reachable only through a Unix socket in a
# private folder (no TCP), trusted for the superuser "lumivora".
#
#   pg_cluster.sh start STATE   starts it; STATE/socket_dir then names the socket folder
#   pg_cluster.sh stop STATE    stops it and removes everything it wrote
#
# PostgreSQL refuses to run as root: run as root, the cluster runs as the
# unprivileged system user lumivora-test, created here when missing.
set -eu
action=$1 state=$2
user=lumivora-test

bindir=${LUMIVORA_PG_BINDIR:-}
if [ -z "$bindir" ]; then
  for d in /usr/lib/postgresql/*/bin; do
    [ -x "$d/initdb" ] && bindir=$d
  done
fi
if [ -z "$bindir" ] || [ ! -x "$bindir/initdb" ] || [ ! -x "$bindir/pg_ctl" ]; then
  echo "pg_cluster: no PostgreSQL server programs (initdb, pg_ctl) in /usr/lib/postgresql/*/bin;" \
    "scripts/install-deps.sh installs the postgresql package" >&2
  exit 1
fi

as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u "$user" -- "$@"
  else
    "$@"
  fi
}

stop() {
  [ -f "$state/cluster" ] || return 0
  root=$(cat "$state/cluster")
  if [ -f "$root/data/postmaster.pid" ]; then
    as_owner "$bindir/pg_ctl" -D "$root/data" -m immediate -w -t 60 stop >/dev/null 2>&1 || true
  fi
  rm -rf "$root"
  rm -f "$state/cluster" "$state/socket_dir"
}

case $action in
start)
  mkdir -p "$state"
  # What an interrupted run left goes first.
  stop
  if [ "$(id -u)" -eq 0 ] && ! id "$user" >/dev/null 2>&1; then
    useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$user" 2>/dev/null ||
      id "$user" >/dev/null
  fi
  root=$(mktemp -d /tmp/lumivora-pg.XXXXXX)
  echo "$root" >"$state/cluster"
  mkdir "$root/data" "$root/socket"
  # The cluster's owner needs its folder; everyone may reach the socket.
  chmod 755 "$root"
  [ "$(id -u)" -eq 0 ] && chown "$user" "$root/data" "$root/socket"
  chmod 700 "$root/data"
  chmod 777 "$root/socket"
  if ! as_owner "$bindir/initdb" -D "$root/data" -U lumivora -A trust -E UTF8 --locale=C.UTF-8 --no-sync \
    >"$root/initdb.log" 2>&1; then
    cat "$root/initdb.log" >&2
    echo "pg_cluster: initdb failed" >&2
    stop
    exit 1
  fi
  if ! as_owner "$bindir/pg_ctl" -D "$root/data" -l "$root/data/server.log" -w -t 60 \
    -o "-c listen_addresses='' -c unix_socket_directories='$root/socket' -c max_connections=300" start \
    >/dev/null 2>&1; then
    cat "$root/data/server.log" >&2 || true
    echo "pg_cluster: the server did not start" >&2
    stop
    exit 1
  fi
  echo "$root/socket" >"$state/socket_dir"
  echo "PostgreSQL running, socket in $root/socket"
  ;;
stop)
  stop
  ;;
*)
  echo "usage: pg_cluster.sh start|stop STATE" >&2
  exit 2
  ;;
esac
