#!/usr/bin/env bash
# Runs a Windows build of the editor under Wine on a virtual display: first
# the window tests (vcl_win32_tests.exe, where that build has them: the
# component platform's and the editor window's tests that the Qt build runs
# too, and the native menu, dialogs and message box), then corvane.exe itself, driven with xdotool as a technician would:
# the window and its size, values typed into the DATA column, File > Save All
# ADJ (the file must equal the one the editor's Linux file code writes for
# those values), File > Open, READ without a camera, Help, a screenshot in
# Japanese and Hex, and Quit.
#   tests/windows/check-editor-under-wine.sh <windows build root> [i686|x86_64 [all|window-tests [screenshot.png]]]
# The build root holds <arch>/editor (corvane.exe, and vcl_tests/ where that
# build has the tests, else <arch>/editor-tests/vcl_tests/) and
# <arch>/liborvex/orvex.dll (scripts/test-windows.sh builds them there).
# window-tests runs only the window tests.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_root=$(cd "$here/../.." && pwd)
root=$(realpath "${1:?usage: check-editor-under-wine.sh <windows build root> [i686|x86_64 [all|window-tests [screenshot.png]]]}")
export WINE_BUILD_ARCH=${2:-i686}
what=${3:-all}
screenshot=${4:-$root/editor-window-windows.png}
source "$here/wine-common.sh"
source "$here/wine-display.sh"

editor=$root/$WINE_BUILD_ARCH/editor/corvane.exe
tests=$root/$WINE_BUILD_ARCH/editor/vcl_tests/vcl_win32_tests.exe
[ -f "$tests" ] || tests=$root/$WINE_BUILD_ARCH/editor-tests/vcl_tests/vcl_win32_tests.exe
library=$root/$WINE_BUILD_ARCH/liborvex/orvex.dll
for file in "$editor" "$library"; do
    [ -f "$file" ] || { echo "FAILED: missing $file"; exit 1; }
done

failures=0
pass() { echo "ok: $*"; }
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

# synced description xdotool-arguments...: xdotool's --sync waits until the
# X server shows the change, and waits for ever for a window that never
# answers; each such call gets a limit, and one that reaches it names what
# never happened.
synced() {
    local what=$1; shift
    local status=0
    timeout -k 5 20 xdotool "$@" || status=$?
    if [ $status = 124 ] || [ $status = 137 ]; then
        echo "FAILED: $what did not happen within 20 s (xdotool $1 --sync)"
    fi
    return $status
}

wine_prefix_ensure "$root/wine"

# A display of its own, ended with the script.
wine_start_display "$root/xvfb.display"
wine_map_japanese_fonts
replacements=$(wine_run 60 reg query 'HKCU\Software\Wine\Fonts\Replacements' 2>/dev/null | iconv -f UTF-8 -t UTF-8 -c || true)
grep -q IPAPGothic <<<"$replacements" && pass "the MS Gothic fonts map to the IPA fonts" ||
    fail "the font replacements are not in the prefix"

echo "-- the window tests"
if [ -f "$tests" ]; then
    cp "$library" "$(dirname "$tests")/"
    if wine_run 600 "$tests" --gtest_brief=1; then pass "vcl_win32_tests.exe"; else fail "vcl_win32_tests.exe"; fi
elif [ "$what" = window-tests ]; then
    fail "missing $tests"
else
    echo "not run here: the $WINE_BUILD_ARCH build has no vcl_win32_tests.exe"
fi
if [ "$what" = window-tests ]; then
    [ $failures -eq 0 ] || exit 1
    exit 0
fi

echo "-- corvane.exe driven with xdotool"
work=$root/editor-run
rm -rf "$work"
mkdir -p "$work"
cp "$editor" "$library" "$work/"
saved=$work/typed.adj
reloaded=$work/reloaded.adj
expected=$work/expected.adj

# The bytes the editor's Linux file code writes for the values typed below.
c++ -std=c++20 -O1 -I"$source_root/editor/model/include" -o "$work/write-adjustment-file" \
    "$here/WriteAdjustmentFile.cpp" "$source_root/editor/model/src/AdjustmentFile.cpp" \
    "$source_root/editor/model/src/FileSystem.cpp"
"$work/write-adjustment-file" "$expected" 0=1234 1=-77 480=2147483647

# The message boxes' texts come from Wine's trace of the box.
log=$work/corvane.log
(cd "$work" && WINEDEBUG=-all,+msgbox timeout -k 10 180 "$WINE" corvane.exe </dev/null >"$log" 2>&1) &
editor_job=$!

