# Sourced by the Wine checks: a fresh, headless Wine prefix of their own and
# a time limit on every Wine call, so nothing waits for a display, a
# keyboard or a hung process.

WINE64=$(command -v wine64 || echo /usr/lib/wine/wine64)
WINESERVER=$(command -v wineserver || echo /usr/lib/wine/wineserver)
[ -x "$WINE64" ] || { echo "wine64 not found (install Debian's wine64)"; exit 1; }

unset DISPLAY WAYLAND_DISPLAY
# no Mono or Gecko installers, no menu entries
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export WINEARCH=win64
export WINEDEBUG=-all

# A Windows path for a file of this machine (Wine maps Z: to /).
windows_path() { local path; path=$(realpath "$1"); echo "Z:${path//\//\\}"; }

# wine_run seconds program arguments...: runs a Windows program with a time
# limit and no input.
wine_run() {
    local seconds=$1; shift
    timeout -k 10 "$seconds" "$WINE64" "$@" </dev/null
}

# Waits for the prefix's processes (services, device hosts) to end; kills
# them if they do not.
wine_settle() {
    timeout 60 "$WINESERVER" -w || "$WINESERVER" -k || true
}

# Uses the prefix in WINEPREFIX when a caller has prepared one (it then
# removes it too), otherwise creates one under $1.
wine_prefix_ensure() {
    if [ -n "${WINEPREFIX:-}" ] && [ -f "$WINEPREFIX/system.reg" ]; then
        echo "Wine prefix $WINEPREFIX"
        return 0
    fi
    wine_prefix_create "$1"
}

# Ends the prefix's processes, waits for its server to have written the
# registry back, and removes it.
wine_prefix_remove() {
    timeout 30 "$WINESERVER" -k 2>/dev/null || true
    timeout 30 "$WINESERVER" -w 2>/dev/null || true
    rm -rf "$WINEPREFIX"
}

# Creates a prefix of its own under $1 and sets WINEPREFIX; it is removed on
# exit.
wine_prefix_create() {
    mkdir -p "$1"
    WINEPREFIX=$(mktemp -d "$(realpath "$1")/prefix.XXXXXX")
    export WINEPREFIX
    trap wine_prefix_remove EXIT
    echo "Wine prefix $WINEPREFIX: first start (wineboot -i)"
    local started=$SECONDS
    if ! wine_run 400 wineboot -i >"$WINEPREFIX.wineboot.log" 2>&1; then
        echo "wineboot failed or timed out:"; tail -20 "$WINEPREFIX.wineboot.log"
        return 1
    fi
    wine_settle
    rm -f "$WINEPREFIX.wineboot.log"
    echo "Wine prefix ready after $((SECONDS - started)) s"
}

# Has Wine trace every call into ntoskrnl's pool routines (relay channel;
# with it on, Wine also traces each driver's entry, dispatch and unload
# routine). Takes effect for the processes started afterwards, so the
# prefix's services are let go first.
wine_trace_pool_calls() {
    cat >"$WINEPREFIX/drive_c/relay.reg" <<'REG'
REGEDIT4

[HKEY_CURRENT_USER\Software\Wine\Debug]
"RelayInclude"="ntoskrnl.exe.ExAllocatePool;ntoskrnl.exe.ExAllocatePoolWithTag;ntoskrnl.exe.ExAllocatePoolWithQuota;ntoskrnl.exe.ExAllocatePoolWithQuotaTag;ntoskrnl.exe.ExFreePool;ntoskrnl.exe.ExFreePoolWithTag"
REG
    wine_run 60 regedit /S 'C:\relay.reg'
    wine_settle
}

# "address name" for each routine of a driver image as linked, so that the
# addresses in Wine's trace can be named.
driver_symbols() { # image, output file
    x86_64-w64-mingw32-nm -C --defined-only "$1" |
        awk '($2 == "T" || $2 == "t") && $3 !~ /^\./ {
                 name = $0; sub(/^[^ ]+ [^ ]+ /, "", name); sub(/\(.*/, "", name); print $1, name }' >"$2"
}
