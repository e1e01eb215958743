#!/usr/bin/env bash
# Builds everything and runs every test, configured through the presets in
# CMakePresets.json, in this order:
#   asan     an Address- and UndefinedBehaviorSanitizer build of every test
#            (build/asan);
#   tsan     a ThreadSanitizer build of everything that is not Qt: kernel,
#            bus, driver, library, link (build/tsan);
#   ci       the plain build (build/default) with every test, among them the
#            Windows binaries and their checks under Wine
#            (scripts/test-windows.sh), the configuration's handling of
#            missing tools, and the Debian package unpacked and run; then the
#            package itself, left in build/default/package/.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

# The presets leave the number of jobs to these.
export CMAKE_BUILD_PARALLEL_LEVEL=$(nproc)
export CTEST_PARALLEL_LEVEL=$(nproc)

started=$SECONDS
for preset in asan tsan; do
    echo "== $preset =="
    cmake --preset "$preset"
    cmake --build --preset "$preset"
    ctest --preset "$preset"
done

echo "== ci: plain build, its tests and its package =="
cmake --workflow --preset ci

echo "== fuzzers and driver stress =="
bash scripts/fuzz-ci.sh

echo "== every build and test passed in $((SECONDS - started)) s =="
