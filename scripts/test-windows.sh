#!/usr/bin/env bash
# Builds the Windows binaries from the same sources as everything else and
# checks them: orvex.sys and orvex.dll for 32-bit Windows (the deliverables)
# and for 64-bit Windows, their PE headers, and the 32-bit ones loaded under
# Wine in a 32-bit prefix: the driver as a kernel service installed from
# orvex.inf, the library by ordinal, both together on a simulated USB bus
# that reports the camera (with a control request the camera leaves
# unanswered), and the editor corvane.exe on a virtual display, driven with
# xdotool (its screenshot lands in build/windows/editor-window-windows.png),
# after the window tests (vcl_win32_tests.exe: the component platform's and
# the editor window's tests that the Qt build runs too, and the native menu,
# dialogs and message box), built with the POSIX-thread compilers that
# GoogleTest needs. On a machine whose kernel runs no 32-bit program, wine32
# cannot start: the script says so and runs the same checks on the 64-bit
# build.
# The 32-bit files (orvex.inf, orvex.sys, orvex.dll, corvane.exe, and the
# import library that binds orvex.dll by ordinal) end up in
# build/windows/package/, with corvane-windows-x86.zip for technicians.
#
#   scripts/test-windows.sh [--no-wine]
#
# --no-wine builds and checks the binaries but does not load them, for a
# machine without Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

under_wine=yes
case "${1:-}" in
"") ;;
--no-wine) under_wine=no ;;
*) echo "usage: $0 [--no-wine]" >&2; exit 2 ;;
esac

root=build/windows
jobs=$(nproc)
[ "$jobs" -gt 2 ] && jobs=2

# The toolchain file is cmake/mingw-$TOOLCHAIN.cmake, by default the architecture's.
# A warning of the cross compilers fails the check, as it does on Linux.
cross_build() { # architecture, project folder, build folder name, extra cmake arguments...
    local arch=$1 project=$2 name=$3; shift 3
    cmake -S "$project" -B "$root/$arch/$name" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-${TOOLCHAIN:-$arch}.cmake" \
        -DCMAKE_COMPILE_WARNING_AS_ERROR=ON "$@" >/dev/null
    cmake --build "$root/$arch/$name" -j "$jobs"
}

started=$SECONDS
echo "-- building orvex.sys, orvex.dll and corvane.exe (i686, x86_64) and the Wine check programs"
for arch in i686 x86_64; do
    cross_build "$arch" sys/windows sys
    cross_build "$arch" liborvex/windows liborvex
done
# The editor; the 64-bit one also brings the window tests, which run under
# Wine (GoogleTest needs the POSIX thread model's compilers).
cross_build i686 editor/windows editor -DCORVANE_WIN32_TESTS=OFF \
    -DORVEX_ORDINAL_IMPORTS="$PWD/$root/i686/liborvex/liborvex-ordinals.a"
TOOLCHAIN=x86_64-posix cross_build x86_64 editor/windows editor -DCORVANE_WIN32_TESTS=ON \
    -DORVEX_ORDINAL_IMPORTS="$PWD/$root/x86_64/liborvex/liborvex-ordinals.a"
for arch in i686 x86_64; do
    cross_build "$arch" tests/windows/programs checks
done

mkdir -p "$root/package"
cp sys/windows/orvex.inf "$root/i686/sys/orvex.sys" "$root/i686/liborvex/orvex.dll" \
   "$root/i686/liborvex/liborvex-ordinals.a" "$root/i686/editor/corvane.exe" "$root/package/"
bash scripts/package-windows.sh "$root"

echo "-- PE headers and the INF"
tests/windows/check-pe-headers.sh "$root"
tests/windows/check-inf.sh

if [ "$under_wine" = yes ]; then
wine_started=$SECONDS
source tests/windows/wine-common.sh
# The driver, library, device and editor checks of one architecture's files,
# in the prefix wine_use_arch chose.
run_wine_checks() { # i686 or x86_64
    tests/windows/check-driver-under-wine.sh "$root" "$1"
    tests/windows/check-library-under-wine.sh "$root" "$1"
    tests/windows/check-device-under-wine.sh "$root" "$1"
    tests/windows/check-editor-under-wine.sh "$root" "$1" all "$root/editor-window-windows.png"
}
if why_not=$(wine_arch_runs i686); then
    echo "-- the 32-bit files under Wine, in a 32-bit prefix (WINEARCH=win32)"
    # One prefix per architecture; the check scripts find it in WINEPREFIX.
    # The window tests of the 32-bit build, from the same sources as its
    # corvane.exe with the POSIX-thread compilers (the deliverable keeps its
    # own); check-editor-under-wine.sh runs them before the editor.
    TOOLCHAIN=i686-posix cross_build i686 editor/windows editor-tests -DCORVANE_WIN32_TESTS=ON \
        -DORVEX_ORDINAL_IMPORTS="$PWD/$root/i686/liborvex/liborvex-ordinals.a"
    wine_use_arch i686
    wine_prefix_create "$root/wine"
    run_wine_checks i686
    wine_prefix_remove
    trap - EXIT
    echo "-- 32-bit checks under Wine took $((SECONDS - wine_started)) s"
else
    echo "-- NOT RUN under Wine: the 32-bit orvex.sys, orvex.dll and corvane.exe: $why_not."
    echo "-- The same checks run on the 64-bit build of the same sources instead, in a 64-bit prefix."
    wine_use_arch x86_64
    wine_prefix_create "$root/wine"
    run_wine_checks x86_64
fi
echo "-- under Wine: $((SECONDS - wine_started)) s"
else
echo "-- not loaded under Wine (--no-wine)"
fi

echo "-- Windows checks passed in $((SECONDS - started)) s"
