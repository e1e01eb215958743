#!/usr/bin/env bash
# Builds the editor and starts it. Without a real camera configured it talks
# to the simulated camera built into liborvex.
#
# It installs only what the editor needs (scripts/setup.sh build editor) and
# builds only the program, without the tests, in build/run (the "run"
# preset), so a first start is quick. Arguments go to corvane.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh build editor
cmake --preset run >/dev/null
cmake --build --preset run -j "$(nproc)"
exec build/run/editor/corvane "$@"
