# corvane_check_listed_folders(<folder>...)
#
# Stops the configuration when a folder beside the current CMakeLists.txt has
# a CMakeLists.txt of its own but is not among <folder>...: its tests would
# never be built or run, and nothing would say so.
function(corvane_check_listed_folders)
  file(GLOB entries LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(entry IN LISTS entries)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${entry}/CMakeLists.txt AND NOT entry IN_LIST ARGN)
      file(RELATIVE_PATH here ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
      message(FATAL_ERROR "${here}/${entry} has a CMakeLists.txt but is not listed in ${here}/CMakeLists.txt")
    endif()
  endforeach()
endfunction()
