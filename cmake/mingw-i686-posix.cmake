# Cross build for 32-bit Windows with Debian's mingw-w64 compilers of the
# POSIX thread model (std::thread, std::mutex: what GoogleTest needs), for
# the window tests that run under Wine in the checks.
include(${CMAKE_CURRENT_LIST_DIR}/mingw-i686.cmake)
set(CMAKE_C_COMPILER ${MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLE}-g++-posix)
