# corvane_precompile_test_headers(<folder>...)
#
# Every test program (executable) defined in <folder>... or below, now or
# by a CMakeLists.txt added later, compiles GoogleTest's header once per
# build, not once per source file: the programs reuse the precompiled header
# of one small target, corvane_test_pch, built with the same flags. Under
# the sanitizers that header alone takes about three seconds of a compiler's
# time per file. Programs that link Qt, which adds -fPIC, reuse a second one
# built with Qt's flags.
#
# CORVANE_PRECOMPILED_HEADERS=OFF leaves the programs as written, to check
# that each file includes what it uses.
option(CORVANE_PRECOMPILED_HEADERS "Precompile GoogleTest's header once for the test programs" ON)

# Whether <target> links Qt, directly or through the libraries it links:
# Qt's targets add -fPIC, and a header precompiled without it is refused.
function(corvane_links_qt target result)
  set(seen "")
  set(pending ${target})
  set(found FALSE)
  while(pending AND NOT found)
    list(POP_FRONT pending item)
    if(item IN_LIST seen OR NOT TARGET ${item})
      continue()
    endif()
    list(APPEND seen ${item})
    if(item MATCHES "^Qt6::")
      set(found TRUE)
      break()
    endif()
    get_target_property(aliased ${item} ALIASED_TARGET)
    if(aliased)
      list(APPEND pending ${aliased})
    endif()
    get_target_property(imported ${item} IMPORTED)
    set(links "")
    if(NOT imported)
      get_target_property(type ${item} TYPE)
      if(NOT type STREQUAL "INTERFACE_LIBRARY")
        get_target_property(links ${item} LINK_LIBRARIES)
      endif()
    endif()
    get_target_property(interface ${item} INTERFACE_LINK_LIBRARIES)
    foreach(link IN LISTS links interface)
      # $<LINK_ONLY:x> and other generator expressions: their target name.
      string(REGEX REPLACE "^\\$<[A-Z_]+:(.*)>$" "\\1" link "${link}")
      if(link AND TARGET ${link})
        list(APPEND pending ${link})
      endif()
    endforeach()
  endwhile()
  set(${result} ${found} PARENT_SCOPE)
endfunction()

function(corvane_precompile_test_headers)
  if(NOT CORVANE_PRECOMPILED_HEADERS)
    return()
  endif()
  set(pch_header <gtest/gtest.h>)
  set(pch_source ${CMAKE_CURRENT_BINARY_DIR}/corvane_test_pch.cpp)
  file(CONFIGURE OUTPUT ${pch_source} CONTENT "int main() { return 0; }\n")
  # Executables, like the programs, so that their code model (-fPIE) and
  # every other flag match theirs; the second one with Qt's flags, for the
  # programs that link Qt.
  add_executable(corvane_test_pch EXCLUDE_FROM_ALL ${pch_source})
  target_link_libraries(corvane_test_pch PRIVATE GTest::gtest)
  target_precompile_headers(corvane_test_pch PRIVATE ${pch_header})
  set(donors corvane_test_pch)
  if(TARGET Qt6::Core)
    add_executable(corvane_test_pch_qt EXCLUDE_FROM_ALL ${pch_source})
    target_link_libraries(corvane_test_pch_qt PRIVATE GTest::gtest Qt6::Core)
    target_precompile_headers(corvane_test_pch_qt PRIVATE ${pch_header})
    list(APPEND donors corvane_test_pch_qt)
  endif()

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
      if(NOT type STREQUAL "EXECUTABLE" OR target IN_LIST donors OR own OR reused)
        continue()
      endif()
      corvane_links_qt(${target} qt)
      if(qt AND TARGET corvane_test_pch_qt)
        target_precompile_headers(${target} REUSE_FROM corvane_test_pch_qt)
      elseif(NOT qt)
        target_precompile_headers(${target} REUSE_FROM corvane_test_pch)
      endif()
    endforeach()
  endwhile()
endfunction()
