# What an installation carries besides the targets: the CMake package (config,
# version, imported targets, the module rules), the pkg-config files and the
# manual pages. No absolute path of the build machine ends up in any of them.
#
# Every installed file belongs to one install component, named after what it
# serves (cmake --install build --component <component>); the Debian packages
# (debian/*.install) split the same tree the same way:
#   stdlog       libsayhello-stdlog1   the process logger's shared library
#   loader       libsayhello-loader1   the module loader's shared library
#   development  libsayhello-dev       headers, .so links, CMake package, .pc files,
#                                      the module checker that sayhello_add_module()
#                                      runs (${CMAKE_INSTALL_LIBEXECDIR}/sayhello)
#   programs     sayhello              the demo host, sayhello-inspect, the
#                                      greeter module, the isolation helper
#                                      (${CMAKE_INSTALL_LIBEXECDIR}/sayhello),
#                                      the manual pages
# A new program is one line: install(TARGETS x RUNTIME DESTINATION
# ${CMAKE_INSTALL_BINDIR} COMPONENT programs), and one in debian/sayhello.install;
# its manual page, man/x.1, is installed when the target exists.
include(CMakePackageConfigHelpers)

set(_sayhello_package_dir "${CMAKE_INSTALL_LIBDIR}/cmake/sayhello")

# The CMake package, all of it development files. The greeter's imported
# target is a file of its own, which the config includes only where the
# greeter is installed (Debian: the package sayhello).
install(EXPORT sayhello-targets NAMESPACE sayhello:: DESTINATION "${_sayhello_package_dir}"
  COMPONENT development)
install(EXPORT sayhello-plugin-targets NAMESPACE sayhello:: DESTINATION "${_sayhello_package_dir}"
  COMPONENT development)
configure_package_config_file("${CMAKE_CURRENT_LIST_DIR}/sayhello-config.cmake.in"
  "${PROJECT_BINARY_DIR}/sayhello-config.cmake"
  INSTALL_DESTINATION "${_sayhello_package_dir}"
  PATH_VARS SAYHELLO_INSTALL_MODULEDIR)
write_basic_package_version_file("${PROJECT_BINARY_DIR}/sayhello-config-version.cmake"
  COMPATIBILITY SameMajorVersion)
install(FILES
  "${PROJECT_BINARY_DIR}/sayhello-config.cmake"
  "${PROJECT_BINARY_DIR}/sayhello-config-version.cmake"
  "${CMAKE_CURRENT_LIST_DIR}/SayHelloModule.cmake"
  DESTINATION "${_sayhello_package_dir}" COMPONENT development)
install(FILES
  "${CMAKE_CURRENT_LIST_DIR}/module/module_note.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/module/module_exports.map"
  DESTINATION "${_sayhello_package_dir}/module" COMPONENT development)

# pkg-config, one file per library and one for both, written when installing
# (SayHelloPkgConfig.cmake) with the prefix given then.
set(_sayhello_pc_dir "${PROJECT_BINARY_DIR}/pkgconfig")
install(CODE "
  set(SAYHELLO_PC_TEMPLATE_DIR \"${CMAKE_CURRENT_LIST_DIR}\")
  set(SAYHELLO_PC_OUTPUT_DIR \"${_sayhello_pc_dir}\")
  set(SAYHELLO_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(SAYHELLO_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(SAYHELLO_PC_VERSION \"${PROJECT_VERSION}\")" COMPONENT development)
install(SCRIPT "${CMAKE_CURRENT_LIST_DIR}/SayHelloPkgConfig.cmake" COMPONENT development)
install(FILES "${_sayhello_pc_dir}/sayhello.pc" "${_sayhello_pc_dir}/sayhello-stdlog.pc"
  "${_sayhello_pc_dir}/sayhello-loader.pc"
  DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig" COMPONENT development)

# Manual pages, compressed as Debian wants them (gzip -9n: no name, no time).
find_program(SAYHELLO_GZIP gzip REQUIRED)
foreach(program sayhello-host sayhello-inspect)
  set(page "${PROJECT_SOURCE_DIR}/man/${program}.1")
  set(compressed "${PROJECT_BINARY_DIR}/man/${program}.1.gz")
  add_custom_command(OUTPUT "${compressed}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${PROJECT_BINARY_DIR}/man"
    COMMAND "${SAYHELLO_GZIP}" -9nc "${page}" > "${compressed}"
    DEPENDS "${page}" VERBATIM)
  add_custom_target(${program}-manual-page ALL DEPENDS "${compressed}")
  if(TARGET ${program})
    install(FILES "${compressed}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT programs)
  endif()
endforeach()
