#!/usr/bin/env bash
# The proof-under-attack stage of the test command, after the sanitizer
# builds (which already replay every fuzz corpus and run the allocation
# sweep as plain tests):
#   stress      the driver stress under ThreadSanitizer and under
#               AddressSanitizer, a few fixed seeds each, about 20,000 steps
#               in all;
#   fuzz-build  the fuzz targets built with clang and libFuzzer (build/fuzz);
#   fuzz        every fuzz target for 30 seconds from its seed corpus, in
#               parallel on the cores.
#
#   scripts/fuzz-ci.sh [stress|fuzz-build|fuzz]     (no argument: all three)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
part=${1:-all}
case "$part" in
all|stress|fuzz-build|fuzz) ;;
*) echo "usage: $0 [stress|fuzz-build|fuzz]" >&2; exit 2 ;;
esac

if [ "$part" = all ] || [ "$part" = stress ]; then
echo "== driver stress under ThreadSanitizer =="
cmake --build build/tsan -j "$jobs" --target driver_stress
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 bash scripts/stress.sh 3 3000 build/tsan 101

echo "== driver stress under AddressSanitizer =="
cmake --build build/asan -j "$jobs" --target driver_stress
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    bash scripts/stress.sh 4 2750 build/asan 201
fi

if [ "$part" = fuzz-build ]; then
echo "== fuzz targets, build =="
bash scripts/fuzz.sh build
fi

if [ "$part" = all ] || [ "$part" = fuzz ]; then
echo "== fuzz targets, 30 s each =="
bash scripts/fuzz.sh 30
fi
