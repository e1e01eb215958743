#!/usr/bin/env bash
# corvane-setup.exe under Wine on a virtual display, with the simulated USB
# bus reporting the camera 1209:0007, as a technician at the bench uses it:
#  - the PE headers of the installer and of the driver step (window
#    programs, the machine, only the expected imports);
#  - a silent install that also installs the camera's driver
#    (/S /camera=1209:0007): its files, Start-menu shortcuts and Apps &
#    features entry, the camera now served by orvex.sys, and Wine's own trace
#    showing the driver's AddDevice and the device's start; corvane.exe,
#    started from its shortcut's target, opens its window;
#  - the driver step from the command line: the errors a technician reads;
#  - the uninstaller, which takes away what setup added and leaves the
#    user's files;
#  - the driver step's window, in a fresh prefix: the list with the camera
#    without a driver, the camera chosen with the mouse, Install, the result
#    (screenshots under <build root>/installer-screens);
#  - signing with a throwaway certificate.
# It takes about two to four minutes on two cores, mostly Wine starting.
#   tests/windows/check-installer-under-wine.sh <windows build root>
# The build root is the one scripts/test-windows.sh fills (the package, the
# 64-bit orvex.sys and the simulated bus).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
root=$(realpath "${1:?usage: check-installer-under-wine.sh <windows build root>}")
source "$here/wine-common.sh"
# The installer checks run in a 64-bit prefix, with the 64-bit loader and
# symbol reader (where wine-common.sh chooses them per build).
if declare -F wine_use_arch >/dev/null; then
    wine_use_arch x86_64
    WINE64=$WINE
fi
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
    -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-x86_64.cmake" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
cmake --build "$root/x86_64/installer-checks" >/dev/null
simbus_control=$root/x86_64/installer-checks/orvex-simbus-control.exe
# From here on every check reports its result and the script goes on.
set +e

