#!/usr/bin/env bash
# Starts the editor under Xvfb with the embedded simulated camera, clicks
# READ ($9) and saves a picture of the window.
#   tests/e2e/screenshot.sh [path/to/corvane] [output.png]
set -euo pipefail
corvane=${1:-build/default/editor/corvane}
output=${2:-editor-after-read.png}
display=:$((90 + RANDOM % 100))

Xvfb "$display" -screen 0 1280x1024x24 >/dev/null 2>&1 &
xvfb=$!
trap 'kill $editor 2>/dev/null || true; kill $xvfb 2>/dev/null || true' EXIT
export DISPLAY=$display
sleep 1
"$corvane" >/dev/null 2>&1 &
editor=$!

# The main window is the largest window the program shows.
window=""
for attempt in $(seq 50); do
    best=0
    for id in $(xdotool search --name corvane 2>/dev/null || true); do
        read -r width height < <(xdotool getwindowgeometry "$id" | sed -n 's/.*Geometry: \([0-9]*\)x\([0-9]*\).*/\1 \2/p')
        if [ $((width * height)) -gt "$best" ]; then best=$((width * height)); window=$id; fi
    done
    [ "$best" -gt 10000 ] && break
    sleep 0.2
done
[ -n "$window" ] || { echo "the editor's window did not appear" >&2; exit 1; }
read -r x y < <(xdotool getwindowgeometry "$window" | sed -n 's/.*Position: \([0-9]*\),\([0-9]*\).*/\1 \2/p')

# READ ($9) sits at the left of the ADJ ALL group, below the grid.
xdotool mousemove $((x + 115)) $((y + 438)) click 1
sleep 2
import -window "$window" "$output"
echo "saved $output"