main_window() { xdotool search --onlyvisible --name '^Corvane Rev\.0\.8$' | head -1; }
visible() { xdotool search --onlyvisible --name "$1" >/dev/null; }
gone() { ! xdotool search --onlyvisible --name "$1" >/dev/null; }
press() { # keys...
    synced "the focus reaching the main window" windowfocus --sync "$window" 2>/dev/null || true
    xdotool key --delay 60 "$@"
}
type_text() { xdotool type --delay 40 -- "$1"; }
menu() { # keys after F10 that reach the item
    press F10 "$@" Return
}
# A box titled corvane with text appears (it is dismissed with Return).
expect_box() { # text, description
    if wait_for 15 "$2" visible '^corvane$'; then
        sleep 0.5
        if grep -qF "MSGBOX_OnInit L\"$1\"" "$log"; then pass "$2"; else fail "$2: the box does not say '$1'"; fi
        synced "the focus reaching the box" \
            windowfocus --sync "$(xdotool search --onlyvisible --name '^corvane$' | head -1)" 2>/dev/null || true
        xdotool key Return
        wait_for 10 "the box closing" gone '^corvane$' || fail "the box did not close"
    else
        fail "$2"
    fi
}
choose_file() { # dialog title, path
    if wait_for 15 "the $1 dialog" visible "^$1\$"; then
        sleep 0.5
        synced "the focus reaching the $1 dialog" \
            windowfocus --sync "$(xdotool search --onlyvisible --name "^$1\$" | head -1)" 2>/dev/null || true
        type_text "$(windows_path "$(dirname "$2")")\\$(basename "$2")"
        xdotool key Return
        wait_for 10 "the $1 dialog closing" gone "^$1\$" || true
    else
        fail "no $1 dialog"
    fi
}
file_of_size() { [ -f "$1" ] && [ "$(stat -c %s "$1")" = 1924 ]; }

if wait_for 60 "the window Corvane Rev.0.8 appearing" main_window; then
    window=$(main_window)
    sleep 1
    eval "$(xdotool getwindowgeometry --shell "$window")"
    # The X window holds the client area and the menu bar above it.
    menu_height=$((HEIGHT - 454))
    if [ "$WIDTH" = 424 ] && [ $menu_height -ge 15 ] && [ $menu_height -le 30 ]; then
        pass "window Corvane Rev.0.8 with a client area of 424 x 454 under a ${menu_height}-pixel menu bar"
    else
        fail "window is ${WIDTH}x${HEIGHT}, not a 424 x 454 client area under a menu bar"
    fi
    client_x=$X
    client_y=$((Y + menu_height))
    click() {
        synced "the pointer reaching $1,$2" mousemove --sync $((client_x + $1)) $((client_y + $2)) click 1 ||
            fail "no click at $1,$2"
    }

    # The grid has the focus on item 0's value cell.
    press Home
    type_text 1234; press Return Down
    type_text -77; press Return End
    type_text 0x7FFFFFFF; press Return
    menu Down Down                     # File > Save All ADJ
    choose_file "Save As" "$saved"
    if wait_for 15 "the saved file" file_of_size "$saved"; then
        if cmp -s "$saved" "$expected"; then pass "Save All ADJ wrote the typed values, as the Linux build writes them"
        else fail "the saved file differs from the Linux build's"; cmp "$saved" "$expected" | head -3 || true; fi
    else
        fail "Save All ADJ wrote no 1924-byte file"
    fi

    # Something else typed, then the file opened over it: saving again must
    # give the file's values, so the grid shows them.
    press Home
    type_text 5; press Return
    menu Down                          # File > Open
    choose_file Open "$saved"
    menu Down Down
    choose_file "Save As" "$reloaded"
    if wait_for 15 "the second saved file" file_of_size "$reloaded" && cmp -s "$reloaded" "$expected"; then
        pass "File > Open showed the file's values"
    else
        fail "after File > Open the grid did not hold the file's values"
    fi

    click $((32 + 24 + 60)) $((392 + 16 + 12))   # READ ($9)
    expect_box "Error: Can't open USB !" "READ without a camera shows the error in a box titled corvane"

    menu Right Down                    # Help > Help
    expect_box "Under Construction !" "Help shows its text"

    # Japanese names and hexadecimal values, for the picture, with the
    # result flags and reserved items in view.
    click $((8 + 2 + 306 + 40)) $((40 + 2 + 17 * 2 + 8))   # a value cell: the grid takes the keys
    press End Prior Prior Prior
    click $((8 + 95 + 20)) 21
    click $((240 + 91 + 20)) 21
    sleep 2
    import -window "$window" "$screenshot"
    pass "screenshot in $screenshot"

    menu Down Down Down                # File > Quit
    status=0
    wait $editor_job || status=$?
    if [ $status = 0 ]; then pass "Quit ends corvane.exe with status 0"; else fail "corvane.exe ended with status $status"; fi
else
    kill $editor_job 2>/dev/null || true
    wait $editor_job 2>/dev/null || true
fi

if [ $failures -ne 0 ]; then
    echo "editor under Wine: $failures FAILED"
    exit 1
fi
echo "editor under Wine: checks passed"
