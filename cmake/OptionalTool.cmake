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
endmacro()
