#!/usr/bin/env bash
# Reads the PE headers of the Windows binaries and checks what Windows
# relies on when it loads them: machine, PE32/PE32+, subsystem, entry point,
# the modules they import from, and for orvex.dll the export ordinals and the
# operation behind each of them; and that a program bound to orvex.dll the
# editor's way imports it by those ordinals.
#   tests/windows/check-pe-headers.sh <windows build root>
# The build root holds i686/ and x86_64/, each with sys/orvex.sys,
# liborvex/orvex.dll and editor/corvane.exe (scripts/test-windows.sh builds
# them there).
set -uo pipefail

root=${1:?usage: check-pe-headers.sh <windows build root>}
failures=0

pass() { echo "ok: $*"; }
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
expect() { # description, actual, wanted
    if [ "$2" = "$3" ]; then pass "$1"; else fail "$1: got '$2', want '$3'"; fi
}

# The COFF machine field, read from the file itself: 14c i386, 8664 AMD64.
coff_machine() {
    local header
    header=$(od -An -tu4 -j60 -N4 "$1" | tr -d ' ')
    od -An -tx2 -j$((header + 4)) -N2 "$1" | tr -d ' '
}

# The PE image checksum computed over the file (the checksum field taken as
# zero), in hex, as Windows computes it for the drivers it loads.
computed_checksum() {
    local header size
    header=$(od -An -tu4 -j60 -N4 "$1" | tr -d ' ')
    size=$(stat -c %s "$1")
    od -An -v -tu2 "$1" | awk -v field=$(((header + 24 + 64) / 2)) -v size="$size" '
        { for (i = 1; i <= NF; i++) { if (word != field && word != field + 1) sum += $i; word++ } }
        END {
            # (od pads an odd last byte with zero, as the checksum does)
            while (sum > 65535) sum = (sum % 65536) + int(sum / 65536)
            printf "%08x\n", sum + size
        }'
}

# One value of the optional header as objdump prints it ("Magic  010b ...").
header_field() { # headers, field name
    awk -v name="$2" '$1 == name { print $2; exit }' <<<"$1"
}

imported_modules() { # headers
    awk '/DLL Name:/ { print $3 }' <<<"$1" | sort -u
}

