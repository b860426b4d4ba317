#!/usr/bin/env bash
# Installs the Debian packages of the groups asked for (all of them when none
# is named), so that each make target asks only for what it needs:
#   build    compiling the app and lumivora-server
#   run      what the app needs at run time beyond its libraries
#   test     the test suites: Xvfb, window managers, the desktops of the
#            Wayland suites, PostgreSQL, GoogleTest and friends
#   package  the install tree, the Debian package and their checks
#   fuzz     clang with libFuzzer and its sanitizer runtimes (make fuzz)
#   format   clang-format (make format, make format-check)
# Idempotent: packages that are already present are skipped, so a warm
# machine spends no time here.
set -euo pipefail

group_build=(
  cmake ninja-build g++ pkg-config
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libx11-dev libxrandr-dev libxext-dev libxtst-dev libxi-dev
  libcurl4-openssl-dev nlohmann-json3-dev libbrotli-dev libsodium-dev
  libspng-dev libpng-dev libdeflate-dev libdbusmenu-glib-dev
  # the open scope's pattern, matched without backtracking
  libre2-dev
  # Wayland sessions: the compositor connection, the overlay layer and the
  # screenshot portal (GIO's D-Bus)
  libwayland-dev libwayland-bin wayland-protocols libgtk-layer-shell-dev libglib2.0-dev
  # lumivora-server, its PostgreSQL store and Unicode normalisation
  libcpp-httplib-dev libsqlite3-dev zlib1g-dev libpq-dev libunistring-dev
  # the icons of the install tree, rendered at configure time
  librsvg2-bin
  # copying the text of a capture: Tesseract and its English data
  libtesseract-dev tesseract-ocr-eng
)

group_run=(
  # opening links and folders
  xdg-utils
  # the emoji of the tray menu, the window titles and the pages
  fonts-noto-color-emoji
)

group_test=(
  libgtest-dev libgmock-dev libbenchmark-dev
  # the update tests' key pair
  minisign
  # the PostgreSQL server the store's tests start
  postgresql
  # the stand-in portal and notification services, the desktop-entry checks
  python3 python3-dbus python3-gi desktop-file-utils
  xvfb xauth xdotool xclip x11-utils x11-apps x11-xserver-utils dbus-x11 dbus-daemon trayer
  openbox
  # another tool's picture of a window, for the window capture
  imagemagick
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
  # systemd-analyze, which checks the server's unit
  systemd
)

group_package=(dpkg-dev file desktop-file-utils appstream lintian)
group_fuzz=(clang-14 libclang-rt-14-dev)
group_format=(clang-format)

groups=("$@")
if [ ${#groups[@]} -eq 0 ]; then
  groups=(build run test package fuzz format)
fi

packages=()
for group in "${groups[@]}"; do
  case "$group" in
    build) packages+=("${group_build[@]}") ;;
    run) packages+=("${group_run[@]}") ;;
    test) packages+=("${group_test[@]}") ;;
    package) packages+=("${group_package[@]}") ;;
    fuzz) packages+=("${group_fuzz[@]}") ;;
    format) packages+=("${group_format[@]}") ;;
    *) echo "install-deps.sh: no group '$group' (build, run, test, package, fuzz, format)" >&2; exit 2 ;;
  esac
done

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

# One name once, in the order asked.
mapfile -t missing < <(printf '%s\n' "${missing[@]}" | awk '!seen[$0]++')
echo "Installing: ${missing[*]}"
began=$SECONDS
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
echo "install-deps.sh: ${#missing[@]} packages in $((SECONDS - began)) s"
