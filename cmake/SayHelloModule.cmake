# sayhello_add_module(<name> SOURCES <src>... [OUTPUT_SUBDIR <dir>])
#
# Builds <name>.so as a module that the SayHello loader accepts:
#  - it carries the compatibility note (say_hello.h version, C++ runtime ABI),
#    compiled with the module's own flags so the note tells the truth;
#  - it exports SayHelloPlugin and nothing else;
#  - it links the process logger and finds it in the lib/ folder above its own
#    (modules live in lib/<OUTPUT_SUBDIR>/, default lib/sayhello/);
#  - it is linked with -z now, -z relro, --no-undefined and a non-executable stack.
set(_sayhello_module_kit "${CMAKE_CURRENT_LIST_DIR}/module")

function(sayhello_add_module name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "OUTPUT_SUBDIR" "SOURCES")
  if(NOT arg_SOURCES)
    message(FATAL_ERROR "sayhello_add_module(${name}): SOURCES is required")
  endif()
  if(NOT arg_OUTPUT_SUBDIR)
    set(arg_OUTPUT_SUBDIR sayhello)
  endif()

  add_library(${name} MODULE ${arg_SOURCES} "${_sayhello_module_kit}/module_note.cpp")
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    LIBRARY_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/lib/${arg_OUTPUT_SUBDIR}"
    BUILD_WITH_INSTALL_RPATH ON
    INSTALL_RPATH "$ORIGIN/..")
  target_link_libraries(${name} PRIVATE sayhello::module_api sayhello::stdlog sayhello_compile_policy)
  sayhello_limit_exports(${name} "${_sayhello_module_kit}/module_exports.map")
endfunction()
