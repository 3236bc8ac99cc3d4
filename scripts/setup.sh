#!/usr/bin/env bash
# Installs every Debian package needed to build, run and test Quillorbit.
# Safe to run again: it only calls apt-get when something is missing.
set -euo pipefail

PACKAGES=(
  # build
  cmake ninja-build ccache g++ pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-websockets-dev qt6-httpserver-dev
  libqt6sql6-sqlite qt6-qpa-plugins libgl-dev
  # WebP and TIFF test photos in the prompt assistant
  qt6-image-formats-plugins
  nlohmann-json3-dev libyaml-dev libspdlog-dev portaudio19-dev libarchive-dev
  qtkeychain-qt6-dev libx11-dev libxtst-dev libxfixes-dev libpng-dev libxrender-dev
  # runtime services and fonts
  dbus dbus-x11 gnome-keyring libsecret-tools fonts-nanum
  # Qt's own Korean texts (message box buttons)
  qt6-translations-l10n
  # tests under a real X server
  xvfb xauth x11-utils x11-xserver-utils xdotool xclip xterm dunst trayer imagemagick curl zip
  # a window manager for the active-window checks of the resident windows
  openbox
  # the review dashboard's page in a real (headless) browser
  chromium
  # the installed tree's checks: desktop entry, metainfo and man page
  # validators, and gio opening a quillorbit:// link through the desktop entry
  desktop-file-utils appstream groff-base libglib2.0-bin
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
