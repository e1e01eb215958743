#!/usr/bin/env bash
# Builds everything and runs every test, configured through the presets in
# CMakePresets.json, in this order:
#   asan     an Address- and UndefinedBehaviorSanitizer build of every test
#            (build/asan);
#   tsan     a ThreadSanitizer build of everything that is not Qt: kernel,
#            bus, driver, library, link (build/tsan);
#   ci       the plain build (build/ci) of the programs with the tests that
#            only it can run: the configuration's handling of missing tools,
#            the Debian package unpacked and run, and the Windows binaries
#            and their checks under Wine (scripts/test-windows.sh); then the
#            package itself, left in build/ci/package/;
#   stress   the driver stress under both sanitizers, and every fuzz target
#            for 30 s (scripts/fuzz-ci.sh).
# Every other test runs in both sanitizer builds (the Qt ones in asan alone),
# not a third time in the plain build; the README's "Build time" lists which
# build runs which tests. At the end a table gives each stage's wall-clock
# time and the processor time (user + system) of everything it ran.
set -euo pipefail
cd "$(dirname "$0")/.."

stage_names=()
stage_wall=()
stage_cpu=()
running=
# Processor time, in hundredths of a second, of the finished child processes
# so far (the second line of `times`: their user and system time), in
# $children_cpu. `times` runs in this shell, not in a subshell, which would
# count only its own children.
times_file=$(mktemp)
children_cpu=0
read_children_cpu() {
    times >"$times_file"
    children_cpu=$(awk 'NR == 2 {
        t = 0
        for (i = 1; i <= 2; i++) { split($i, p, /[ms]/); t += p[1] * 60 + p[2] }
        printf "%d\n", t * 100 + 0.5 }' "$times_file")
}
# Runs a command as one stage of the table.
stage() { # name, command...
    local name=$1; shift
    local wall=$SECONDS cpu
    read_children_cpu
    cpu=$children_cpu
    echo "== $name =="
    running=$name
    "$@"
    running=
    stage_names+=("$name")
    stage_wall+=($((SECONDS - wall)))
    read_children_cpu
    stage_cpu+=($((children_cpu - cpu)))
}
print_stages() {
    local i total_wall=0 total_cpu=0
    echo
    printf '%-28s %10s %14s\n' stage "wall (s)" "processor (s)"
    for i in "${!stage_names[@]}"; do
        printf '%-28s %10d %14d\n' "${stage_names[$i]}" "${stage_wall[$i]}" $((stage_cpu[$i] / 100))
        total_wall=$((total_wall + stage_wall[$i]))
        total_cpu=$((total_cpu + stage_cpu[$i]))
    done
    printf '%-28s %10d %14d\n' total "$total_wall" $((total_cpu / 100))
    [ -z "$running" ] || echo "FAILED in stage: $running"
    rm -f "$times_file"
}
# Also when a stage fails: the table shows how far it got.
trap print_stages EXIT

stage "setup (packages)" bash scripts/setup.sh

# The presets leave the number of jobs to these.
export CMAKE_BUILD_PARALLEL_LEVEL=$(nproc)
export CTEST_PARALLEL_LEVEL=$(nproc)

for preset in asan tsan; do
    stage "$preset: configure" cmake --preset "$preset"
    stage "$preset: build" cmake --build --preset "$preset"
    stage "$preset: tests" ctest --preset "$preset"
done

# The steps of `cmake --workflow --preset ci`, one stage each; the Windows
# binaries (the tests labelled windows) are a stage of their own.
stage "ci: configure" cmake --preset ci
stage "ci: build" cmake --build --preset ci
stage "ci: tests" ctest --preset ci -LE '^windows$'
stage "ci: Windows binaries" ctest --preset ci -L '^windows$'
stage "ci: package" cpack --preset ci-deb

stage "stress (tsan, asan)" bash scripts/fuzz-ci.sh stress
stage "fuzz: build" bash scripts/fuzz-ci.sh fuzz-build
stage "fuzz: 30 s per target" bash scripts/fuzz-ci.sh fuzz

echo "== every build and test passed =="
