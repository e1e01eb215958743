# The mingw-w64 cross compilers for 32- and 64-bit Windows with their kernel
# headers (g++-mingw-w64-i686, g++-mingw-w64-x86-64, binutils-mingw-w64),
# which cmake/mingw-*.cmake build orvex.sys and orvex.dll with.
foreach(triple IN ITEMS i686-w64-mingw32 x86_64-w64-mingw32)
  string(REGEX REPLACE "-.*" "" arch ${triple})
  string(TOUPPER ${arch} arch)
  find_program(MINGW_${arch}_CXX ${triple}-g++)
  find_program(MINGW_${arch}_DLLTOOL ${triple}-dlltool)
  find_path(MINGW_${arch}_DDK_INCLUDE_DIR ntddk.h PATHS /usr/${triple}/include/ddk NO_DEFAULT_PATH)
  list(APPEND MingwW64_REQUIRED_VARS MINGW_${arch}_CXX MINGW_${arch}_DLLTOOL MINGW_${arch}_DDK_INCLUDE_DIR)
endforeach()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(MingwW64 REQUIRED_VARS ${MingwW64_REQUIRED_VARS})
