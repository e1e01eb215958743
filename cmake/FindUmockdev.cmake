# umockdev: emulated devices under a real libusb (libumockdev-dev, umockdev).
# Gives PkgConfig::UMOCKDEV and UMOCKDEV_WRAPPER, the program that starts a
# test with libumockdev-preload in place.
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(UMOCKDEV QUIET IMPORTED_TARGET umockdev-1.0)
endif()
find_program(UMOCKDEV_WRAPPER umockdev-wrapper)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Umockdev
  REQUIRED_VARS UMOCKDEV_WRAPPER UMOCKDEV_LINK_LIBRARIES
  VERSION_VAR UMOCKDEV_VERSION)
