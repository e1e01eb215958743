#!/usr/bin/env bash
# Loads orvex.dll (32-bit unless x86_64 is given) under Wine by ordinal, on a
# machine without a camera: with GetProcAddress (orvex-library-check.exe says
# what it checks), and bound at load time through the ordinal import library, as the editor
# binds it (orvex-binding-check.exe, built beside the DLL).
#   tests/windows/check-library-under-wine.sh <windows build root> [i686|x86_64]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(realpath "${1:?usage: check-library-under-wine.sh <windows build root> [i686|x86_64]}")
export WINE_BUILD_ARCH=${2:-i686}
source "$here/wine-common.sh"

library=$root/$WINE_BUILD_ARCH/liborvex/orvex.dll
checker=$root/$WINE_BUILD_ARCH/checks/orvex-library-check.exe
for file in "$library" "$checker" "$root/$WINE_BUILD_ARCH/liborvex/orvex-binding-check.exe"; do
    [ -f "$file" ] || { echo "FAILED: missing $file"; exit 1; }
done

wine_prefix_ensure "$root/wine"
echo "loading orvex.dll by ordinal"
wine_run 120 "$checker" "$(windows_path "$library")"
echo "binding orvex.dll at load time by ordinal, as the editor does"
wine_run 120 "$root/$WINE_BUILD_ARCH/liborvex/orvex-binding-check.exe"
