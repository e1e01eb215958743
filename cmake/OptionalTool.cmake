# corvane_find_optional_tool(<name> <description> <purpose>)
#
# Looks for a tool that only some tests need (cmake/Find<name>.cmake) and
# lists it in the summary at the end of the configuration, where a missing
# one is an error with CORVANE_REQUIRE_ALL and a note without. The caller
# leaves out what needs it when <name>_FOUND is false.
macro(corvane_find_optional_tool name description purpose)
  find_package(${name})
  # A package switched off with CMAKE_DISABLE_FIND_PACKAGE_<name> is skipped
  # by find_package without a trace; it is as missing as one not installed.
  if(CMAKE_DISABLE_FIND_PACKAGE_${name})
    set_property(GLOBAL APPEND PROPERTY PACKAGES_NOT_FOUND ${name})
  endif()
  set_package_properties(${name} PROPERTIES TYPE ${CORVANE_OPTIONAL_TYPE}
    DESCRIPTION "${description}" PURPOSE "${purpose}")
  if(NOT ${name}_FOUND)
    set_property(GLOBAL APPEND PROPERTY CORVANE_MISSING_TOOLS ${name})
  endif()
endmacro()

# Says, before the summary, what to do about missing tools.
function(corvane_advise_on_missing_tools)
  get_property(missing GLOBAL PROPERTY CORVANE_MISSING_TOOLS)
  if(NOT missing)
    return()
  endif()
  list(JOIN missing ", " missing)
  if(CORVANE_REQUIRE_ALL)
    message(WARNING "Missing: ${missing}. Install them with scripts/setup.sh, or configure "
      "with -DCORVANE_REQUIRE_ALL=OFF to build without the tests that need them.")
  else()
    message(WARNING "Missing: ${missing}. The tests that need them are left out "
      "(CORVANE_REQUIRE_ALL=OFF).")
  endif()
endfunction()
