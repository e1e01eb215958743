#!/usr/bin/env bash
# corvane-setup.exe under Wine, with the simulated USB bus reporting the
# camera 1209:0007: a silent install that also installs the camera's driver
# (/S /camera=1209:0007), its files, Start-menu shortcuts and Apps & features
# entry; the driver step on its own (listing, choosing, the errors a
# technician reads); the uninstaller, which takes away what setup added and
# leaves the user's files; and signing with a throwaway certificate.
#   tests/windows/check-installer-under-wine.sh <windows build root>
# The build root is the one scripts/test-windows.sh fills (the package, the
# 64-bit orvex.sys and the simulated bus).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
root=$(realpath "${1:?usage: check-installer-under-wine.sh <windows build root>}")
source "$here/wine-common.sh"
started=$SECONDS

failures=0
check() { # description, condition result (0 = ok)
    if [ "$2" -eq 0 ]; then echo "ok: $1"; else echo "FAILED: $1"; failures=$((failures + 1)); fi
}
not_shown() { echo "not checked under Wine: $1"; }

installer=$root/package/corvane-setup.exe
bus=$root/x86_64/checks/orvexsimbus.sys
driver64=$root/x86_64/sys/orvex.sys
for file in "$installer" "$bus" "$driver64"; do
    [ -f "$file" ] || { echo "FAILED: missing $file (build it with scripts/test-windows.sh)"; exit 1; }
done
work=$root/installer-check
rm -rf "$work"
mkdir -p "$work"

cmake -S "$here/installer" -B "$root/x86_64/installer-checks" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-x86_64.cmake" >/dev/null
cmake --build "$root/x86_64/installer-checks" >/dev/null
simbus_control=$root/x86_64/installer-checks/orvex-simbus-control.exe
# From here on every check reports its result and the script goes on.
set +e

grep -q 'file format pei-i386' <<<"$(i686-w64-mingw32-objdump -f "$installer")"
check "the delivered installer is a 32-bit program, for 32- and 64-bit Windows" $?

# The delivered installer needs Wine's 32-bit loader, a 32-bit Linux
# program; where the kernel cannot start those, the same installer script
# is built as a 64-bit program and that one is run: same pages, files,
# registry entry and driver step, but Program Files and the registry are
# seen without the 32-bit redirection that the delivered one gets on x64.
wine32=$(dirname "$WINE64")/wine
if [ -x "$wine32" ] && "$wine32" --version >/dev/null 2>&1; then
    run_installer=("$wine32" "$installer")
    program_files="Program Files (x86)"
    view=/reg:32
    run_setup() { timeout -k 10 "$1" "$wine32" "${@:2}" </dev/null; }
else
    echo "not checked under Wine: the delivered 32-bit installer itself. This machine's kernel does not start"
    echo "  32-bit Linux programs ($(bash -c "\"$wine32\" --version" 2>&1 | head -1)), so Wine's 32-bit loader"
    echo "  cannot run; the 64-bit build of the same installer script is run in its place."
    bash "$repo/scripts/package-windows.sh" --x64 --out "$work/x64" "$root" | sed 's/^/  /'
    [ -f "$work/x64/corvane-setup-x64.exe" ] || { echo "FAILED: the 64-bit build of the installer"; exit 1; }
    installer=$work/x64/corvane-setup-x64.exe
    program_files="Program Files"
    view=/reg:64
    run_setup() { wine_run "$@"; }
fi

wine_prefix_ensure "$root/wine" || exit 1
drive_c=$WINEPREFIX/drive_c
folder=$drive_c/$program_files/corvane
start_menu=$drive_c/ProgramData/Microsoft/Windows/Start\ Menu/Programs/corvane
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\corvane'
setup() { wine_run 120 "$folder/orvex-driver-setup.exe" "$@"; }

mkdir -p "$drive_c/simbus"
cp "$bus" "$here/programs/simbus/orvexsimbus.inf" "$drive_c/simbus/"
wine_run 120 "$simbus_control" connect 'C:\simbus'
check "the simulated bus is connected and reports the camera 1209:0007" $?

listing=$(wine_run 120 "$root/x86_64/driver-setup/orvex-driver-setup.exe" /list 2>/dev/null | tr -d '\r')
echo "$listing" | sed 's/^/  /'
grep -q '^ *1  1209:0007 .*(no driver)' <<<"$listing"
check "before setup the driver step lists the camera, without a driver" $?

