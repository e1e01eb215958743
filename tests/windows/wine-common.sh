# Sourced by the Wine checks: a fresh, headless Wine prefix of their own and
# a time limit on every Wine call, so nothing waits for a display, a
# keyboard or a hung process.

WINESERVER=$(command -v wineserver || echo /usr/lib/wine/wineserver)

unset DISPLAY WAYLAND_DISPLAY
# no Mono or Gecko installers, no menu entries
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export WINEDEBUG=-all

# wine_use_arch i686|x86_64: the loader, the prefix's architecture and the
# symbol reader for one build. A 32-bit driver loads only in a 32-bit
# prefix (WINEARCH=win32), whose loader is wine32's.
wine_use_arch() {
    case "$1" in
    i686)
        WINE=$(command -v wine || echo /usr/lib/wine/wine)
        export WINEARCH=win32
        WINE_NM=i686-w64-mingw32-nm ;;
    x86_64)
        WINE=$(command -v wine64 || echo /usr/lib/wine/wine64)
        export WINEARCH=win64
        WINE_NM=x86_64-w64-mingw32-nm ;;
    *) echo "wine_use_arch: unknown architecture \"$1\" (i686, x86_64)"; exit 2 ;;
    esac
    [ -x "$WINE" ] || { echo "no Wine loader for $1 (Debian: wine32:i386 for i686, wine64 for x86_64)"; exit 1; }
    WINE_BUILD_ARCH=$1
}
[ -z "${WINE_BUILD_ARCH:-}" ] || wine_use_arch "$WINE_BUILD_ARCH"

# wine_arch_runs i686|x86_64: whether that build's loader starts on this
# machine; if not, says why. wine32's loader is an i386 Linux program, which a
# kernel without 32-bit compatibility mode refuses (Exec format error), as
# under a PVM hypervisor.
wine_arch_runs() {
    local loader
    loader=$(wine_use_arch "$1" >/dev/null && echo "$WINE") || { echo "no Wine loader for $1 is installed"; return 1; }
    "$loader" --version >/dev/null 2>&1 && return 0
    if [ "$1" = i686 ] && ! /lib/ld-linux.so.2 --version >/dev/null 2>&1; then
        echo "this machine's kernel ($(uname -r)) runs no 32-bit x86 program (not even /lib/ld-linux.so.2: Exec format error), so wine32's loader cannot start"
    else
        echo "$loader does not start"
    fi
    return 1
}

# A Windows path for a file of this machine (Wine maps Z: to /).
windows_path() { local path; path=$(realpath "$1"); echo "Z:${path//\//\\}"; }

# wine_run seconds program arguments...: runs a Windows program with a time
# limit and no input.
wine_run() {
    local seconds=$1; shift
    timeout -k 10 "$seconds" "$WINE" "$@" </dev/null
}

# Waits for the prefix's processes (services, device hosts) to end; kills
# them if they do not.
wine_settle() {
    timeout 60 "$WINESERVER" -w || "$WINESERVER" -k || true
}

# Uses the prefix in WINEPREFIX when a caller has prepared one of this
# architecture (it then removes it too), otherwise creates one under $1.
wine_prefix_ensure() {
    if [ -n "${WINEPREFIX:-}" ] && [ -f "$WINEPREFIX/system.reg" ] &&
        grep -q "^#arch=$WINEARCH\$" "$WINEPREFIX/system.reg"; then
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

# Has Wine trace every call into ntoskrnl's pool routines, and the cancels
# that programs ask for and drivers make (relay channel; with it on, Wine also
# traces each driver's entry, dispatch and unload routine). Takes effect for the processes started afterwards, so the
# prefix's services are let go first.
wine_trace_pool_calls() {
    cat >"$WINEPREFIX/drive_c/relay.reg" <<'REG'
REGEDIT4

[HKEY_CURRENT_USER\Software\Wine\Debug]
"RelayInclude"="ntoskrnl.exe.ExAllocatePool;ntoskrnl.exe.ExAllocatePoolWithTag;ntoskrnl.exe.ExAllocatePoolWithQuota;ntoskrnl.exe.ExAllocatePoolWithQuotaTag;ntoskrnl.exe.ExFreePool;ntoskrnl.exe.ExFreePoolWithTag;ntdll.NtCancelIoFileEx;ntoskrnl.exe.IoCancelIrp"
REG
    wine_run 60 regedit /S 'C:\relay.reg'
    wine_settle
}

# "address name" for each routine of a driver image as linked, so that the
# addresses in Wine's trace can be named. (On x86 the names carry a leading
# underscore, and __stdcall ones their argument bytes, "_DriverEntry@8".)
driver_symbols() { # image, output file
    "$WINE_NM" -C --defined-only "$1" |
        awk '($2 == "T" || $2 == "t") && $3 !~ /^\./ {
                 name = $0; sub(/^[^ ]+ [^ ]+ /, "", name); sub(/\(.*/, "", name)
                 sub(/^_/, "", name); sub(/@[0-9]+$/, "", name); print $1, name }' >"$2"
}
