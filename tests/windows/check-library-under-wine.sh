#!/usr/bin/env bash
# Loads the 64-bit orvex.dll under Wine the way the editor binds it, by
# ordinal, on a machine without a camera (orvex-library-check.exe says what
# it checks).
#   tests/windows/check-library-under-wine.sh <windows build root>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(realpath "${1:?usage: check-library-under-wine.sh <windows build root>}")
source "$here/wine-common.sh"

library=$root/x86_64/liborvex/orvex.dll
checker=$root/x86_64/checks/orvex-library-check.exe
for file in "$library" "$checker"; do
    [ -f "$file" ] || { echo "FAILED: missing $file"; exit 1; }
done

wine_prefix_ensure "$root/wine"
echo "loading orvex.dll by ordinal"
wine_run 120 "$checker" "$(windows_path "$library")"
