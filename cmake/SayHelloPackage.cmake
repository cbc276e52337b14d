# What an installation carries besides the targets: the CMake package (config,
# version, imported targets sayhello::stdlog, sayhello::loader,
# sayhello::module_api, sayhello::plugin, and the module rules), the
# pkg-config file, and the Debian package made by cpack. No absolute path of
# the build machine ends up in any of them.
include(CMakePackageConfigHelpers)

set(_sayhello_package_dir "${CMAKE_INSTALL_LIBDIR}/cmake/sayhello")

install(EXPORT sayhello-targets NAMESPACE sayhello:: DESTINATION "${_sayhello_package_dir}")
configure_package_config_file("${CMAKE_CURRENT_LIST_DIR}/sayhello-config.cmake.in"
  "${PROJECT_BINARY_DIR}/sayhello-config.cmake"
  INSTALL_DESTINATION "${_sayhello_package_dir}")
write_basic_package_version_file("${PROJECT_BINARY_DIR}/sayhello-config-version.cmake"
  COMPATIBILITY SameMajorVersion)
install(FILES
  "${PROJECT_BINARY_DIR}/sayhello-config.cmake"
  "${PROJECT_BINARY_DIR}/sayhello-config-version.cmake"
  "${CMAKE_CURRENT_LIST_DIR}/SayHelloModule.cmake"
  DESTINATION "${_sayhello_package_dir}")
install(FILES
  "${CMAKE_CURRENT_LIST_DIR}/module/module_note.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/module/module_exports.map"
  DESTINATION "${_sayhello_package_dir}/module")

# pkg-config finds the prefix relative to the .pc file itself.
file(RELATIVE_PATH _sayhello_pc_to_prefix "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
configure_file("${CMAKE_CURRENT_LIST_DIR}/sayhello.pc.in" "${PROJECT_BINARY_DIR}/sayhello.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/sayhello.pc" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME sayhello)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "sayhello developers")
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libstdc++6 (>= 12)")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
include(CPack)
