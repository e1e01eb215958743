#!/usr/bin/env bash
# Runs the driver, transfer, control-code, Plug and Play, kernel, library and
# whole-chain tests on one CPU core with a busy process beside them, as a
# loaded machine would: a test that passes only while it has a core of its
# own (a sleep standing in for an order of events, a race that goes one way
# only when nothing else runs) fails here.
#
#   scripts/test-one-core.sh [build directory]     (default: build/default)
#
# The build directory must already hold the tests, built.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/default}"
core=0

taskset -c "$core" sh -c 'while :; do :; done' &
busy=$!
trap 'kill "$busy" 2>/dev/null || true' EXIT

taskset -c "$core" ctest --test-dir "$build" -L 'driver|transfer|devicecontrol|pnp|nt|liborvex|e2e' -j1 \
    --output-on-failure
