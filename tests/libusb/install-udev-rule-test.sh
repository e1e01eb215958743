#!/bin/sh
# The udev rule installer: fills in the IDs as sysfs shows them (four
# lower-case digits), and refuses anything that is not an ID pair without
# writing a rule.
set -eu
installer=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

sh "$installer" 4B0:043F --rules-dir "$dir" --no-reload > /dev/null
rule="$dir/70-orvex-camera-04b0-043f.rules"
[ -f "$rule" ] || fail "no rule at $rule"
grep -q '^SUBSYSTEM=="usb", ENV{DEVTYPE}=="usb_device", ATTR{idVendor}=="04b0", ATTR{idProduct}=="043f", MODE="0660", GROUP="plugdev", TAG+="uaccess"$' "$rule" \
    || fail "rule line: $(cat "$rule")"
! grep -q '@' "$rule" || fail "placeholder left in $(cat "$rule")"

for bad in 12345:0007 1209 1209: :0007 12g9:0007 0x1209:0007 1209:0007:1 "12 9:0007"; do
    if sh "$installer" "$bad" --rules-dir "$dir" --no-reload 2> /dev/null; then
        fail "accepted $bad"
    fi
done
[ "$(ls "$dir" | wc -l)" -eq 1 ] || fail "a refused ID left a file: $(ls "$dir")"
echo "ok"
