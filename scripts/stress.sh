#!/usr/bin/env bash
# Runs the driver stress (bench/stress) for as many seeds and steps as asked
# and sums up: steps per second and the count of each kind of step.
#
#   scripts/stress.sh [seeds] [steps per seed] [build folder] [first seed]
# Defaults: 10 seeds of 10000 steps in build/default, seeds 1, 2, 3, ...
# A seed that fails stops the run with the seed and step in its message.
set -euo pipefail
cd "$(dirname "$0")/.."

seeds=${1:-10}
steps=${2:-10000}
build=${3:-build/default}
first=${4:-1}

if [ ! -x "$build/bench/stress/driver_stress" ]; then
    cmake --build "$build" -j "$(nproc)" --target driver_stress
fi

log=$(mktemp)
trap 'rm -f "$log"' EXIT
start=$(date +%s.%N)
for ((seed = first; seed < first + seeds; ++seed)); do
    if ! "$build/bench/stress/driver_stress" --seed "$seed" --steps "$steps" >>"$log" 2>&1; then
        tail -20 "$log" >&2
        echo "stress: seed $seed failed" >&2
        exit 1
    fi
done
end=$(date +%s.%N)
awk -v seeds="$seeds" -v start="$start" -v end="$end" '
    /^seed / { steps += $3; secs += $9 }
    /^  / { name = substr($0, 3, 26); sub(/ +$/, "", name); count[name] += $(NF - 2); ok[name] += substr($(NF - 1), 2); order[name] = ++n }
    END {
        printf "%d seeds, %d steps, %.0f s of stress, %.0f steps/s (wall %.0f s)\n", seeds, steps, secs, steps / secs, end - start
        for (k in order) sorted[order[k]] = k
        for (i = 1; i <= n; ++i) if (sorted[i] != "") printf "  %-26s %10d  (%d succeeded)\n", sorted[i], count[sorted[i]], ok[sorted[i]]
    }' "$log"
