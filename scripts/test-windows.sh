#!/usr/bin/env bash
# Builds the Windows binaries from the same sources as everything else and
# checks them: orvex.sys and orvex.dll for 32-bit Windows (the deliverables)
# and for 64-bit Windows (which Wine on this machine can run), their PE
# headers, and the 64-bit ones loaded under Wine: the driver as a kernel
# service installed from orvex.inf, the library by ordinal, and both together
# on a simulated USB bus that reports the camera.
# The 32-bit driver package (orvex.inf, orvex.sys, orvex.dll, and the
# import library that binds orvex.dll by ordinal) ends up in
# build/windows/package/.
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

cross_build() { # architecture, project folder, build folder name
    cmake -S "$2" -B "$root/$1/$3" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-$1.cmake" >/dev/null
    cmake --build "$root/$1/$3" -j "$jobs"
}

started=$SECONDS
echo "-- building orvex.sys and orvex.dll (i686, x86_64) and the Wine check programs"
for arch in i686 x86_64; do
    cross_build "$arch" sys/windows sys
    cross_build "$arch" liborvex/windows liborvex
done
cross_build x86_64 tests/windows/programs checks

mkdir -p "$root/package"
cp sys/windows/orvex.inf "$root/i686/sys/orvex.sys" "$root/i686/liborvex/orvex.dll" \
   "$root/i686/liborvex/liborvex-ordinals.a" "$root/package/"

echo "-- PE headers and the INF"
tests/windows/check-pe-headers.sh "$root"
tests/windows/check-inf.sh

if [ "$under_wine" = yes ]; then
echo "-- under Wine"
source tests/windows/wine-common.sh
# One prefix for both checks; the check scripts find it in WINEPREFIX.
wine_prefix_create "$root/wine"
tests/windows/check-driver-under-wine.sh "$root"
tests/windows/check-library-under-wine.sh "$root"
tests/windows/check-device-under-wine.sh "$root"
else
echo "-- not loaded under Wine (--no-wine)"
fi

echo "-- Windows checks passed in $((SECONDS - started)) s"