echo "-- silent install with the camera's driver"
run_setup 300 "$installer" /S /camera=1209:0007
status=$?
wine_settle
check "corvane-setup /S /camera=1209:0007 exits with 0 (got $status)" $((status != 0))

missing=""
for file in corvane.exe orvex.dll README.txt orvex-driver-setup.exe uninstall.exe driver/orvex.inf driver/orvex.sys; do
    [ -f "$folder/$file" ] || missing+=" $file"
done
check "corvane.exe, orvex.dll, the driver step, the uninstaller and the driver package are in C:\\$program_files\\corvane${missing:+ (missing:$missing)}" $([ -z "$missing" ]; echo $?)
cmp -s "$folder/driver/orvex.sys" "$driver64"
check "the driver package holds the x64 orvex.sys, the running Windows' own" $?

lnk_target() { strings -a "$1" 2>/dev/null; strings -a -el "$1" 2>/dev/null; }
grep -qi 'corvane\\corvane.exe' <<<"$(lnk_target "$start_menu/corvane.lnk")"
check "the Start menu's corvane shortcut opens corvane.exe" $?
grep -qi 'corvane\\orvex-driver-setup.exe' <<<"$(lnk_target "$start_menu/Install the driver for a camera.lnk")"
check "the Start menu's \"Install the driver for a camera\" shortcut runs the driver step" $?

entry=$(wine_run 60 reg query "$key" $view 2>/dev/null | tr -d '\r')
value() { sed -n "s/^ *$1 *REG_[A-Z_]* *//p" <<<"$entry"; }
[ "$(value DisplayName)" = corvane ] && [ "$(value DisplayVersion)" = 0.8.0 ] && [ "$(value Publisher)" = orvex ]
check "Apps & features lists corvane 0.8.0 by orvex" $?
[ "$(value UninstallString)" = "\"C:\\$program_files\\corvane\\uninstall.exe\"" ]
check "its uninstall string runs the installed uninstaller (got $(value UninstallString))" $?
size=$(value EstimatedSize)
[ -n "$size" ] && [ $((size)) -gt 500 ]
check "its size is the installed files' (EstimatedSize $((size)) KB)" $?

grep -q '^CameraHardwareId *= *"USB\\VID_1209&PID_0007"' "$folder/driver/orvex.inf"
check "the installed INF names the camera's hardware ID" $?
published=$(grep -l -s '^CameraHardwareId *= *"USB\\VID_1209&PID_0007"' "$drive_c"/windows/inf/*.inf || true)
check "the filled INF is in the driver store (${published##*/})" $([ -n "$published" ]; echo $?)
listing=$(setup /list 2>/dev/null | tr -d '\r')
echo "$listing" | sed 's/^/  /'
grep -q '1209:0007 .*(driver: orvex)' <<<"$listing"
check "the driver step lists the camera as served by orvex" $?

echo "-- the driver step on its own"
listing_case() { # expected exit code, expected sentence, stdin, arguments...
    local code=$1 sentence=$2 input=$3; shift 3
    local output status
        output=$(printf '%s' "$input" | timeout -k 10 120 "$WINE64" "$folder/orvex-driver-setup.exe" "$@" 2>/dev/null | tr -d '\r')
    status=$?
    grep -qF "$sentence" <<<"$output" && [ "$status" -eq "$code" ]
    check "orvex-driver-setup ${*:-(picking \"${input%$'\n'}\")}: exit $code, \"$sentence\" (got $status: $(grep -v '^Press Enter' <<<"$output" | tail -1))" $?
}
listing_case 0 "The driver is installed for the camera 1209:0007" $'1\n'
listing_case 4 "No camera chosen; nothing was installed." $'7\n'
listing_case 1 "No camera with the USB ID 1209:9999 is connected." "" /camera=1209:9999
listing_case 4 "four hexadecimal digits, a colon and four more" "" /camera=12:0007
run_setup 300 "$installer" /S /camera=1209:9999
status=$?
wine_settle
check "a silent install for a camera that is not connected exits with the driver step's 1 (got $status)" $((status != 1))

