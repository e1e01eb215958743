#!/usr/bin/env bash
# The fuzzing stage of the test command: every fuzz target for 30 seconds
# from its seed corpus (the corpora themselves are replayed as plain tests in
# the sanitizer builds), then the long randomized driver stress under the
# thread and address sanitizers with a few fixed seeds.
set -euo pipefail
cd "$(dirname "$0")/.."
nice -n 5 bash scripts/fuzz.sh 30
