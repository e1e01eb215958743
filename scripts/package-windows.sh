#!/usr/bin/env bash
# Packs the Windows deliverables, as scripts/test-windows.sh has built them
# under <build root>:
#  - <build root>/package/corvane-windows-x86.zip: corvane.exe, orvex.dll,
#    the 32-bit orvex.sys, orvex.inf and README.txt, for installing by hand;
#  - <build root>/package/corvane-setup.exe, the installer (a 32-bit program,
#    for 32- and 64-bit Windows), built with makensis from
#    packaging/windows/corvane-setup.nsi; it brings both builds of orvex.sys
#    and of the driver step, orvex-driver-setup.exe, which this script builds.
#   scripts/package-windows.sh [--sign <PKCS#12 file>] [--x64] [--out <folder>] [build root, default build/windows]
# --x64 builds the same installer as a 64-bit program instead
# (corvane-setup-x64.exe, no zip, with the 64-bit corvane.exe and orvex.dll),
# for checks under a Wine that runs only 64-bit programs; --out puts the package into <folder> (default
# <build root>/package).
# Signing: with --sign or CORVANE_SIGN_PKCS12 naming a certificate, every
# program, library and driver in the installer, its uninstaller and the
# installer itself are signed (packaging/windows/sign.sh, which reads the
# password from CORVANE_SIGN_PASSWORD_FILE or CORVANE_SIGN_PASSWORD).
set -euo pipefail
cd "$(dirname "$0")/.."
x64=no
package=
while [ $# -gt 0 ]; do
    case "$1" in
    --sign)
        CORVANE_SIGN_PKCS12=$(realpath "${2:?--sign needs a PKCS#12 file}")
        export CORVANE_SIGN_PKCS12
        shift 2 ;;
    --x64) x64=yes; shift ;;
    --out) package=${2:?--out needs a folder}; shift 2 ;;
    -*) echo "usage: $0 [--sign <PKCS#12 file>] [--x64] [--out <folder>] [build root]" >&2; exit 2 ;;
    *) break ;;
    esac
done
root=${1:-build/windows}
package=${package:-$root/package}
package=$(mkdir -p "$package" && realpath "$package")

staging=$package/corvane-windows-x86
files=("$root/i686/editor/corvane.exe" "$root/i686/liborvex/orvex.dll" "$root/i686/sys/orvex.sys"
       sys/windows/orvex.inf packaging/windows/README.txt)
for file in "${files[@]}"; do
    [ -f "$file" ] || { echo "FAILED: missing $file (build it with scripts/test-windows.sh)"; exit 1; }
done

if [ "$x64" = no ]; then
rm -rf "$staging" "$package/corvane-windows-x86.zip"
mkdir -p "$staging"
cp "${files[@]}" "$staging/"
# Same bytes for the same files: fixed times, no extra attributes.
touch -d '2000-01-01 00:00:00 UTC' "$staging"/*
(cd "$staging" && zip -q -X -D ../corvane-windows-x86.zip corvane.exe orvex.dll orvex.sys orvex.inf README.txt)
rm -rf "$staging"

listing=$(unzip -Z1 "$package/corvane-windows-x86.zip" | sort | xargs)
if [ "$listing" != "README.txt corvane.exe orvex.dll orvex.inf orvex.sys" ]; then
    echo "FAILED: the package holds: $listing"
    exit 1
fi
echo "package: $package/corvane-windows-x86.zip ($listing)"
fi

# The installer.
if ! command -v makensis >/dev/null; then
    echo "installer not built: makensis not found (Debian: nsis; scripts/setup.sh windows)"
    exit 0
fi
files=("$root/x86_64/sys/orvex.sys")
for file in "${files[@]}"; do
    [ -f "$file" ] || { echo "FAILED: missing $file (build it with scripts/test-windows.sh)"; exit 1; }
done
jobs=$(nproc)
[ "$jobs" -gt 2 ] && jobs=2
for arch in i686 x86_64; do
    cmake -S packaging/windows/driver-setup -B "$root/$arch/driver-setup" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-$arch.cmake" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
    cmake --build "$root/$arch/driver-setup" -j "$jobs" >/dev/null
done

staging=$package/corvane-setup
installer=$package/corvane-setup.exe
target=()
if [ "$x64" = yes ]; then
    installer=$package/corvane-setup-x64.exe
    target=("-XTarget amd64-unicode")
fi
rm -rf "$staging" "$installer"
mkdir -p "$staging/x86" "$staging/amd64"
# The editor and library are 32-bit programs; the --x64 build for checks
# brings their 64-bit builds, which a 64-bit-only Wine can start.
programs=i686
[ "$x64" = yes ] && programs=x86_64
cp "$root/$programs/editor/corvane.exe" "$root/$programs/liborvex/orvex.dll" sys/windows/orvex.inf \
   packaging/windows/README.txt "$staging/"
cp "$root/i686/sys/orvex.sys" "$root/i686/driver-setup/orvex-driver-setup.exe" "$staging/x86/"
cp "$root/x86_64/sys/orvex.sys" "$root/x86_64/driver-setup/orvex-driver-setup.exe" "$staging/amd64/"

sign=()
if [ -n "${CORVANE_SIGN_PKCS12:-}" ]; then
    signer=$PWD/packaging/windows/sign.sh
    for file in "$staging"/*.exe "$staging"/*.dll "$staging"/*/*.sys "$staging"/*/*.exe; do
        "$signer" "$file"
    done
    sign=("-DSIGN_COMMAND=$signer")
fi
version=$(sed -n 's/^project(corvane VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
makensis -V2 -NOCD "${target[@]}" "-DVERSION=$version" "-DSTAGING=$staging" "-DOUTFILE=$installer" \
    "${sign[@]}" packaging/windows/corvane-setup.nsi
rm -rf "$staging"
echo "installer: $installer (corvane $version${sign:+, signed})"
