#!/bin/sh
# Checks the systemd unit as it is installed: systemd-analyze must accept it
# without a single complaint (it only warns about many bad values), and the
# sandboxing it promises must be there.
# Usage: verify_service_unit.sh UNIT SERVER_BINARY INSTALLED_BINARY_PATH
set -eu
unit=$1 binary=$2 installed=$3

if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "SKIP: systemd-analyze is missing (scripts/install-deps.sh installs the systemd package)"
  exit 77
fi
if ! systemd-analyze --version >/dev/null 2>&1; then
  echo "SKIP: systemd-analyze cannot run here"
  exit 77
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# verify checks that ExecStart names an executable: point it at the one just built.
sed "s|$installed|$binary|g" "$unit" >"$scratch/lumivora-server.service"
grep -q "^ExecStart=$binary " "$scratch/lumivora-server.service" || {
  echo "FAIL: ExecStart does not start $installed"
  exit 1
}

status=0
systemd-analyze verify --man=no "$scratch/lumivora-server.service" >"$scratch/out" 2>&1 || status=$?
cat "$scratch/out"
if [ "$status" -ne 0 ] || [ -s "$scratch/out" ]; then
  echo "FAIL: systemd-analyze verify did not accept the unit cleanly (status $status)"
  exit 1
fi

for setting in DynamicUser=yes StateDirectory=lumivora-server ProtectSystem=strict NoNewPrivileges=yes \
  "ExecStart=$binary --data-dir /var/lib/lumivora-server" "ExecReload=/bin/kill -HUP \$MAINPID"; do
  grep -qx -- "$setting" "$scratch/lumivora-server.service" || {
    echo "FAIL: the unit lacks $setting"
    exit 1
  }
done
echo "the unit verifies cleanly and is sandboxed"
