# What the Wine window checks share, sourced after wine-common.sh (its prefix
# must be in place): a virtual display of the script's own, the Japanese
# form fonts, and a bounded wait.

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

# wine_start_display file: starts Xvfb on a free display, which it writes to
# file, and exports DISPLAY. The display, and the editor whose job is in
# editor_job when the script ends, go with the script.
wine_start_display() {
    local file=$1
    exec 5>"$file"
    Xvfb -displayfd 5 -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb=$!
    exec 5>&-
    local previous_exit_trap
    previous_exit_trap=$(trap -p EXIT | sed "s/^trap -- '\(.*\)' EXIT$/\1/")
    editor_job=
    trap 'if [ -n "$editor_job" ]; then kill $editor_job 2>/dev/null || true; fi; kill '"$xvfb"' 2>/dev/null || true; '"$previous_exit_trap" EXIT
    wait_for 20 "the virtual display starting" test -s "$file"
    export DISPLAY=:$(head -1 "$file")
}

# The form's fonts, on Japanese Windows only, come from the IPA fonts here.
wine_map_japanese_fonts() {
    local fonts_reg=$WINEPREFIX/drive_c/font-replacements.reg
    {
        printf '\xff\xfe'
        printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\Wine\\Fonts\\Replacements]\r\n"ＭＳ ゴシック"="IPAGothic"\r\n"ＭＳ Ｐゴシック"="IPAPGothic"\r\n' |
            iconv -f UTF-8 -t UTF-16LE
    } >"$fonts_reg"
    wine_run 60 regedit /S 'C:\font-replacements.reg'
    wine_settle
}
