#!/usr/bin/env bash
# Loads orvex.sys (32-bit unless x86_64 is given) under Wine as a kernel
# service installed from orvex.inf, starts and stops it, and reads Wine's
# own trace to show that DriverEntry ran and returned STATUS_SUCCESS, that DriverUnload ran, and
# that every pool block the driver took it gave back.
#   tests/windows/check-driver-under-wine.sh <windows build root> [i686|x86_64]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(realpath "${1:?usage: check-driver-under-wine.sh <windows build root> [i686|x86_64]}")
export WINE_BUILD_ARCH=${2:-i686}
source "$here/wine-common.sh"

driver=$root/$WINE_BUILD_ARCH/sys/orvex.sys
checker=$root/$WINE_BUILD_ARCH/checks/orvex-service-check.exe
inf=$here/../../sys/windows/orvex.inf
for file in "$driver" "$checker" "$inf"; do
    [ -f "$file" ] || { echo "FAILED: missing $file"; exit 1; }
done

wine_prefix_ensure "$root/wine"

# The INF's install folder: the INF with the driver beside it.
staging=$WINEPREFIX/drive_c/orvex-install
mkdir -p "$staging"
cp "$inf" "$driver" "$staging/"

wine_trace_pool_calls

trace=$root/wine-driver-trace.log
echo "installing orvex.sys from orvex.inf as a kernel service, starting and stopping it"
set +e
WINEDEBUG=-all,+relay,+ntoskrnl wine_run 180 "$checker" 'C:\orvex-install\orvex.inf' OrvexInstall.NT orvex >"$trace" 2>&1
status=$?
set -e
wine_settle
grep -a -E '^(service|driver files|services of|removed|StartService|Setup|Open|Control|the INF|Query|Delete)' "$trace" || true
echo "(full trace: $trace)"

symbols=$root/wine-driver-symbols.txt
driver_symbols "$driver" "$symbols"
set +e
awk -v symbols="$symbols" -f "$here/driver-trace.awk" "$trace"
analysis=$?
set -e
if [ $status -ne 0 ]; then
    echo "FAILED: orvex-service-check exited with $status"
    exit 1
fi
exit $analysis
