#!/bin/sh
# The systemd unit is installed with the server: into a prefix, naming the
# binary there, and, as the Debian package stages it (DESTDIR, prefix /usr),
# into /lib/systemd/system naming /usr/bin/lumivora-server. The unit
# installed into the prefix must pass verify_service_unit.sh as it stands.
# Usage: install_service_unit.sh SERVER_BUILD_DIR VERIFY_SCRIPT
set -eu
build=$1 verify=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cmake --install "$build" --prefix "$scratch/prefix" >"$scratch/log" 2>&1 || { cat "$scratch/log"; exit 1; }
unit="$scratch/prefix/lib/systemd/system/lumivora-server.service"
[ -f "$unit" ] || { echo "FAIL: a plain install left out $unit"; cat "$scratch/log"; exit 1; }
sh "$verify" "$unit" "$scratch/prefix/bin/lumivora-server" "$scratch/prefix/bin/lumivora-server"

DESTDIR="$scratch/stage" cmake --install "$build" --prefix /usr >"$scratch/log" 2>&1 || { cat "$scratch/log"; exit 1; }
staged="$scratch/stage/lib/systemd/system/lumivora-server.service"
[ -f "$staged" ] || { echo "FAIL: the package staging has no /lib/systemd/system/lumivora-server.service"; cat "$scratch/log"; exit 1; }
[ -x "$scratch/stage/usr/bin/lumivora-server" ] || { echo "FAIL: the package staging has no /usr/bin/lumivora-server"; exit 1; }
grep -qx "ExecStart=/usr/bin/lumivora-server --data-dir /var/lib/lumivora-server" "$staged" || {
  echo "FAIL: the packaged unit does not start /usr/bin/lumivora-server:"
  grep ExecStart "$staged"
  exit 1
}
perms=$(stat -c %a "$staged")
[ "$perms" = 644 ] || { echo "FAIL: the packaged unit has mode $perms, not 644"; exit 1; }
echo "the unit installs with the server, into a prefix and as packaged"
