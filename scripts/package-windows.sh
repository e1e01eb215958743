#!/usr/bin/env bash
# Packs the 32-bit Windows deliverables, as scripts/test-windows.sh has built
# them under <build root>, into <build root>/package/corvane-windows-x86.zip:
# corvane.exe, orvex.dll, orvex.sys, orvex.inf and README.txt.
#   scripts/package-windows.sh [build root, default build/windows]
set -euo pipefail
cd "$(dirname "$0")/.."
root=${1:-build/windows}

package=$root/package
staging=$package/corvane-windows-x86
files=("$root/i686/editor/corvane.exe" "$root/i686/liborvex/orvex.dll" "$root/i686/sys/orvex.sys"
       sys/windows/orvex.inf packaging/windows/README.txt)
for file in "${files[@]}"; do
    [ -f "$file" ] || { echo "FAILED: missing $file (build it with scripts/test-windows.sh)"; exit 1; }
done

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
