#!/usr/bin/env bash
# Builds everything and runs every test, configured through the presets in
# CMakePresets.json, in this order:
#   asan     an Address- and UndefinedBehaviorSanitizer build of every test
#            (build/asan);
#   ci       the plain build (build/ci) of the programs with the tests that
#            only it can run: the configuration's handling of missing tools
#            and the Debian package unpacked and run; then the package
#            itself, left in build/ci/package/;
#   Windows  the Windows binaries and their checks under Wine
#            (scripts/test-windows.sh, the tests labelled windows in
#            build/ci). They spend most of their time waiting on Wine, so
#            they run beside the stages that follow, from start to end;
#   tsan     a ThreadSanitizer build of everything that is not Qt: kernel,
#            bus, driver, library, link (build/tsan); its tests, which wait
#            about as much as they compute, run beside the next stages;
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
children_cpu_in() { # a file written by `times`
    awk 'NR == 2 {
        t = 0
        for (i = 1; i <= 2; i++) { split($i, p, /[ms]/); t += p[1] * 60 + p[2] }
        printf "%d\n", t * 100 + 0.5 }' "$1"
}
read_children_cpu() {
    times >"$times_file"
    children_cpu=$(children_cpu_in "$times_file")
}
started=$SECONDS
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
    local i total_cpu=0
    finish_beside
    echo
    printf '%-34s %10s %14s\n' stage "wall (s)" "processor (s)"
    for i in "${!stage_names[@]}"; do
        printf '%-34s %10d %14d\n' "${stage_names[$i]}" "${stage_wall[$i]}" $((stage_cpu[$i] / 100))
        total_cpu=$((total_cpu + stage_cpu[$i]))
    done
    # A stage run beside others overlaps them: the total is the time elapsed.
    printf '%-34s %10d %14d\n' total $((SECONDS - started)) $((total_cpu / 100))
    [ -z "$running" ] || echo "FAILED in stage: $running"
    rm -f "$times_file"
}
# Stages that run beside the ones after them. Each is not a child of this
# shell (a child's processor time would be counted in whichever stage was
# running when it ended): it reports its own, and runs in a session of its
# own, which is ended if the test command stops first.
beside_names=()
beside_dirs=()
start_beside() { # name, command...
    local name=$1 dir
    shift
    dir=$(mktemp -d)
    beside_names+=("$name")
    beside_dirs+=("$dir")
    echo "== $name: started, beside the stages that follow =="
    (setsid bash -c 'echo $$ >"$0/pid"
        start=$SECONDS
        "$@" >"$0/log" 2>&1 && rc=0 || rc=$?
        times >"$0/times"
        echo "$rc $((SECONDS - start))" >"$0/done"' "$dir" "$@" </dev/null &)
}
# Waits for those stages in turn and adds them to the table, and fails the
# test command on the first that failed. After a failure elsewhere they are
# stopped at once.
finish_beside() {
    local i name dir rc wall failed=0
    for i in "${!beside_names[@]}"; do
        name=${beside_names[$i]}
        dir=${beside_dirs[$i]}
        if [ -n "$running" ] || [ "$failed" != 0 ]; then
            [ -f "$dir/pid" ] && kill -- -"$(cat "$dir/pid")" 2>/dev/null
            echo "== $name: stopped, since the stage ${running:-before it} failed =="
            rm -rf "$dir"
            continue
        fi
        echo "== $name: waiting for it to end =="
        running=$name
        while [ ! -f "$dir/done" ]; do sleep 2; done
        read -r rc wall <"$dir/done"
        echo "== $name: its output =="
        cat "$dir/log"
        stage_names+=("$name (beside)")
        stage_wall+=("$wall")
        stage_cpu+=("$(children_cpu_in "$dir/times")")
        rm -rf "$dir"
        if [ "$rc" = 0 ]; then running=; else failed=$rc; fi
    done
    beside_names=()
    beside_dirs=()
    return "$failed"
}

# Also when a stage fails: the table shows how far it got.
trap print_stages EXIT

stage "setup (packages)" bash scripts/setup.sh

# The presets leave the number of jobs to these.
export CMAKE_BUILD_PARALLEL_LEVEL=$(nproc)
export CTEST_PARALLEL_LEVEL=$(nproc)

stage "asan: configure" cmake --preset asan
stage "asan: build" cmake --build --preset asan
stage "asan: tests" ctest --preset asan

# The steps of `cmake --workflow --preset ci`, one stage each; the Windows
# binaries (the tests labelled windows) run beside what follows.
stage "ci: configure" cmake --preset ci
stage "ci: build" cmake --build --preset ci
start_beside "ci: Windows binaries" ctest --preset ci -L '^windows$'
stage "ci: tests" ctest --preset ci -LE '^windows$'
stage "ci: package" cpack --preset ci-deb

stage "tsan: configure" cmake --preset tsan
stage "tsan: build" cmake --build --preset tsan
# The TSan tests wait about as long as they compute (on their threads'
# hand-overs and their time limits' polls), so twice as many run at once as
# there are cores, and beside the stress and the fuzzers; they are written
# to pass on a busy machine.
start_beside "tsan: tests" ctest --preset tsan -j $((2 * $(nproc)))

stage "stress (tsan, asan)" bash scripts/fuzz-ci.sh stress
stage "fuzz: build" bash scripts/fuzz-ci.sh fuzz-build
stage "fuzz: 30 s per target" bash scripts/fuzz-ci.sh fuzz
finish_beside

echo "== every build and test passed =="
