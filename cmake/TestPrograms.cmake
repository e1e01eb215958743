# corvane_precompile_test_headers(<folder>...)
#
# Every test program (executable) defined in <folder>... or below, now or
# by a CMakeLists.txt added later, compiles GoogleTest's header once per
# build, not once per source file: the programs reuse the precompiled header
# of one small target, corvane_test_pch, built with the same flags. Under
# the sanitizers that header alone takes about three seconds of a compiler's
# time per file. A program whose flags differ (a Qt program built with -fPIC,
# say) falls back, silently, to reading the header as text; nothing fails.
#
# CORVANE_PRECOMPILED_HEADERS=OFF leaves the programs as written, to check
# that each file includes what it uses.
option(CORVANE_PRECOMPILED_HEADERS "Precompile GoogleTest's header once for the test programs" ON)

function(corvane_precompile_test_headers)
  if(NOT CORVANE_PRECOMPILED_HEADERS)
    return()
  endif()
  set(pch_header <gtest/gtest.h>)
  set(pch_source ${CMAKE_CURRENT_BINARY_DIR}/corvane_test_pch.cpp)
  file(CONFIGURE OUTPUT ${pch_source} CONTENT "int main() { return 0; }\n")
  # An executable, like the programs, so that its code model (-fPIE) and
  # every other flag match theirs.
  add_executable(corvane_test_pch EXCLUDE_FROM_ALL ${pch_source})
  target_link_libraries(corvane_test_pch PRIVATE GTest::gtest)
  target_precompile_headers(corvane_test_pch PRIVATE ${pch_header})

  set(folders ${ARGN})
  while(folders)
    list(POP_FRONT folders folder)
    get_property(below DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
    list(APPEND folders ${below})
    get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      get_target_property(own ${target} PRECOMPILE_HEADERS)
      get_target_property(reused ${target} PRECOMPILE_HEADERS_REUSE_FROM)
      if(type STREQUAL "EXECUTABLE" AND NOT target STREQUAL "corvane_test_pch" AND NOT own AND NOT reused)
        target_precompile_headers(${target} REUSE_FROM corvane_test_pch)
      endif()
    endforeach()
  endwhile()
endfunction()
