# The sources of the component platform that name no toolkit, built into
# both back ends (this folder's CMakeLists.txt and win32/).
set(VCL_SHARED_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/src/Application.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/Component.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/Controls.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/DialogAnswers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/Dialogs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/Exception.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/Forms.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/GridCore.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/Grids.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/Menus.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/RadioLayout.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/StdCtrls.cpp)