# The address of a symbol relative to the image base, in hex.
symbol_rva() { # nm tool, image, symbol, image base (hex)
    local address
    address=$("$1" "$2" | awk -v name="$3" '$3 == name { print $1; exit }')
    [ -n "$address" ] || return 1
    printf '%x\n' $((16#$address - 16#$4))
}

check_imports() { # label, headers, allowed modules (lower case)...
    local label=$1 headers=$2; shift 2
    local module modules
    modules=$(imported_modules "$headers")
    [ -n "$modules" ] || fail "$label imports nothing"
    for module in $modules; do
        local lower=${module,,} allowed=no name
        for name in "$@"; do [ "$lower" = "$name" ] && allowed=yes; done
        if [ $allowed = yes ]; then pass "$label imports from $module"; else fail "$label imports from $module"; fi
    done
}

check_common() { # label, image, triple, machine, magic
    local label=$1 image=$2 triple=$3
    expect "$label machine" "$(coff_machine "$image")" "$4"
    expect "$label optional header magic" "$(header_field "$headers" Magic)" "$5"
    local characteristics
    characteristics=$(header_field "$headers" Characteristics)
    expect "$label keeps its relocations" $((characteristics & 0x1)) 0
}

check_driver() { # arch, triple, machine, magic, entry symbol
    local arch=$1 triple=$2 image=$root/$1/sys/orvex.sys label="orvex.sys ($1)"
    [ -f "$image" ] || { fail "$label missing: $image"; return; }
    headers=$("$triple-objdump" -p "$image")
    check_common "$label" "$image" "$triple" "$3" "$4"
    expect "$label subsystem (native)" "$(header_field "$headers" Subsystem)" 00000001
    local characteristics
    characteristics=$(header_field "$headers" Characteristics)
    expect "$label is an image, not a DLL" $((characteristics & 0x2000)) 0
    local entry base
    entry=$(header_field "$headers" AddressOfEntryPoint)
    base=$(header_field "$headers" ImageBase)
    expect "$label entry point is $5" "$(printf '%x' $((16#$entry)))" "$(symbol_rva "$triple-nm" "$image" "$5" "$base")"
    expect "$label checksum (Windows checks it for drivers)" "$(header_field "$headers" CheckSum)" "$(computed_checksum "$image")"
    check_imports "$label" "$headers" ntoskrnl.exe hal.dll usbd.sys
    grep -q 'DLL Name: ntoskrnl.exe' <<<"$headers" && pass "$label imports the kernel" || fail "$label does not import ntoskrnl.exe"
}

# Ordinal and operation, as the editor binds them.
operations=(2:UsbOpenDevice 3:UsbCloseDevice 4:UsbOpenPipe 6:UsbControlRequest 7:UsbCheckDevice
            9:UsbFinishOpen 11:UsbGetConfigurationDescriptor)

check_library() { # arch, triple, machine, magic, entry symbol, stdcall (yes/no)
    local arch=$1 triple=$2 image=$root/$1/liborvex/orvex.dll label="orvex.dll ($1)"
    [ -f "$image" ] || { fail "$label missing: $image"; return; }
    headers=$("$triple-objdump" -p "$image")
    check_common "$label" "$image" "$triple" "$3" "$4"
    expect "$label subsystem (Windows)" "$(header_field "$headers" Subsystem)" 00000002
    local characteristics
    characteristics=$(header_field "$headers" Characteristics)
    expect "$label is a DLL" $((characteristics & 0x2000)) $((0x2000))
    local entry base
    entry=$(header_field "$headers" AddressOfEntryPoint)
    base=$(header_field "$headers" ImageBase)
    expect "$label entry point is $5" "$(printf '%x' $((16#$entry)))" "$(symbol_rva "$triple-nm" "$image" "$5" "$base")"
    check_imports "$label" "$headers" kernel32.dll setupapi.dll

    # "[   i] +base[   o] rva Export RVA" and "[   i] Name", i = ordinal - base
    local exports names
    exports=$(awk '/^Export Address Table -- Ordinal Base/ { inside = 1; next }
                   inside && /Export RVA/ { gsub(/[][+]|base/, " "); print $2, $3; next }
                   inside && NF == 0 { exit }' <<<"$headers")
    names=$(awk '/^\[Ordinal\/Name Pointer\] Table/ { inside = 1; next }
                 inside && NF == 0 { exit }
                 inside { gsub(/[][]/, " "); print $1, $2 }' <<<"$headers")
    local ordinal_base
    ordinal_base=$(awk '/^Ordinal Base/ { print $3; exit }' <<<"$headers")
    expect "$label exports exactly the ordinals 2 3 4 6 7 9 11" "$(awk '{ print $1 }' <<<"$exports" | sort -n | xargs)" "2 3 4 6 7 9 11"

    local entry_pair ordinal operation rva symbol named_index
    for entry_pair in "${operations[@]}"; do
        ordinal=${entry_pair%%:*}
        operation=${entry_pair#*:}
        rva=$(awk -v o="$ordinal" '$1 == o { print $2 }' <<<"$exports")
        symbol=$operation
        if [ "$6" = yes ]; then
            symbol=$("$triple-nm" "$image" | awk -v p="_$operation@" 'index($3, p) == 1 { print $3; exit }')
        fi
        expect "$label ordinal $ordinal carries $operation" "$rva" "$(symbol_rva "$triple-nm" "$image" "$symbol" "$base")"
        named_index=$(awk -v n="$operation" '$2 == n { print $1 }' <<<"$names")
        expect "$label name $operation is ordinal $ordinal" "$((named_index + ordinal_base))" "$ordinal"
    done
}

# A program bound to orvex.dll through the ordinal import library: every
# import from orvex.dll by ordinal, no name, and exactly the seven ordinals.
check_ordinal_binding() { # label, image, triple
    local label=$1 image=$2
    local thunks
    thunks=$("$3-objdump" -p "$image" | awk '/DLL Name: orvex.dll/ { inside = 1; next }
                                             inside && NF == 0 { exit }
                                             inside && $1 ~ /^[0-9a-f]+$/ { print $1 }')
    local thunk by_name=0 ordinals=()
    for thunk in $thunks; do
        # the top bit of a thunk marks an import by ordinal, the low 16 bits hold it
        if [ "${thunk:0:1}" = 8 ] && { [ ${#thunk} = 8 ] || [ ${#thunk} = 16 ]; }; then
            ordinals+=($((16#${thunk: -4})))
        else
            by_name=$((by_name + 1))
        fi
    done
    expect "$label imports nothing from orvex.dll by name" "$by_name" 0
    expect "$label imports the ordinals 2 3 4 6 7 9 11" "$(printf '%s\n' "${ordinals[@]}" | sort -n | xargs)" "2 3 4 6 7 9 11"
}

# The program bound to orvex.dll the editor's way.
check_binding() { # arch, triple
    local image=$root/$1/liborvex/orvex-binding-check.exe label="orvex-binding-check.exe ($1)"
    [ -f "$image" ] || { fail "$label missing: $image"; return; }
    check_ordinal_binding "$label" "$image" "$2"
}

# The editor: a Windows GUI program that needs nothing but Windows itself and
# orvex.dll (its C++ runtime linked in), bound by ordinal, with its version
# and its application manifest.
check_editor() { # arch, triple, machine, magic, manifest architecture
    local arch=$1 triple=$2 image=$root/$1/editor/corvane.exe label="corvane.exe ($1)"
    [ -f "$image" ] || { fail "$label missing: $image"; return; }
    headers=$("$triple-objdump" -p "$image")
    check_common "$label" "$image" "$triple" "$3" "$4"
    expect "$label subsystem (Windows GUI)" "$(header_field "$headers" Subsystem)" 00000002
    local characteristics
    characteristics=$(header_field "$headers" Characteristics)
    expect "$label is a program, not a DLL" $((characteristics & 0x2000)) 0
    check_imports "$label" "$headers" kernel32.dll user32.dll gdi32.dll comdlg32.dll comctl32.dll msvcrt.dll orvex.dll
    grep -qi 'DLL Name: orvex.dll' <<<"$headers" && pass "$label imports orvex.dll" || fail "$label does not import orvex.dll"
    check_ordinal_binding "$label" "$image" "$triple"

    local resources
    resources=$("$triple-windres" -i "$image" -O rc 2>/dev/null)
    grep -q 'VALUE "FileVersion", "0.8.0.0"' <<<"$resources" && pass "$label has its version resource" ||
        fail "$label has no version resource"
    grep -q '^1 24 ' <<<"$resources" && pass "$label has an application manifest" || fail "$label has no manifest"
    local manifest
    manifest=$(awk '/^1 24 / { inside = 1; next } inside && /^END/ { exit } inside' <<<"$resources" | tr -d '\n')
    local wanted
    for wanted in 'name=""Microsoft.Windows.Common-Controls"" version=""6.0.0.0""' \
                  'level=""asInvoker""' '>true</dpiAware>' "processorArchitecture=\"\"$5\"\""; do
        grep -qF "$wanted" <<<"$manifest" && pass "$label manifest: $wanted" || fail "$label manifest lacks $wanted"
    done
}

check_driver i686 i686-w64-mingw32 014c 010b _DriverEntry@8
check_driver x86_64 x86_64-w64-mingw32 8664 020b DriverEntry
check_library i686 i686-w64-mingw32 014c 010b _DllMain@12 yes
check_library x86_64 x86_64-w64-mingw32 8664 020b DllMain no
check_binding i686 i686-w64-mingw32
check_binding x86_64 x86_64-w64-mingw32
check_editor i686 i686-w64-mingw32 014c 010b x86
check_editor x86_64 x86_64-w64-mingw32 8664 020b amd64

if [ $failures -ne 0 ]; then
    echo "PE header checks: $failures FAILED"
    exit 1
fi
echo "PE header checks passed"
