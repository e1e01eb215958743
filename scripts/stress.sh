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

# Each seed's report is kept in STRESS_LOG when set (a long run can be
# summed while it goes on with scripts/stress-summary.awk).
if [ -n "${STRESS_LOG:-}" ]; then
    log=$STRESS_LOG
    : >"$log"
else
    log=$(mktemp)
    trap 'rm -f "$log"' EXIT
fi
start=$(date +%s.%N)
for ((seed = first; seed < first + seeds; ++seed)); do
    if ! "$build/bench/stress/driver_stress" --seed "$seed" --steps "$steps" >>"$log" 2>&1; then
        tail -20 "$log" >&2
        echo "stress: seed $seed failed" >&2
        exit 1
    fi
done
end=$(date +%s.%N)
echo "wall time $(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.0f", e - s }') s"
awk -f scripts/stress-summary.awk "$log"
