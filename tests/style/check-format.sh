#!/usr/bin/env bash
# Fails when a C or C++ source of the project differs from what clang-format
# makes of it under the root .clang-format, and names each such file with the
# first lines that differ. Fix with:  clang-format -i <file>
#
#   check-format.sh <source folder> [clang-format program]
set -euo pipefail
source_dir=$1
format=${2:-clang-format}
cd "$source_dir" || exit 2

# The sources git knows of, so that build folders and scratch files are left
# out; a tree without git (an unpacked archive) is searched instead.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    mapfile -t files < <(git ls-files -- '*.c' '*.cpp' '*.h' '*.hpp')
else
    mapfile -t files < <(find . -path ./build -prune -o -type f \( -name '*.c' -o -name '*.cpp' -o -name '*.h' -o -name '*.hpp' \) -print)
fi
# A file deleted in the work tree but not yet in git has nothing to check.
present=()
for file in "${files[@]}"; do [ -f "$file" ] && present+=("$file"); done
files=("${present[@]}")
[ ${#files[@]} -gt 0 ] || { echo "FAILED: no sources found under $source_dir"; exit 1; }

# One clang-format run reads every file and names those that differ; only
# they are formatted again, for the lines to show.
mapfile -t unformatted < <("$format" --style=file --dry-run "${files[@]}" 2>&1 |
    sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: \(warning\|error\): code should be clang-formatted.*/\1/p' | sort -u)
if [ ${#unformatted[@]} -gt 0 ]; then
    for file in "${unformatted[@]}"; do
        echo "not formatted: $file"
        "$format" --style=file "$file" | diff -u "$file" - | sed -n '3,14p'
    done
    echo "FAILED: ${#unformatted[@]} of ${#files[@]} sources differ from .clang-format (clang-format -i <file>)"
    exit 1
fi
echo "all ${#files[@]} sources keep the format of .clang-format"
