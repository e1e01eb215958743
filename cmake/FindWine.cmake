# Wine (Debian's wine64), which loads the 64-bit Windows binaries for their
# checks. Debian keeps wine64 and wineserver outside the search path when the
# wine package itself is not installed.
find_program(WINE64_PROGRAM wine64 PATHS /usr/lib/wine)
find_program(WINESERVER_PROGRAM NAMES wineserver wineserver64 PATHS /usr/lib/wine)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Wine REQUIRED_VARS WINE64_PROGRAM WINESERVER_PROGRAM)
