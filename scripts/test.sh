#!/usr/bin/env bash
# Builds everything and runs every test: the plain build, an Address- and
# UndefinedBehaviorSanitizer build of all tests, a ThreadSanitizer build of
# the kernel, bus and driver tests, and the Windows binaries with their checks.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen
export CTEST_OUTPUT_ON_FAILURE=1

build() { # name, extra cmake arguments...
    local name=$1; shift
    cmake -S . -B "build/$name" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
    cmake --build "build/$name" -j "$jobs"
}

echo "== sanitizers: address and undefined behaviour =="
build asan -DCORVANE_SANITIZER=address
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build/asan -j "$jobs" --timeout 600

echo "== sanitizer: threads (kernel, bus and driver) =="
build tsan -DCORVANE_SANITIZER=thread -DCORVANE_BUILD_EDITOR=OFF
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir build/tsan -j "$jobs" --timeout 900

echo "== fuzzers and driver stress =="
bash scripts/fuzz-ci.sh

if [ -x scripts/test-windows.sh ]; then
    echo "== Windows binaries =="
    bash scripts/test-windows.sh
fi

echo "== plain build =="
build default
ctest --test-dir build/default -j "$jobs" --timeout 600