cp "$folder/driver/orvex.inf" "$work/orvex.inf"
sed -i '/^CameraHardwareId/d' "$folder/driver/orvex.inf"
listing_case 5 "The driver's setup file is missing or damaged" "" /camera=1209:0007
cp "$work/orvex.inf" "$folder/driver/orvex.inf"
not_shown "\"administrator rights needed\": Wine runs every program as an administrator"
not_shown "\"Windows refused the driver\": Wine checks no driver signature and refuses no package"
not_shown "the order of devices with and without a driver: the simulated bus reports one device (driver_setup_text_tests checks the order)"
not_shown "a device's own description: the simulated bus reports none (Windows shows the camera's product name)"

echo "-- uninstall"
printf 'user file' >"$folder/camera1.adj"
printf 'backup' >"$folder/camera1.BAK"
run_setup 300 "$folder/uninstall.exe" /S || true
wine_settle
left=""
for file in corvane.exe orvex.dll README.txt orvex-driver-setup.exe uninstall.exe driver; do
    [ -e "$folder/$file" ] && left+=" $file"
done
check "the uninstaller removes the installed files${left:+ (left:$left)}" $([ -z "$left" ]; echo $?)
[ -f "$folder/camera1.adj" ] && [ -f "$folder/camera1.BAK" ]
check "the user's .adj file and its backup stay" $?
[ ! -e "$start_menu" ]
check "the Start-menu shortcuts and their folder are gone" $?
! wine_run 60 reg query "$key" $view >/dev/null 2>&1
check "the Apps & features entry is gone" $?
left=$(grep -l -s '^CameraHardwareId *= *"USB\\VID_1209&PID_0007"' "$drive_c"/windows/inf/*.inf || true)
check "the driver package is gone from the driver store${left:+ (left: $left)}" $([ -z "$left" ]; echo $?)

wine_run 60 "$simbus_control" disconnect >/dev/null || true

echo "-- signing with a throwaway certificate"
password="throwaway-$RANDOM-$RANDOM"
printf '%s' "$password" >"$work/password"
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj '/CN=corvane check' \
    -keyout "$work/key.pem" -out "$work/certificate.pem" 2>/dev/null
openssl pkcs12 -export -inkey "$work/key.pem" -in "$work/certificate.pem" -out "$work/certificate.p12" \
    -passout "file:$work/password"
output=$(CORVANE_SIGN_PASSWORD_FILE=$work/password bash "$repo/scripts/package-windows.sh" \
             --sign "$work/certificate.p12" --out "$work/signed" "$root" 2>&1)
status=$?
check "the package script signs with a certificate given (exit $status)" $status
! grep -qF "$password" <<<"$output"
check "the password appears nowhere in its output" $?
osslsigncode verify -CAfile "$work/certificate.pem" -in "$work/signed/corvane-setup.exe" >"$work/verify.log" 2>&1
check "the installer carries a valid signature by that certificate" $?

# Signed payload: the installed programs, driver and uninstaller.
if [ "$program_files" = "Program Files" ]; then
    CORVANE_SIGN_PASSWORD=$password bash "$repo/scripts/package-windows.sh" \
        --sign "$work/certificate.p12" --x64 --out "$work/signed" "$root" >/dev/null 2>&1
    signed_installer=$work/signed/corvane-setup-x64.exe
else
    signed_installer=$work/signed/corvane-setup.exe
fi
run_setup 300 "$signed_installer" /S '/D=C:\signed' || true
wine_settle
unsigned=""
for file in corvane.exe orvex.dll orvex-driver-setup.exe uninstall.exe driver/orvex.sys; do
    osslsigncode verify -CAfile "$work/certificate.pem" -in "$drive_c/signed/$file" >/dev/null 2>&1 || unsigned+=" $file"
done
check "its programs, library, driver and uninstaller are signed too${unsigned:+ (unsigned:$unsigned)}" $([ -z "$unsigned" ]; echo $?)

output=$(CORVANE_SIGN_PASSWORD="wrong-$password" bash "$repo/scripts/package-windows.sh" \
             --sign "$work/certificate.p12" --out "$work/refused" "$root" 2>&1)
status=$?
[ $status -ne 0 ] && grep -q "could not sign" <<<"$output" && [ ! -f "$work/refused/corvane-setup.exe" ]
check "a wrong password stops the package with a plain message and no installer" $?
! grep -qF "$password" <<<"$output"
check "the wrong password appears nowhere in the output either" $?

rm -rf "$work"
echo "-- installer checks: $failures failed, in $((SECONDS - started)) s"
exit $((failures != 0))
