#!/usr/bin/env bash
# Builds the Debian package of a configured and built tree, unpacks it into a
# scratch folder and checks it there: its fields and dependencies, its file
# list, that the unpacked programs find liborvex beside them and run, the
# manual pages, the desktop entry, the icon and the udev rule installer.
#
#   check-deb.sh CPACK BUILD_DIR SCRATCH_DIR VERSION LIBDIR
#
# LIBDIR is liborvex's folder below the prefix (lib/corvane).
set -euo pipefail

cpack=$1 build=$2 scratch=$3 version=$4 libdir=$5

# shellcheck source=../support/shell/checks.sh
source "$(dirname "$0")/../support/shell/checks.sh"

rm -rf "$scratch"
mkdir -p "$scratch"
# The unpacked programs must find everything in the package, nothing in the
# build tree.
unset LD_LIBRARY_PATH

echo "-- building the package"
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
    { cat "$scratch/cpack.log"; fail "cpack -G DEB"; exit 1; }
debs=("$scratch"/out/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { fail "exactly one .deb in $scratch/out"; exit 1; }
deb=${debs[0]}
echo "package: $deb"

echo "-- fields"
field() { dpkg-deb -f "$deb" "$1"; }
check "Package is corvane" [ "$(field Package)" = corvane ]
check "Version is $version" [ "$(field Version)" = "$version" ]
depends=$(field Depends)
echo "Depends: $depends"
has_dependency() { # Debian package name
    tr ',' '\n' <<<"$depends" | sed -e 's/^ *//' -e 's/ .*//' | grep -qx "$1"
}
for needed in libqt6widgets6 libusb-1.0-0 fonts-ipafont-gothic libstdc++6; do
    check "depends on $needed" has_dependency "$needed"
done
for unwanted in libgtest-dev googletest libumockdev0 wine64; do
    check "does not depend on $unwanted" eval '! has_dependency "$unwanted"'
done

echo "-- files"
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' | sort >"$scratch/files"
expected=(
    /usr/bin/corvane
    /usr/bin/corvane-cli
    /usr/$libdir/liborvex.so
    /usr/share/applications/corvane.desktop
    /usr/share/icons/hicolor/scalable/apps/corvane.svg
    /usr/share/man/man1/corvane.1.gz
    /usr/share/man/man1/corvane-cli.1.gz
    /usr/share/corvane/udev/70-orvex-camera.rules.in
    /usr/share/corvane/udev/install-udev-rule.sh
)
for file in "${expected[@]}"; do
    check "holds $file" grep -qx "$file" "$scratch/files"
done
check "holds nothing else but folders" eval \
    '[ -z "$(grep -v /\$ "$scratch/files" | grep -vxF -f <(printf "%s\n" "${expected[@]}"))" ]'

echo "-- unpacked"
root=$scratch/root
dpkg-deb -x "$deb" "$root"
for program in corvane corvane-cli; do
    binary=$root/usr/bin/$program
    library=$(ldd "$binary" | awk '$1 == "liborvex.so" {print $3}')
    check "$program finds liborvex.so in the unpacked package" \
        [ "$(realpath "$library")" = "$(realpath "$root/usr/$libdir/liborvex.so")" ]
    check "$program finds every library it needs" eval '! ldd "$binary" | grep -q "not found"'
done

# Quits only when told, so still running after a few seconds means that it
# started: libraries loaded, Qt's platform up, the window made.
timeout 5 "$root/usr/bin/corvane" >"$scratch/corvane.log" 2>&1 && status=0 || status=$?
check "unpacked corvane starts and keeps running (exit $status: 124 is the timeout)" [ "$status" -eq 124 ]
[ "$status" -eq 124 ] || cat "$scratch/corvane.log"

cli=$root/usr/bin/corvane-cli
version_text=$("$cli" --version)
echo "corvane-cli --version: $version_text"
check "corvane-cli --version names $version" grep -q "$version" <<<"$version_text"
# An adjustment file with item 0 = 1234 and item 480 = -1; the rest zero.
adj=$scratch/values.adj
{ printf '\xd2\x04\x00\x00'; head -c $((479 * 4)) /dev/zero; printf '\xff\xff\xff\xff'; } >"$adj"
check "the file is 1924 bytes" [ "$(stat -c %s "$adj")" -eq 1924 ]
"$cli" show "$adj" >"$scratch/show.out" 2>"$scratch/show.err" && status=0 || status=$?
check "corvane-cli show exits 0 (got $status)" [ "$status" -eq 0 ]
check "corvane-cli show prints nothing on standard error" [ ! -s "$scratch/show.err" ]
[ -s "$scratch/show.err" ] && cat "$scratch/show.err"
# Rows are index, name, value.
row_value() { awk -v item="$1" '$1 == item && $1 ~ /^[0-9]+$/ {print $NF}' "$scratch/show.out"; }
check "corvane-cli show prints item 0 as 1234" [ "$(row_value 0)" = 1234 ]
check "corvane-cli show prints item 1 as 0" [ "$(row_value 1)" = 0 ]
check "corvane-cli show prints item 480 as -1" [ "$(row_value 480)" = -1 ]
check "corvane-cli show prints 481 items" [ "$(awk '$1 ~ /^[0-9]+$/' "$scratch/show.out" | wc -l)" -eq 481 ]

echo "-- manual pages"
for page in "$root"/usr/share/man/man1/*.1.gz; do
    warnings=$(zcat "$page" | groff -man -ww -z 2>&1 || echo "groff failed")
    check "$(basename "$page") renders without warnings" [ -z "$warnings" ]
    [ -z "$warnings" ] || echo "$warnings"
done

echo "-- desktop entry and icon"
check "corvane.desktop is valid" desktop-file-validate "$root/usr/share/applications/corvane.desktop"
check "the desktop entry starts corvane" grep -qx 'Exec=corvane' "$root/usr/share/applications/corvane.desktop"
check "the icon renders" rsvg-convert -w 48 -h 48 -o "$scratch/icon.png" \
    "$root/usr/share/icons/hicolor/scalable/apps/corvane.svg"

echo "-- udev rule installer, from the data folder"
rules=$scratch/rules.d
mkdir -p "$rules"
check "the installer runs from the package" \
    "$root/usr/share/corvane/udev/install-udev-rule.sh" --rules-dir "$rules" --no-reload 04B0:43f
check "it fills the template beside it" \
    grep -q 'ATTR{idVendor}=="04b0", ATTR{idProduct}=="043f"' "$rules/70-orvex-camera-04b0-043f.rules"

if [ "$failures" -ne 0 ]; then
    echo "$failures package checks failed" >&2
    exit 1
fi
echo "every package check passed"