# PE headers: the file format (machine), the subsystem (a window program:
# Windows opens no console for it) and the modules it imports, each of which
# every supported Windows has.
pe_check() { # file, description, wanted format, allowed modules...
    local file=$1 what=$2 format=$3; shift 3
    local headers unexpected="" module
    headers=$(x86_64-w64-mingw32-objdump -p "$file" 2>/dev/null)
    grep -q "file format $format\$" <<<"$(x86_64-w64-mingw32-objdump -f "$file" 2>/dev/null)"
    check "$what is $format" $?
    grep -q '^Subsystem[[:space:]]*00000002' <<<"$headers"
    check "$what is a window program (GUI subsystem): $(sed -n 's/^Subsystem[[:space:]]*//p' <<<"$headers")" $?
    for module in $(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers" | tr 'A-Z' 'a-z'); do
        [[ " $* " == *" $module "* ]] || unexpected+=" $module"
    done
    check "$what imports only Windows' own modules${unexpected:+ (unexpected:$unexpected)}" \
        $([ -z "$unexpected" ]; echo $?)
}
nsis_modules="advapi32.dll comctl32.dll gdi32.dll kernel32.dll ole32.dll shell32.dll user32.dll"
setup_modules="advapi32.dll comctl32.dll kernel32.dll msvcrt.dll newdev.dll setupapi.dll shell32.dll user32.dll"
pe_check "$installer" "the delivered installer (for 32- and 64-bit Windows)" pei-i386 $nsis_modules
pe_check "$root/i686/driver-setup/orvex-driver-setup.exe" "the 32-bit driver step" pei-i386 $setup_modules
pe_check "$root/x86_64/driver-setup/orvex-driver-setup.exe" "the 64-bit driver step" pei-x86-64 $setup_modules

# A virtual display of its own for every Wine program of the check; it
# ends with the script.
screens=$root/installer-screens
rm -rf "$screens"
mkdir -p "$screens"
exec 5>"$work/xvfb.display"
Xvfb -displayfd 5 -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
exec 5>&-
jobs_to_end=()
trap 'kill '"$xvfb"' 2>/dev/null' EXIT
# wait_for seconds description command...: polls every 0.2 s; the
# watchdog names what never happened.
wait_for() {
    local tries=$(($1 * 5)) what=$2; shift 2
    while [ $tries -gt 0 ]; do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.2
        tries=$((tries - 1))
    done
    echo "  (waited in vain: $what)"
    return 1
}
wait_for 20 "the virtual display starting" test -s "$work/xvfb.display" || { echo "FAILED: Xvfb did not start"; exit 1; }
export DISPLAY=:$(head -1 "$work/xvfb.display")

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
    run_installer=("$WINE64" "$installer")
    program_files="Program Files"
    view=/reg:64
    run_setup() { wine_run "$@"; }
fi

own_prefix=no
wine_prefix_ensure "$root/wine" || exit 1
trap -p EXIT | grep -q wine_prefix_remove && own_prefix=yes
cleanup() {
    local job
    for job in "${jobs_to_end[@]}"; do kill "$job" 2>/dev/null; done
    [ "$own_prefix" = yes ] && wine_prefix_remove
    kill "$xvfb" 2>/dev/null
}
trap cleanup EXIT
use_prefix() {
    drive_c=$WINEPREFIX/drive_c
    folder=$drive_c/$program_files/corvane
    start_menu=$drive_c/ProgramData/Microsoft/Windows/Start\ Menu/Programs/corvane
}
use_prefix
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\corvane'
setup() { wine_run 120 "$folder/orvex-driver-setup.exe" "$@"; }

connect_bus() {
    mkdir -p "$drive_c/simbus"
    cp "$bus" "$here/programs/simbus/orvexsimbus.inf" "$drive_c/simbus/"
    wine_run 120 "$simbus_control" connect 'C:\simbus' >/dev/null
    check "the simulated bus is connected and reports the camera 1209:0007" $?
}
connect_bus

listing=$(wine_run 120 "$root/x86_64/driver-setup/orvex-driver-setup.exe" /list 2>/dev/null | tr -d '\r')
echo "$listing" | sed 's/^/  /'
grep -q '^ *1  1209:0007 .*(no driver)' <<<"$listing"
check "before setup the driver step lists the camera, without a driver" $?

echo "-- silent install with the camera's driver"
# Wine traces the driver host's calls into orvex.sys (relay channel, kept to
# the pool calls) and its Plug and Play steps; the prefix's services start
# again with the install, so they trace too.
wine_trace_pool_calls >/dev/null
trace=$root/wine-installer-trace.log
WINEDEBUG=-all,+relay,+ntoskrnl,+plugplay run_setup 300 "$installer" /S /camera=1209:0007 2>"$trace"
status=$?
wine_settle
# Windows starts the device as soon as its driver is installed; Wine when
# the bus lists the device again, which here is at the next start of the
# prefix's services: the driver step's listing after the install.
served=$(WINEDEBUG=-all,+relay,+ntoskrnl,+plugplay setup /list 2>>"$trace" | tr -d '\r')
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

# The trace: orvex's entry routine (its address gives where Wine loaded the
# image), then its AddDevice for the camera and, right after, the Plug and
# Play request Wine sends to start the device, through orvex's DispatchPnp.
symbols=$work/orvex-symbols.txt
driver_symbols "$folder/driver/orvex.sys" "$symbols"
eval "$(awk -v symbols="$symbols" '
    function hexvalue(text,    value, i, digit) {
        text = tolower(text); sub(/^0x/, "", text); value = 0
        for (i = 1; i <= length(text); i++) {
            digit = index("0123456789abcdef", substr(text, i, 1)) - 1
            if (digit < 0) break
            value = value * 16 + digit
        }
        return value
    }
    function after(text, key,    at) {
        at = index(text, key); if (!at) return ""
        text = substr(text, at + length(key)); match(text, /^[0-9A-Fa-f]+/); return substr(text, 1, RLENGTH)
    }
    BEGIN {
        while ((getline line < symbols) > 0) { split(line, f, " "); linked[f[2]] = hexvalue(f[1]) }
        add_status = "none"; start_status = "none"; own_requests = 0
    }
    /Call driver init .*Services\\\\orvex"\)/ { delta = hexvalue(after($0, "Call driver init ")) - linked["DriverEntry"]; loaded = 1; next }
    loaded && /load_function_driver AddDevice routine [0-9A-Fa-f]+ returned / {
        if (hexvalue(after($0, "AddDevice routine ")) - delta == linked["AddDevice"]) {
            add_status = $NF; sub(/\.$/, "", add_status); added = 1
        }
        next
    }
    # The first PnP request after AddDevice, the start: orvex passes it to
    # the bus, then reads and configures the camera with requests of its
    # own (other IRPs, dispatched to the bus on the same thread) before it
    # returns.
    added && start_status == "none" && /Call driver dispatch / {
        routine = hexvalue(after($0, "Call driver dispatch ")) - delta
        tid = substr($0, 1, index($0, ":") - 1)
        if (!starting && routine == linked["DispatchPnp"]) { starting = 1; start_tid = tid; start_irp = after($0, "irp=") }
        else if (starting && tid == start_tid && after($0, "irp=") != start_irp) own_requests++
        next
    }
    starting && start_status == "none" && /Ret  driver dispatch / {
        if (hexvalue(after($0, "Ret  driver dispatch ")) - delta == linked["DispatchPnp"] && after($0, "irp=") == start_irp)
            start_status = after($0, "retval=")
    }
    END { printf "add_status=%s start_status=%s own_requests=%d\n", add_status, start_status, own_requests }
' "$trace")"
[ "$add_status" = 0 ]
check "Wine's trace: orvex's AddDevice ran for the camera and returned STATUS_SUCCESS (got $add_status)" $?
[ "$start_status" = 00000000 ] && [ "$own_requests" -gt 0 ]
check "Wine's trace: the device was started (orvex's DispatchPnp for the request after AddDevice sent the camera $own_requests request(s) of its own and returned $start_status)" $?
echo "  (trace: $trace)"

# corvane.exe from the shortcut's target, as the Start menu starts it.
target=$(lnk_target "$start_menu/corvane.lnk" | grep -o -i -m1 '[a-z]:\\[^"]*\\corvane\.exe')
unix_target=$drive_c/$(sed 's/^[A-Za-z]:\\//; s/\\/\//g' <<<"$target")
if [ -f "$unix_target" ]; then
    (cd "$(dirname "$unix_target")" && timeout -k 5 90 "$WINE64" "$unix_target" </dev/null >/dev/null 2>&1) &
    editor=$!
    jobs_to_end+=("$editor")
    window=$(timeout -k 5 60 xdotool search --sync --onlyvisible --name '^Corvane Rev\.0\.8$' 2>/dev/null | head -1)
    check "corvane.exe from the shortcut's target ($target) opens its window Corvane Rev.0.8" $([ -n "$window" ]; echo $?)
    if [ -n "$window" ]; then
        import -window root "$screens/editor-from-shortcut.png" 2>/dev/null && echo "  screenshot: $screens/editor-from-shortcut.png"
        timeout -k 5 20 xdotool windowfocus --sync "$window" 2>/dev/null
        xdotool key alt+F4
    fi
    wait_for 30 "corvane.exe ending after Alt+F4" bash -c "! kill -0 $editor" || kill "$editor" 2>/dev/null
    wait "$editor" 2>/dev/null
    wine_settle
else
    check "the corvane shortcut's target is an installed file (got '$target')" 1
fi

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
echo "$served" | sed 's/^/  /'
grep -q '1209:0007 .*(driver: orvex)' <<<"$served"
check "the driver step lists the camera as served by orvex" $?

echo "-- the driver step from the command line"
listing_case() { # expected exit code, expected sentence, arguments...
    local code=$1 sentence=$2; shift 2
    local output status
    output=$(timeout -k 10 120 "$WINE64" "$folder/orvex-driver-setup.exe" "$@" </dev/null 2>/dev/null | tr -d '\r')
    status=$?
    grep -qF "$sentence" <<<"$output" && [ "$status" -eq "$code" ]
    check "orvex-driver-setup $*: exit $code, \"$sentence\" (got $status: $(tail -1 <<<"$output"))" $?
}
listing_case 0 "The driver is installed for the camera 1209:0007" /camera=1209:0007
listing_case 1 "No camera with the USB ID 1209:9999 is connected." /camera=1209:9999
listing_case 4 "four hexadecimal digits, a colon and four more" /camera=12:0007
listing_case 4 "usage: orvex-driver-setup" /camera=1209:0007 /list
run_setup 300 "$installer" /S /camera=1209:9999
status=$?
wine_settle
check "a silent install for a camera that is not connected exits with the driver step's 1 (got $status)" $((status != 1))

cp "$folder/driver/orvex.inf" "$work/orvex.inf"
sed -i '/^CameraHardwareId/d' "$folder/driver/orvex.inf"
listing_case 5 "The driver's setup file is missing or damaged" /camera=1209:0007
cp "$work/orvex.inf" "$folder/driver/orvex.inf"
not_shown "\"administrator rights needed\": Wine runs every program as an administrator"
not_shown "\"Windows refused the driver\": Wine checks no driver signature and refuses no package"
not_shown "the order of devices with and without a driver: the simulated bus reports one device (driver_setup_text_tests checks the order)"
not_shown "/list writing into the console of the cmd.exe that started it (AttachConsole): the check reads the output through a pipe"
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

echo "-- the driver step's window, as the technician uses it (a fresh prefix: the camera without a driver)"
wine_settle
[ "$own_prefix" = yes ] && wine_prefix_remove
wine_prefix_create "$root/wine" >/dev/null || exit 1
own_prefix=yes
trap cleanup EXIT
use_prefix
connect_bus
title='^Install the driver for a camera$'
# open_window output file, status file: the shortcut's target, started as
# the Start menu starts it; its result sentence goes to the output file.
open_window() {
    rm -f "$1" "$2"
    (timeout -k 5 180 "$WINE64" "$driver_step" </dev/null >"$1" 2>/dev/null; echo $? >"$2") &
    jobs_to_end+=($!)
    window=$(timeout -k 5 60 xdotool search --sync --onlyvisible --name "$title" 2>/dev/null | head -1)
    [ -n "$window" ] || return 1
    sleep 1
    eval "$(xdotool getwindowgeometry --shell "$window")"
}
# at x y: a click at a point of the window, in dialog units (the window is
# 330 x 190 of them; the X window holds its client area only).
at() { timeout -k 5 20 xdotool mousemove --sync $((X + $1 * WIDTH / 330)) $((Y + $2 * HEIGHT / 190)) click 1; }
shot() { import -window root "$screens/$1.png" 2>/dev/null && echo "  screenshot: $screens/$1.png"; }
exit_status() { cat "$1" 2>/dev/null || echo none; }

# The installer as the technician runs it: the folder page (Install), the
# files, and the last page, which offers the driver step, ticked; Finish
# then opens the driver step's window.
setup_title='^corvane 0\.8\.0 Setup *$'
(timeout -k 5 240 "${run_installer[@]}" </dev/null >/dev/null 2>&1; echo $? >"$work/installer-status") &
jobs_to_end+=($!)
installer_window=$(timeout -k 5 90 xdotool search --sync --onlyvisible --name "$setup_title" 2>/dev/null | head -1)
if [ -n "$installer_window" ]; then
    sleep 1
    timeout -k 5 20 xdotool windowfocus --sync "$installer_window" 2>/dev/null
    xdotool key Return             # Install, on the folder page
    wait_for 120 "the installer writing its uninstaller" test -f "$folder/uninstall.exe"
    sleep 3
    shot installer-finish-page
    timeout -k 5 20 xdotool windowfocus --sync "$installer_window" 2>/dev/null
    xdotool key Return             # Finish, with the driver step ticked
    wait_for 60 "the installer ending after Finish" test -s "$work/installer-status"
    [ "$(exit_status "$work/installer-status")" = 0 ]
    check "the installer, driven through its pages, ends with 0 (got $(exit_status "$work/installer-status"))" $?
    window=$(timeout -k 5 60 xdotool search --sync --onlyvisible --name "$title" 2>/dev/null | head -1)
    check "Finish on the last page, ticked, opens the driver step's window" $([ -n "$window" ]; echo $?)
    if [ -n "$window" ]; then
        eval "$(xdotool getwindowgeometry --shell "$window")"
        at 298 176                 # Cancel
        wait_for 30 "the driver step's window closing after Cancel" \
            bash -c "! xdotool search --onlyvisible --name '$title'"
        check "Cancel closes that window" $?
    fi
else
    check "the installer opens its window ($setup_title)" 1
fi
wine_settle

target=$(lnk_target "$start_menu/Install the driver for a camera.lnk" | grep -o -i -m1 '[a-z]:\\[^"]*\\orvex-driver-setup\.exe')
driver_step=$drive_c/$(sed 's/^[A-Za-z]:\\//; s/\\/\//g' <<<"$target")
output=$work/window-output.txt
ended=$work/window-status
if open_window "$output" "$ended"; then
    check "the Start menu's \"Install the driver for a camera\" opens the driver step's window" 0
    shot driver-setup-list
    at 40 44                       # the camera's row, the first
    sleep 0.5
    shot driver-setup-chosen
    at 244 176                     # Install
    wait_for 120 "the install's result in the window" grep -q . "$output"
    sleep 1
    shot driver-setup-installed
    sentence=$(tr -d '\r' <"$output")
    grep -qF "The driver is installed for the camera 1209:0007" <<<"$sentence"
    check "Install for the chosen camera says: $sentence" $?
    listing=$(setup /list 2>/dev/null | tr -d '\r')
    grep -q '1209:0007 .*(driver: orvex)' <<<"$listing"
    check "the camera is now served by orvex ($(grep 1209 <<<"$listing"))" $?
    at 298 176                     # Close
    wait_for 30 "the window ending after Close" test -s "$ended"
    [ "$(exit_status "$ended")" = 0 ]
    check "Close ends the window with exit 0 after the install (got $(exit_status "$ended"))" $?
else
    check "the Start menu's \"Install the driver for a camera\" ($target) opens the driver step's window" 1
fi
if open_window "$output" "$ended"; then
    at 244 176                     # Install with nothing chosen: the button is off
    sleep 1
    at 298 176                     # Cancel
    wait_for 30 "the window ending after Cancel" test -s "$ended"
    [ "$(exit_status "$ended")" = 4 ] && [ ! -s "$output" ]
    check "Install with no camera chosen does nothing; Cancel then ends with exit 4 (got $(exit_status "$ended"))" $?
else
    check "the driver step's window opens a second time" 1
fi
wine_settle

echo "-- signing with a throwaway certificate"
password="throwaway-$RANDOM-$RANDOM"
printf '%s' "$password" >"$work/password"
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj '/CN=corvane check' \
    -keyout "$work/key.pem" -out "$work/certificate.pem" 2>/dev/null
openssl pkcs12 -export -inkey "$work/key.pem" -in "$work/certificate.pem" -out "$work/certificate.p12" \
    -passout "file:$work/password"

# Each delivered binary signed on its own and verified: the 32-bit editor,
# library and driver, the 64-bit driver, and both driver steps.
mkdir -p "$work/each"
unsigned=""
for file in i686/editor/corvane.exe i686/liborvex/orvex.dll i686/sys/orvex.sys x86_64/sys/orvex.sys \
            i686/driver-setup/orvex-driver-setup.exe x86_64/driver-setup/orvex-driver-setup.exe; do
    copy=$work/each/${file//\//-}
    cp "$root/$file" "$copy"
    CORVANE_SIGN_PKCS12=$work/certificate.p12 CORVANE_SIGN_PASSWORD_FILE=$work/password \
        bash "$repo/packaging/windows/sign.sh" "$copy" >/dev/null 2>&1 &&
        osslsigncode verify -CAfile "$work/certificate.pem" -in "$copy" >/dev/null 2>&1 || unsigned+=" $file"
done
check "corvane.exe, orvex.dll, both orvex.sys and both driver steps are signed and verify${unsigned:+ (failed:$unsigned)}" \
    $([ -z "$unsigned" ]; echo $?)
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
