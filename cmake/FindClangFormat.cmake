# clang-format, which checks that the sources keep the root .clang-format.
# Debian's clang-format package provides it; its version decides the output,
# so the check uses the one scripts/setup.sh installs.
find_program(CLANG_FORMAT_PROGRAM NAMES clang-format clang-format-14)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(ClangFormat REQUIRED_VARS CLANG_FORMAT_PROGRAM)
