#!/usr/bin/env bash
# Uploads per second of lumivora-server on each store, in one run: one server
# on SQLite, one and two servers on one PostgreSQL database with the image
# bytes in the database and in a shared folder. The benchmark starts its own
# throwaway PostgreSQL cluster (server/tests/pg_cluster.sh; as root it runs
# as the user lumivora-test). Run it on an otherwise idle machine.
#
#   server/bench/store-throughput.sh [BUILD_DIR] [ROUNDS] [CLIENTS] [UPLOADS_PER_CLIENT]
set -euo pipefail
build=${1:-build}
bench="$build/server/server_store_bench"
if [ ! -x "$bench" ]; then
  echo "No $bench: build it first (cmake --build $build --target server_store_bench)." >&2
  exit 1
fi
exec "$bench" "${2:-3}" "${3:-32}" "${4:-8}"
