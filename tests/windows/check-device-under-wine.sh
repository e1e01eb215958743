#!/usr/bin/env bash
# orvex.sys and orvex.dll of one build (32-bit unless x86_64 is given)
# together under Wine, with a simulated USB bus reporting the camera: the INF
# installs the driver for the camera's hardware ID, orvex.dll drives it by
# ordinal (control requests, and one the camera leaves unanswered, which the
# library's 5 s limit must end), the device is removed and the driver
# unloaded. Wine's trace then shows DriverEntry and AddDevice succeeding, the
# driver's dispatch routines at work, DriverUnload, and every pool block
# tagged "Wdm " freed again.
#   tests/windows/check-device-under-wine.sh <windows build root> [i686|x86_64]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(realpath "${1:?usage: check-device-under-wine.sh <windows build root> [i686|x86_64]}")
export WINE_BUILD_ARCH=${2:-i686}
source "$here/wine-common.sh"

driver=$root/$WINE_BUILD_ARCH/sys/orvex.sys
library=$root/$WINE_BUILD_ARCH/liborvex/orvex.dll
checker=$root/$WINE_BUILD_ARCH/checks/orvex-device-check.exe
bus=$root/$WINE_BUILD_ARCH/checks/orvexsimbus.sys
inf=$here/../../sys/windows/orvex.inf
for file in "$driver" "$library" "$checker" "$bus" "$inf"; do
    [ -f "$file" ] || { echo "FAILED: missing $file"; exit 1; }
done

wine_prefix_ensure "$root/wine"

# What a technician does: the camera's hardware ID filled into the INF.
staging=$WINEPREFIX/drive_c/orvex-device
mkdir -p "$staging"
sed 's/^\(CameraHardwareId *= *\)".*"/\1"USB\\VID_1209\&PID_0007"/' "$inf" >"$staging/orvex.inf"
grep -q 'CameraHardwareId *= *"USB\\VID_1209&PID_0007"' "$staging/orvex.inf" ||
    { echo "FAILED: could not fill in the hardware ID"; exit 1; }
cp "$driver" "$library" "$bus" "$here/programs/simbus/orvexsimbus.inf" "$staging/"

wine_trace_pool_calls

trace=$root/wine-device-trace.log
echo "installing the simulated bus; orvex.sys is installed for the camera it reports"
set +e
WINEDEBUG=-all,+relay,+ntoskrnl,+plugplay wine_run 300 "$checker" 'C:\orvex-device' >"$trace" 2>&1
status=$?
set -e
wine_settle
grep -a -E '^(ok|FAILED|not checked|not reachable|the unanswered|all checks|some checks|orvex.inf|simulated|service|SetupDi|Setup|Update|registering)' "$trace" || true
echo "(full trace: $trace)"

symbols=$root/wine-driver-symbols.txt
driver_symbols "$driver" "$symbols"
set +e
awk -v symbols="$symbols" -v device=1 -f "$here/driver-trace.awk" "$trace"
analysis=$?
set -e
# The control request the camera leaves unanswered: orvex.dll's limit asks
# for its cancel, which Wine must accept (it never reaches the driver there).
if grep -a -q 'Ret  ntdll.NtCancelIoFileEx() retval=00000000' "$trace"; then
    echo "ok: orvex.dll's limit cancelled the unanswered request with CancelIoEx, and Wine found it"
else
    echo "FAILED: the trace shows no successful NtCancelIoFileEx: orvex.dll's limit did not cancel the request"
    analysis=1
fi
if [ $status -ne 0 ]; then
    echo "FAILED: orvex-device-check exited with $status"
    exit 1
fi
exit $analysis
