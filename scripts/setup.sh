#!/usr/bin/env bash
# Installs, from Debian's packages, everything the build, the tests and the
# screenshots need. Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  # toolchain and test framework
  build-essential cmake ninja-build pkg-config git ccache
  libgtest-dev libgmock-dev
  # the editor's widgets, their test module, and GL headers Qt's CMake files ask for
  qt6-base-dev qt6-base-dev-tools libgl-dev libegl-dev libxkbcommon-dev
  # legible Japanese item names
  fonts-ipafont-gothic fonts-ipafont-mincho
  # a display for screenshots and window tests under X
  xvfb x11-apps imagemagick xauth xdotool
  # real cameras on Linux, and the emulated USB device that tests the libusb path
  libusb-1.0-0-dev umockdev libumockdev-dev
  # the fuzz targets: clang with libFuzzer and its sanitizer runtimes
  clang libclang-rt-14-dev
  # the Windows binaries of the driver and the library, and Wine to load them
  g++-mingw-w64-i686 g++-mingw-w64-x86-64 binutils-mingw-w64 wine64
  # the editor's Windows package
  zip unzip
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
