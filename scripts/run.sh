#!/usr/bin/env bash
# Builds the editor and starts it. Without a real camera configured it talks
# to the simulated camera built into liborvex.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build/default -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/default -j "$(nproc)" --target corvane
exec build/default/editor/corvane "$@"
