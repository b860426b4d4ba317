#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Lumivora needs.
# Idempotent: packages that are already present are skipped, so a warm machine
# spends no time here.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ pkg-config
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libx11-dev libxrandr-dev libxext-dev libxtst-dev libxi-dev
  libcurl4-openssl-dev nlohmann-json3-dev libbrotli-dev libsodium-dev
  libspng-dev libpng-dev libdeflate-dev libdbusmenu-glib-dev xdg-utils
  # Wayland sessions: the compositor connection, the overlay layer and the
  # screenshot portal (GIO's D-Bus)
  libwayland-dev libwayland-bin wayland-protocols libgtk-layer-shell-dev libglib2.0-dev
  # lumivora-server; its PostgreSQL store, and the server its tests start
  libcpp-httplib-dev libsqlite3-dev zlib1g-dev libpq-dev postgresql
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  minisign
  # the stand-in screenshot portal of the portal tests
  python3-dbus
  # the formatting check (make format-check)
  clang-format
  # fuzzing (make fuzz): clang with libFuzzer and the sanitizer runtimes
  clang-14 libclang-rt-14-dev
  xvfb xauth xdotool xclip x11-utils x11-apps x11-xserver-utils dbus-x11 dbus-daemon python3 python3-gi trayer
  # icon rendering
  librsvg2-bin
  openbox
  # the Wayland suite: a headless wlroots compositor, its wallpaper, input
  # and an independent screenshot tool
  sway swaybg wtype grim wl-clipboard
  # Plasma's global key daemon, which the Wayland suite registers keys with
  libkf5globalaccel-bin
  # the GNOME suite: a headless gnome-shell and its screenshot portal, gjs for
  # the shell's notification service, gsd-media-keys for custom shortcuts,
  # gdbus and gsettings
  gnome-shell mutter xdg-desktop-portal-gnome gjs gnome-settings-daemon libglib2.0-bin
  # the Plasma suite: KWin's virtual back end and the KDE screenshot portal
  # with the Qt parts that its dialogs and Wayland connection need
  kwin-wayland xdg-desktop-portal-kde plasma-workspace qtwayland5 qml-module-org-kde-kirigami2
  qml-module-qtquick-controls2 qml-module-qtquick-layouts
  # run time: the emoji of the tray menu, the window titles and the pages
  fonts-noto-color-emoji
  # install rules and the Debian package, and their checks
  dpkg-dev file desktop-file-utils appstream lintian
  # systemd-analyze, which checks the server's unit
  systemd
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi

echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
