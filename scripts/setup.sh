#!/usr/bin/env bash
# Installs, from Debian's packages, what building and testing need, in groups:
#
#   scripts/setup.sh [GROUP...]     (no group: all of them)
#
#   build    the compiler, CMake, Ninja, pkg-config, ccache
#   editor   what corvane and liborvex build and run with: Qt 6 Widgets,
#            libusb-1.0, the fonts of the Japanese item names
#   test     GoogleTest, umockdev, a display for window tests and screenshots,
#            and the tools that check the Debian package
#   windows  the mingw-w64 cross compilers and Wine (64- and 32-bit; wine32
#            needs dpkg's i386 architecture, which it adds), for the Windows
#            binaries, and NSIS and osslsigncode for their installer
#
# scripts/run.sh needs only build and editor; scripts/test.sh needs all.
# Safe to run again: it does nothing when every package is there. It runs as
# a normal user and calls sudo only to install packages.
set -euo pipefail

group_packages() { # group name
    case "$1" in
    build)
        echo build-essential cmake ninja-build pkg-config git ccache ;;
    editor)
        # the widgets, and GL headers that Qt's CMake files ask for
        echo qt6-base-dev qt6-base-dev-tools libgl-dev libegl-dev libxkbcommon-dev
        # real cameras on Linux
        echo libusb-1.0-0-dev
        # legible Japanese item names
        echo fonts-ipafont-gothic fonts-ipafont-mincho ;;
    test)
        echo libgtest-dev libgmock-dev
        # the emulated USB device that tests the libusb path
        echo umockdev libumockdev-dev
        # a display for screenshots and window tests under X
        echo xvfb x11-apps imagemagick xauth xdotool
        # the Debian package: its dependencies (dpkg-shlibdeps), and checks of
        # its manual pages, desktop entry and icon
        echo dpkg-dev groff-base desktop-file-utils librsvg2-bin
        # callgrind, for the driver bench's instruction counts
        echo valgrind
        # the check that every source keeps the format of .clang-format
        echo clang-format
        # the fuzz targets: clang with libFuzzer and its sanitizer runtimes
        echo clang libclang-rt-14-dev ;;
    windows)
        echo g++-mingw-w64-i686 g++-mingw-w64-x86-64 binutils-mingw-w64 wine64
        # the 32-bit deliverables run under Wine's 32-bit loader
        echo wine32:i386
        # the editor's Windows package
        echo zip unzip
        # its installer, built with makensis, and the signing of its programs
        echo nsis osslsigncode ;;
    *)
        echo "setup.sh: unknown group \"$1\" (build, editor, test, windows)" >&2
        return 2 ;;
    esac
}

groups=("$@")
[ ${#groups[@]} -gt 0 ] || groups=(build editor test windows)
packages=()
for group in "${groups[@]}"; do
    list=$(group_packages "$group") || exit 2
    read -r -a more <<<"$(echo $list)"
    packages+=("${more[@]}")
done

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup.sh: installing ${missing[*]}"
SUDO=()
if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
        echo "setup.sh: these packages are missing and installing them needs root or sudo:" >&2
        echo "  apt-get install ${missing[*]}" >&2
        exit 1
    fi
    SUDO=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
# wine32 is an i386 package: dpkg takes it only once the architecture is added.
for p in "${missing[@]}"; do
    if [[ $p == *:i386 ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
        "${SUDO[@]}" dpkg --add-architecture i386
        break
    fi
done
"${SUDO[@]}" apt-get update
"${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
