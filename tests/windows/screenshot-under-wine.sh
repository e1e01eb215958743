#!/usr/bin/env bash
# A picture of corvane.exe under Wine on a virtual display, showing the
# values of an .adj file opened with File > Open, for setting beside the
# Linux editor's picture after READ (docs/): under Wine, READ reaches no
# camera (pipe handles do not pass Wine's driver host), so the Windows
# editor shows the same values through the file that READ wrote, and its
# READ is clicked too (it says that no camera answers).
#   tests/windows/screenshot-under-wine.sh <windows build root> <i686|x86_64> <file.adj> <output.png>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(realpath "${1:?usage: screenshot-under-wine.sh <windows build root> <arch> <file.adj> <output.png>}")
export WINE_BUILD_ARCH=${2:?architecture}
values=$(realpath "${3:?file.adj}")
output=$(realpath -m "${4:?output.png}")
source "$here/wine-common.sh"

# wait_for seconds description command...: polls every 0.1 s; a watchdog
# names what never happened.
wait_for() {
    local seconds=$1 what=$2; shift 2
    local tries=$((seconds * 10))
    while [ $tries -gt 0 ]; do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.1
        tries=$((tries - 1))
    done
    echo "FAILED: $what did not happen within $seconds s"
    return 1
}

wine_prefix_ensure "$root/wine"
exec 5>"$root/xvfb-screenshot.display"
Xvfb -displayfd 5 -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
exec 5>&-
previous_exit_trap=$(trap -p EXIT | sed "s/^trap -- '\(.*\)' EXIT$/\1/")
editor_job=
trap 'if [ -n "$editor_job" ]; then kill $editor_job 2>/dev/null || true; fi; kill '"$xvfb"' 2>/dev/null || true; '"$previous_exit_trap" EXIT
wait_for 20 "the virtual display starting" test -s "$root/xvfb-screenshot.display"
export DISPLAY=:$(head -1 "$root/xvfb-screenshot.display")

# The form's fonts, on Japanese Windows only, come from the IPA fonts here.
fonts_reg=$WINEPREFIX/drive_c/font-replacements.reg
{
    printf '\xff\xfe'
    printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\Wine\\Fonts\\Replacements]\r\n"ＭＳ ゴシック"="IPAGothic"\r\n"ＭＳ Ｐゴシック"="IPAPGothic"\r\n' |
        iconv -f UTF-8 -t UTF-16LE
} >"$fonts_reg"
wine_run 60 regedit /S 'C:\font-replacements.reg'
wine_settle

work=$root/screenshot-run
rm -rf "$work"
mkdir -p "$work"
cp "$root/$WINE_BUILD_ARCH/editor/corvane.exe" "$root/$WINE_BUILD_ARCH/liborvex/orvex.dll" "$values" "$work/"
(cd "$work" && timeout -k 10 120 "$WINE" corvane.exe </dev/null >/dev/null 2>&1) &
editor_job=$!

main_window() { xdotool search --onlyvisible --name '^Corvane Rev\.0\.8$' | head -1; }
wait_for 60 "the window Corvane Rev.0.8 appearing" main_window
window=$(main_window)
sleep 1
timeout -k 5 20 xdotool windowfocus --sync "$window" || true
xdotool key --delay 80 F10 Down Return      # File > Open
wait_for 15 "the Open dialog" xdotool search --onlyvisible --name '^Open$'
sleep 0.5
timeout -k 5 20 xdotool windowfocus --sync "$(xdotool search --onlyvisible --name '^Open$' | head -1)" || true
xdotool type --delay 40 -- "$(windows_path "$work/$(basename "$values")")"
xdotool key Return
wait_for 15 "the Open dialog closing" sh -c "! xdotool search --onlyvisible --name '^Open\$'"
# READ ($9) clicked, as on Linux: here it says that no camera answers, and
# the box is closed; the focus stays on the button, as there.
eval "$(xdotool getwindowgeometry --shell "$window")"
menu_height=$((HEIGHT - 454))
timeout -k 5 20 xdotool mousemove --sync $((X + 32 + 24 + 60)) $((Y + menu_height + 392 + 16 + 12)) click 1 || true
if wait_for 15 "the box of READ" xdotool search --onlyvisible --name '^corvane$'; then
    sleep 0.5
    timeout -k 5 20 xdotool windowfocus --sync "$(xdotool search --onlyvisible --name '^corvane$' | head -1)" || true
    xdotool key Return
    wait_for 10 "the box closing" sh -c "! xdotool search --onlyvisible --name '^corvane\$'"
fi
xdotool mousemove 0 0
sleep 2
import -window "$window" "$output"
echo "saved $output"
xdotool key F10 Down Down Down Return       # File > Quit
wait $editor_job || true
editor_job=
