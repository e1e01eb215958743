#!/usr/bin/env bash
# Configures the source tree with some of the optional tools hidden
# (CMAKE_DISABLE_FIND_PACKAGE_<name>) and checks that a missing tool stops
# the configuration with CORVANE_REQUIRE_ALL=ON, and that with it OFF the
# summary names the tool and exactly the tests that need it are left out.
# Also checks that the programs alone (BUILD_TESTING=OFF) need no GoogleTest.
#
#   check-missing-tools.sh CMAKE SOURCE_DIR SCRATCH_DIR
set -euo pipefail

cmake=$1 source=$2 scratch=$3
# shellcheck source=../support/shell/checks.sh
source "$(dirname "$0")/../support/shell/checks.sh"

rm -rf "$scratch"
mkdir -p "$scratch"

configure() { # case name, REQUIRE_ALL, tools to hide... [-- more cmake arguments]
    local name=$1 require=$2; shift 2
    local hide=()
    while [ $# -gt 0 ] && [ "$1" != -- ]; do hide+=("-DCMAKE_DISABLE_FIND_PACKAGE_$1=ON"); shift; done
    [ $# -gt 0 ] && shift
    # The editor is left out unless asked for: it changes nothing here and Qt
    # is slow to find.
    "$cmake" -S "$source" -B "$scratch/$name" -G Ninja -DCORVANE_BUILD_EDITOR=OFF \
        -DCORVANE_REQUIRE_ALL="$require" "${hide[@]}" "$@" >"$scratch/$name.log" 2>&1
}
# The summary's section for missing tools of a kind, as its own lines.
missing_section() { # log, REQUIRED or RECOMMENDED
    awk -v kind="$2" '/^-- The following / { on = ($0 ~ kind " packages have not been found") } on' "$1"
}
has_test() { # case name, test name
    grep -q "add_test(\[=\[$2\]=\]\|add_test($2 " "$scratch/$1"/tests/*/CTestTestfile.cmake
}
has_target() { # case name, target name
    grep -q "^build $2:\|/$2:" "$scratch/$1/build.ninja"
}

tools=(Umockdev MingwW64 Wine ClangFormat)

echo "-- every optional tool missing, CORVANE_REQUIRE_ALL=ON"
if configure required ON "${tools[@]}"; then
    fail "the configuration goes on without the tools"
else
    echo "ok: the configuration stops"
fi
for tool in "${tools[@]}"; do
    check "the error names $tool" eval 'missing_section "$scratch/required.log" REQUIRED | grep -q "^ \* $tool"'
done
check "it says how to go on" grep -q "CORVANE_REQUIRE_ALL=OFF" "$scratch/required.log"

echo "-- every optional tool missing, CORVANE_REQUIRE_ALL=OFF"
check "the configuration succeeds" configure relaxed OFF "${tools[@]}"
[ $failures -eq 0 ] || tail -30 "$scratch/relaxed.log"
for tool in "${tools[@]}"; do
    check "the summary names $tool as missing" \
        eval 'missing_section "$scratch/relaxed.log" RECOMMENDED | grep -q "^ \* $tool"'
done
check "no umockdev test program" eval '! has_target relaxed libusb_link_tests'
check "the libusb tests that need no umockdev stay" has_target relaxed libusb_setting_tests
check "no Windows test" eval '! has_test relaxed windows_binaries'
check "no format check" eval '! has_test relaxed source_format'

echo "-- Wine alone missing, CORVANE_REQUIRE_ALL=OFF"
check "the configuration succeeds" configure without-wine OFF Wine
check "the Windows binaries are still built and checked, not loaded" \
    grep -q 'windows_binaries.*--no-wine' "$scratch/without-wine/tests/windows/CTestTestfile.cmake"
check "the umockdev tests stay" has_target without-wine libusb_link_tests

echo "-- the programs alone, without GoogleTest"
check "the configuration succeeds with BUILD_TESTING=OFF" \
    configure programs-only ON GTest -- -DBUILD_TESTING=OFF -DCORVANE_BUILD_EDITOR=ON
[ $failures -eq 0 ] || tail -30 "$scratch/programs-only.log"
for target in corvane orvex; do
    check "it builds $target" has_target programs-only "$target"
done
check "and no test" eval '! ls "$scratch"/programs-only/tests >/dev/null 2>&1'

if [ "$failures" -ne 0 ]; then
    echo "$failures configuration checks failed" >&2
    exit 1
fi
echo "every configuration check passed"
