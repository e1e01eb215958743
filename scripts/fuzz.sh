#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (build/fuzz) and runs each
# for the given number of seconds (default 60) from its seed corpus, as many
# at once as the machine has cores. Prints one row per target:
#   target | executions | executions/s | coverage (features) | corpus size | findings
# The corpora grow in build/fuzz/corpus/<target>/; an input that found
# something is kept in build/fuzz/findings/<target>/ and the run fails.
# Copy such an input into tests/fuzz/corpus/<target>/ once it is mended.
# The kernel targets run persistently (drivers loaded once, full checks
# every FUZZ_CHECK_EVERY inputs, default 1000); a finding of theirs also
# leaves the inputs since the last full check in
# build/fuzz/findings/<target>/window-<first>-<last>/, to replay one by one.
# FUZZ_BUILD names another build folder.
#
#   scripts/fuzz.sh [seconds per target] [target...]
#   scripts/fuzz.sh build         (only builds the targets)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
jobs=${FUZZ_JOBS:-$(nproc)}
build=${FUZZ_BUILD:-build/fuzz}
# Coverage feedback comes from the code being fuzzed, not from the layers
# under it (tests/fuzz/coverage-ignore.txt); the sanitizers cover all of it.
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
flags+=" -fsanitize-coverage-ignorelist=$PWD/tests/fuzz/coverage-ignore.txt"

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCORVANE_BUILD_EDITOR=OFF -DCORVANE_FUZZ=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$build" -j "$jobs" --target fuzz_targets
[ "$seconds" = build ] && exit 0

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for dir in tests/fuzz/corpus/*/; do
        targets+=("$(basename "$dir")")
    done
fi

# Longest input per target: descriptors and control requests need room.
max_len() {
    case $1 in
        configuration_descriptor) echo 65536 ;;
        device_control) echo 8192 ;;
        adj_load) echo 4096 ;;
        pipe_open) echo 1024 ;;
        endpoint_walk) echo 300 ;;
        *) echo 256 ;;
    esac
}

# The kernel targets keep their stack between inputs, so libFuzzer's leak
# check after each input would take the stack for a leak; they run their own
# at every full check instead (LeakSanitizer still checks at exit).
leaks_per_input() {
    case $1 in
        pipe_open|device_control|configuration_descriptor|camera_chain) echo 0 ;;
        *) echo 1 ;;
    esac
}
export -f leaks_per_input

# AddressSanitizer holds freed memory back (its quarantine) to catch a use
# after free. The kernel targets free about 100 KB per input through the
# stack, so the default 256 MB made nearly every allocation fault in a fresh
# page (a third of camera_chain's time) and held 450 MB; 16 MB still holds
# back what the last hundred or so inputs freed.
quarantine_mb() {
    case $1 in
        pipe_open|device_control|configuration_descriptor|camera_chain) echo 16 ;;
        *) echo 256 ;;
    esac
}
export -f quarantine_mb

run_one() {
    local target=$1 seconds=$2 build=$3 maxlen=$4
    local work="$build/corpus/$target" findings="$build/findings/$target" log="$build/logs/$target.log"
    mkdir -p "$work" "$findings" "$(dirname "$log")"
    rm -rf "${findings:?}"/* 2>/dev/null || true
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:symbolize=1:quarantine_size_mb="$(quarantine_mb "$target")" \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    FUZZ_WINDOW_DIR="$findings" \
        "$build/tests/fuzz/fuzz_$target" "$work" "tests/fuzz/corpus/$target" \
            -max_total_time="$seconds" -max_len="$maxlen" -timeout=60 -rss_limit_mb=4096 \
            -detect_leaks="$(leaks_per_input "$target")" \
            -print_final_stats=1 -artifact_prefix="$findings/" >"$log" 2>&1 || true
}
export -f run_one

printf '%s\n' "${targets[@]}" | while read -r t; do echo "$t $(max_len "$t")"; done |
    xargs -P "$jobs" -L 1 bash -c 'run_one "$0" '"$seconds $build"' "$1"'

status=0
printf '%-26s | %12s | %12s | %20s | %11s | %s\n' target executions executions/s "coverage (features)" "corpus size" findings
for target in "${targets[@]}"; do
    log="$build/logs/$target.log"
    execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
    rate=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
    last=$(grep -E '^#[0-9]+' "$log" | tail -1)
    features=$(grep -o 'ft: [0-9]*' <<<"$last" | grep -o '[0-9]*$' || true)
    corpus=$(find "$build/corpus/$target" -type f | wc -l)
    found=$(find "$build/findings/$target" -maxdepth 1 -type f | wc -l)
    windows=$(find "$build/findings/$target" -mindepth 1 -maxdepth 1 -type d | wc -l)
    # A window of inputs kept at a full check may come without a crash file.
    [ "$found" -eq 0 ] && found=$windows
    printf '%-26s | %12s | %12s | %20s | %11s | %s\n' "$target" "${execs:-?}" "${rate:-?}" "${features:-?}" "$corpus" "$found"
    if [ "$found" -ne 0 ] || [ -z "$execs" ]; then
        status=1
        echo "   $target: see $log and $build/findings/$target/" >&2
    fi
done
exit $status
