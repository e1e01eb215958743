#!/usr/bin/env bash
# Builds the Windows binaries from the same sources as everything else and
# checks them: orvex.sys and orvex.dll for 32-bit Windows (the deliverables)
# and for 64-bit Windows (which Wine on this machine can run), their PE
# headers, and the 64-bit ones loaded under Wine: the driver as a kernel
# service installed from orvex.inf, the library by ordinal, and both together
# on a simulated USB bus that reports the camera; and the editor corvane.exe,
# whose 64-bit build runs under Wine on a virtual display with its window
# platform's tests and is driven with xdotool (its screenshot lands in
# build/windows/editor-window-windows.png).
# The 32-bit files (orvex.inf, orvex.sys, orvex.dll, corvane.exe, and the
# import library that binds orvex.dll by ordinal) end up in
# build/windows/package/, with corvane-windows-x86.zip for technicians.
set -euo pipefail
cd "$(dirname "$0")/.."

root=build/windows
jobs=$(nproc)
[ "$jobs" -gt 2 ] && jobs=2

# The toolchain file is cmake/mingw-$TOOLCHAIN.cmake, by default the architecture's.
cross_build() { # architecture, project folder, build folder name, extra cmake arguments...
    local arch=$1 project=$2 name=$3; shift 3
    cmake -S "$project" -B "$root/$arch/$name" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-${TOOLCHAIN:-$arch}.cmake" "$@" >/dev/null
    cmake --build "$root/$arch/$name" -j "$jobs"
}

started=$SECONDS
echo "-- building orvex.sys, orvex.dll and corvane.exe (i686, x86_64) and the Wine check programs"
for arch in i686 x86_64; do
    cross_build "$arch" sys/windows sys
    cross_build "$arch" liborvex/windows liborvex
done
# The editor; the 64-bit one also brings the window platform's tests, which
# run under Wine (GoogleTest needs the POSIX thread model's compilers).
cross_build i686 editor/windows editor -DCORVANE_WIN32_TESTS=OFF \
    -DORVEX_ORDINAL_IMPORTS="$PWD/$root/i686/liborvex/liborvex-ordinals.a"
TOOLCHAIN=x86_64-posix cross_build x86_64 editor/windows editor -DCORVANE_WIN32_TESTS=ON \
    -DORVEX_ORDINAL_IMPORTS="$PWD/$root/x86_64/liborvex/liborvex-ordinals.a"
cross_build x86_64 tests/windows/programs checks

mkdir -p "$root/package"
cp sys/windows/orvex.inf "$root/i686/sys/orvex.sys" "$root/i686/liborvex/orvex.dll" \
   "$root/i686/liborvex/liborvex-ordinals.a" "$root/i686/editor/corvane.exe" "$root/package/"
bash scripts/package-windows.sh "$root"

echo "-- PE headers and the INF"
tests/windows/check-pe-headers.sh "$root"
tests/windows/check-inf.sh

echo "-- under Wine"
source tests/windows/wine-common.sh
# One prefix for both checks; the check scripts find it in WINEPREFIX.
wine_prefix_create "$root/wine"
tests/windows/check-driver-under-wine.sh "$root"
tests/windows/check-library-under-wine.sh "$root"
tests/windows/check-device-under-wine.sh "$root"
tests/windows/check-editor-under-wine.sh "$root" "$root/editor-window-windows.png"

echo "-- Windows checks passed in $((SECONDS - started)) s"
