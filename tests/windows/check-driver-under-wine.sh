#!/usr/bin/env bash
# Loads the 64-bit orvex.sys under Wine as a kernel service installed from
# orvex.inf, starts and stops it, and reads Wine's own trace to show that
# DriverEntry ran and returned STATUS_SUCCESS, that DriverUnload ran, and
# that every pool block the driver took it gave back.
#   tests/windows/check-driver-under-wine.sh <windows build root>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(realpath "${1:?usage: check-driver-under-wine.sh <windows build root>}")
source "$here/wine-common.sh"

driver=$root/x86_64/sys/orvex.sys
checker=$root/x86_64/checks/orvex-service-check.exe
inf=$here/../../sys/windows/orvex.inf
for file in "$driver" "$checker" "$inf"; do
    [ -f "$file" ] || { echo "FAILED: missing $file"; exit 1; }
done

wine_prefix_ensure "$root/wine"

# The INF's install folder: the INF with the driver beside it.
staging=$WINEPREFIX/drive_c/orvex-install
mkdir -p "$staging"
cp "$inf" "$driver" "$staging/"

# Wine traces the calls into ntoskrnl's pool routines (relay), and with the
# relay channel on it also traces each driver's entry and unload routine.
cat >"$WINEPREFIX/drive_c/relay.reg" <<'REG'
REGEDIT4

[HKEY_CURRENT_USER\Software\Wine\Debug]
"RelayInclude"="ntoskrnl.exe.ExAllocatePool;ntoskrnl.exe.ExAllocatePoolWithTag;ntoskrnl.exe.ExAllocatePoolWithQuota;ntoskrnl.exe.ExAllocatePoolWithQuotaTag;ntoskrnl.exe.ExFreePool;ntoskrnl.exe.ExFreePoolWithTag"
REG
wine_run 60 regedit /S 'C:\relay.reg'
# Services and the driver host start again with the trace switched on.
wine_settle

trace=$root/wine-driver-trace.log
echo "installing orvex.sys from orvex.inf as a kernel service, starting and stopping it"
set +e
WINEDEBUG=-all,+relay,+ntoskrnl wine_run 180 "$checker" 'C:\orvex-install\orvex.inf' OrvexInstall.NT orvex >"$trace" 2>&1
status=$?
set -e
wine_settle
grep -a -E '^(service|driver files|services of|removed|StartService|Setup|Open|Control|the INF|Query|Delete)' "$trace" || true
echo "(full trace: $trace)"

# The driver's routines by address as linked, to name the table entries.
symbols=$root/wine-driver-symbols.txt
x86_64-w64-mingw32-nm -C --defined-only "$driver" |
    awk '($2 == "T" || $2 == "t") && $3 !~ /^\./ { name = $0; sub(/^[^ ]+ [^ ]+ /, "", name); sub(/\(.*/, "", name); print $1, name }' >"$symbols"
set +e
awk -v symbols="$symbols" -f "$here/driver-trace.awk" "$trace"
analysis=$?
set -e
if [ $status -ne 0 ]; then
    echo "FAILED: orvex-service-check exited with $status"
    exit 1
fi
exit $analysis
