#!/usr/bin/env bash
# Checks that the driver's units call one way: a unit may call only units
# listed below it in the unit list at the top of sys/orvex.h. The symbols
# come from the built library, so a call added anywhere, inline helpers
# included, is seen.
#   check-unit-order.sh <liborvexsys.a> <sys/orvex.h>
set -euo pipefail
archive=$1
header=$2

# The list: the lines of the opening comment that start with "*" and a unit
# name followed by its description, in order from the top.
mapfile -t units < <(awk '
    /^ \*\/$/ { exit }
    /^ \*     [a-z]+  / { print $2 }' "$header")
[ ${#units[@]} -ge 2 ] || { echo "no unit list found in $header" >&2; exit 2; }

declare -A rank
for i in "${!units[@]}"; do rank[${units[$i]}]=$i; done

# unit<TAB>kind<TAB>symbol, for every global definition and every reference.
symbols=$(nm "$archive" | awk '
    /:$/ { unit = $1; sub(/\.cpp\.o:$/, "", unit); sub(/:$/, "", unit); next }
    NF == 2 && $1 == "U" { print unit "\tU\t" $2; next }
    NF == 3 && $2 ~ /^[TDBRVW]$/ { print unit "\tD\t" $3 }')

declare -A owner
while IFS=$'\t' read -r unit kind symbol; do
    [ "$kind" = D ] && owner[$symbol]=$unit
done <<<"$symbols"

failures=0
declare -A seen
while IFS=$'\t' read -r unit kind symbol; do
    [ "$kind" = U ] || continue
    callee=${owner[$symbol]:-}
    [ -n "$callee" ] && [ "$callee" != "$unit" ] || continue
    if [ -z "${rank[$unit]:-}" ] || [ -z "${rank[$callee]:-}" ]; then
        echo "unit not in the list of $header: ${rank[$unit]:+}$unit or $callee" >&2
        failures=$((failures + 1))
        continue
    fi
    if [ "${rank[$callee]}" -le "${rank[$unit]}" ]; then
        key="$unit>$callee>$symbol"
        [ -n "${seen[$key]:-}" ] && continue
        seen[$key]=1
        echo "$unit calls $symbol in $callee, which is not below it" >&2
        failures=$((failures + 1))
    fi
done <<<"$symbols"

if [ $failures -ne 0 ]; then
    echo "$failures call(s) against the order of the units" >&2
    exit 1
fi
echo "the ${#units[@]} units call one way: ${units[*]}"
