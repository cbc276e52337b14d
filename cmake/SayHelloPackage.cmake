# What an installation carries besides the targets: the CMake package (config,
# version, imported targets, the module rules), the pkg-config
# files, the manual pages, and the Debian packages made by cpack. No absolute
# path of the build machine ends up in any of them.
#
# Every installed file belongs to one install component, and each component
# is one Debian package:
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
# ${CMAKE_INSTALL_BINDIR} COMPONENT programs); its manual page, man/x.1, is
# installed when the target exists.
include(CMakePackageConfigHelpers)

set(SAYHELLO_MAINTAINER "SayHello maintainers <maintainers@users.noreply.c-seed-27f1e664.example>"
  CACHE STRING "Maintainer of the Debian packages: name and address")
set(_sayhello_package_dir "${CMAKE_INSTALL_LIBDIR}/cmake/sayhello")

# The CMake package.
install(EXPORT sayhello-targets NAMESPACE sayhello:: DESTINATION "${_sayhello_package_dir}"
  COMPONENT development)
install(EXPORT sayhello-plugin-targets NAMESPACE sayhello:: DESTINATION "${_sayhello_package_dir}"
  COMPONENT programs)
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

# pkg-config, one file per library and one for both; each finds the prefix
# relative to itself.
file(RELATIVE_PATH _sayhello_pc_to_prefix "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
foreach(pc sayhello sayhello-stdlog sayhello-loader)
  configure_file("${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in" "${PROJECT_BINARY_DIR}/pkgconfig/${pc}.pc" @ONLY)
  install(FILES "${PROJECT_BINARY_DIR}/pkgconfig/${pc}.pc" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig"
    COMPONENT development)
endforeach()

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

# The Debian packages, from SayHello's own build only: a project that has
# SayHello as a subproject makes packages of its own.
if(NOT PROJECT_IS_TOP_LEVEL)
  return()
endif()

# Each package holds its copyright (DEP-5) and changelog in
# /usr/share/doc/<package>/; dpkg-shlibdeps computes the dependencies on
# system libraries from the binaries, and the packages of one build depend on
# each other at their exact version.
set(_sayhello_doc_dir "${PROJECT_BINARY_DIR}/packaging")
configure_file("${PROJECT_SOURCE_DIR}/packaging/copyright" "${_sayhello_doc_dir}/copyright" @ONLY)
file(READ "${PROJECT_SOURCE_DIR}/packaging/changelog" _sayhello_changelog)
string(CONFIGURE "${_sayhello_changelog}" _sayhello_changelog @ONLY)
file(WRITE "${_sayhello_doc_dir}/changelog" "${_sayhello_changelog}")
add_custom_command(OUTPUT "${_sayhello_doc_dir}/changelog.gz"
  COMMAND "${SAYHELLO_GZIP}" -9nc "${_sayhello_doc_dir}/changelog" > "${_sayhello_doc_dir}/changelog.gz"
  DEPENDS "${_sayhello_doc_dir}/changelog" VERBATIM)
add_custom_target(sayhello-changelog ALL DEPENDS "${_sayhello_doc_dir}/changelog.gz")

# sayhello_debian_package(<component> <package> <section> <summary> <description>)
macro(sayhello_debian_package component package section summary description)
  string(TOUPPER "${component}" _upper)
  list(APPEND CPACK_COMPONENTS_ALL ${component})
  set(CPACK_DEBIAN_${_upper}_PACKAGE_NAME ${package})
  set(CPACK_DEBIAN_${_upper}_PACKAGE_SECTION ${section})
  set(CPACK_DEBIAN_${_upper}_DESCRIPTION "${summary}\n${description}")
  install(FILES "${_sayhello_doc_dir}/copyright" "${_sayhello_doc_dir}/changelog.gz"
    DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}" COMPONENT ${component})
endmacro()

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL)
sayhello_debian_package(stdlog libsayhello-stdlog1 libs
  "SayHello process logger (shared library)"
  "The line logger that a SayHello host and every module it loads share:\none instance per process, one lock, one configuration. Each line is\nwritten in one write request, with an optional prefix and a date and\ntime header. A line that cannot be written is dropped without taking the\nhost down.")
sayhello_debian_package(loader libsayhello-loader1 libs
  "SayHello module loader (shared library)"
  "Opens a SayHello module, checks the file before any of its code runs\n(ELF layout, compatibility note: interface version and C++ runtime) and\nhands back the module's plugin, with a message naming the file and the\ncause for every module it refuses.")
sayhello_debian_package(development libsayhello-dev libdevel
  "SayHello process logger and module loader (development files)"
  "Headers, CMake package (find_package(sayhello)) and pkg-config files for\nwriting SayHello hosts and modules: the module loader, the process\nlogger, the module interface say_hello.h, and the CMake rules that build\na module the loader accepts.")
sayhello_debian_package(programs sayhello utils
  "demo host and greeter module of SayHello"
  "The demo host sayhello-host loads a SayHello module and calls it for\neach name given. The greeter module, plugin.so, logs a greeting and\nanswers. Also the tools that look into module files and that load\nmodules in a separate process.")
set(CPACK_COMPONENT_LOADER_DEPENDS stdlog)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS stdlog loader)
set(CPACK_COMPONENT_PROGRAMS_DEPENDS stdlog loader)
set(CPACK_DEBIAN_STDLOG_PACKAGE_MULTIARCH same)
set(CPACK_DEBIAN_LOADER_PACKAGE_MULTIARCH same)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_MULTIARCH same)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME sayhello)
set(CPACK_PACKAGE_VENDOR "the SayHello developers")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
# Each package has its own summary (CPACK_DEBIAN_<COMPONENT>_DESCRIPTION).
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${SAYHELLO_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SOURCE sayhello)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${PROJECT_BINARY_DIR}/lib")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_POST_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/SayHelloDebianTriggers.cmake")
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
