#!/bin/sh
# Installs the udev rule that lets corvane open the camera with the given
# USB vendor and product ID (as lsusb shows them) without root, and has udev
# apply it to a camera that is already plugged in.
#
#   sudo packaging/udev/install-udev-rule.sh VVVV:PPPP
#
# Options:
#   --rules-dir DIR  install into DIR instead of /etc/udev/rules.d
#   --no-reload      do not ask udev to reload its rules and re-apply them
set -eu

usage() {
    echo "usage: $0 VVVV:PPPP [--rules-dir DIR] [--no-reload]" >&2
    echo "  VVVV:PPPP: the camera's USB vendor and product ID in hexadecimal, as lsusb shows them" >&2
    exit 2
}

id=""
rules_dir=/etc/udev/rules.d
reload=yes
while [ $# -gt 0 ]; do
    case "$1" in
    --rules-dir) [ $# -ge 2 ] || usage; rules_dir=$2; shift 2 ;;
    --no-reload) reload=no; shift ;;
    -h|--help) usage ;;
    -*) usage ;;
    *) [ -z "$id" ] || usage; id=$1; shift ;;
    esac
done
[ -n "$id" ] || usage

# One to four hexadecimal digits on each side of the colon, nothing else.
case "$id" in
*:*:*) valid=no ;;
*:*)
    vendor=${id%%:*}
    product=${id#*:}
    valid=yes
    for half in "$vendor" "$product"; do
        case "$half" in
        ""|?????*|*[!0-9A-Fa-f]*) valid=no ;;
        esac
    done
    ;;
*) valid=no ;;
esac
if [ "$valid" != yes ]; then
    echo "$0: \"$id\" is not a USB vendor and product ID such as 1209:0007" >&2
    exit 2
fi

# sysfs shows the IDs as four lower-case digits, and udev compares them as text.
vendor=$(printf '%04x' "0x$vendor")
product=$(printf '%04x' "0x$product")

template=$(dirname "$0")/70-orvex-camera.rules.in
rule="$rules_dir/70-orvex-camera-$vendor-$product.rules"
if ! [ -d "$rules_dir" ] || ! [ -w "$rules_dir" ]; then
    echo "$0: cannot write to $rules_dir (run it with sudo)" >&2
    exit 1
fi
sed -e "s/@VENDOR@/$vendor/g" -e "s/@PRODUCT@/$product/g" -e "s/@ID@/$vendor:$product/g" "$template" > "$rule.tmp"
chmod 0644 "$rule.tmp"
mv "$rule.tmp" "$rule"
echo "installed $rule"

if [ "$reload" = yes ]; then
    udevadm control --reload-rules
    udevadm trigger --subsystem-match=usb --attr-match=idVendor="$vendor" --attr-match=idProduct="$product"
    echo "udev applies it to the camera now; if it was plugged in, it can be used at once"
fi
