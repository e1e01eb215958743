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
source "$here/wine-display.sh"


wine_prefix_ensure "$root/wine"
wine_start_display "$root/xvfb-screenshot.display"
wine_map_japanese_fonts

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
