# Rules for the shared objects of a SayHello installation, for this project
# and for projects that build against an installed one (find_package(sayhello)
# includes this file).
#
# sayhello_add_module(<name> [VERSION <version>] [DESCRIPTION <text>]
#                     SOURCES <src>... [OUTPUT_SUBDIR <dir>] [REFUSED_ON_PURPOSE])
#
#   Builds <name>.so as a module that the SayHello loader accepts:
#    - it carries the compatibility note (say_hello.h version, C++ runtime
#      ABI), compiled with the module's own flags so that the note tells the
#      truth, and the module's metadata: <name>, VERSION and DESCRIPTION
#      (empty where not given), which hosts read through Module::metadata();
#    - it exports SayHelloPlugin and nothing else; the build warns, one line
#      each, of the symbols its sources ask to export that it hides;
#    - right after linking, the loader's own checks run on it
#      (sayhello-check-module): a module the loader would refuse, one that
#      does not export SayHelloPlugin or whose SayHelloPlugin is no SayHello
#      for instance, fails the build with the loader's message and is
#      removed; so does one that needs a library the dynamic loader would
#      not find from where it lies, with its run path. REFUSED_ON_PURPOSE
#      leaves the check out, for test modules that the loader must refuse;
#    - it links the process logger and finds it one folder up ($ORIGIN/..,
#      its only run path entry): installed in a folder below the logger's
#      (lib/sayhello/ beside lib/libsayhello-stdlog.so); in SayHello's own
#      build tree; in a build tree that has SayHello as a subproject, through
#      a link to the logger put there; built against an installed SayHello,
#      also in the logger's folder by its absolute path, unless it is one the
#      dynamic loader searches anyway. No run path entry is empty or relative
#      to the current folder;
#    - it is linked with -z now, -z relro, --no-undefined and a
#      non-executable stack.
#   It is written to lib/<OUTPUT_SUBDIR>/ of the calling project's build tree
#   (default sayhello).
#
# sayhello_limit_exports(<target> <version-script>)
#
#   Makes a shared library export only what the version script lists, with
#   hidden visibility for the rest and the same link hardening.
#
# sayhello_add_module() finds its files (module/ beside this file) from its own
# folder, so it works wherever this file was included from: SayHello's own
# build, a project that has SayHello as a subproject, an installed package.

function(sayhello_limit_exports target version_script)
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS "${version_script}")
  target_link_options(${target} PRIVATE
    "LINKER:--version-script=${version_script}"
    LINKER:-z,now LINKER:-z,relro LINKER:--no-undefined LINKER:-z,noexecstack)
endfunction()

# Writes value as the text of a string literal in a C++ file that the
# assembler then reads as the text of a string: a backslash or quote is
# escaped for the assembler, and that escape again for the compiler.
function(_sayhello_note_string out value)
  string(REPLACE [[\]] [[\\\\]] value "${value}")
  string(REPLACE [["]] [[\\\"]] value "${value}")
  string(REPLACE "\n" [[\\n]] value "${value}")
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()

function(sayhello_add_module name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "REFUSED_ON_PURPOSE" "OUTPUT_SUBDIR;VERSION;DESCRIPTION" "SOURCES")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "sayhello_add_module(${name}): unknown arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_SOURCES)
    message(FATAL_ERROR "sayhello_add_module(${name}): SOURCES is required")
  endif()
  if(NOT arg_OUTPUT_SUBDIR)
    set(arg_OUTPUT_SUBDIR sayhello)
  endif()
  set(kit "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/module")

  # The note's source, one per module, with the module's metadata in it.
  _sayhello_note_string(note_name "${name}")
  _sayhello_note_string(note_version "${arg_VERSION}")
  _sayhello_note_string(note_description "${arg_DESCRIPTION}")
  set(note_source "${CMAKE_CURRENT_BINARY_DIR}/${name}_module_note.cpp")
  configure_file("${kit}/module_note.cpp" "${note_source}" @ONLY)

  add_library(${name} MODULE ${arg_SOURCES} "${note_source}")
  target_link_libraries(${name} PRIVATE sayhello::module_api sayhello::stdlog)
  # Record the C library even when the module calls none of it directly, as
  # every shared object should (linkers that drop unused libraries would not).
  target_link_options(${name} PRIVATE LINKER:--push-state,--no-as-needed,-lc,--pop-state)
  sayhello_limit_exports(${name} "${kit}/module_exports.map")
  # One run path, $ORIGIN/.., for the module in the build tree and installed,
  # written when it is linked. (Left to rewrite it when installing, CMake
  # would pad the build tree's run path with empty entries to make room, and
  # the dynamic loader reads each empty entry as the current folder.)
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    LIBRARY_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/lib/${arg_OUTPUT_SUBDIR}"
    INSTALL_RPATH "$ORIGIN/.."
    BUILD_WITH_INSTALL_RPATH ON)

  if(DEFINED sayhello_SOURCE_DIR AND PROJECT_SOURCE_DIR STREQUAL sayhello_SOURCE_DIR)
    # In SayHello's own build the tree is laid out like the install tree.
    target_link_libraries(${name} PRIVATE sayhello_compile_policy)
  else()
    # Libraries it links from outside the project, an installed logger among
    # them, are found in their folders, named by absolute path, unless they
    # lie where the dynamic loader looks anyway.
    set_target_properties(${name} PROPERTIES INSTALL_RPATH_USE_LINK_PATH ON)
    get_target_property(logger_imported sayhello::stdlog IMPORTED)
    if(NOT logger_imported)
      # SayHello is a subproject: its logger lies in this build tree, which
      # is laid out like an installation by a link to it one folder up.
      add_custom_command(TARGET ${name} POST_BUILD
        COMMAND ${CMAKE_COMMAND} -E create_symlink "$<TARGET_FILE:sayhello::stdlog>"
                "${PROJECT_BINARY_DIR}/lib/${arg_OUTPUT_SUBDIR}/../$<TARGET_SONAME_FILE_NAME:sayhello::stdlog>"
        VERBATIM)
    endif()
  endif()

  if(NOT arg_REFUSED_ON_PURPOSE)
    # Given the module's objects too, the check warns of each symbol their
    # sources export that the export limits above hide.
    add_custom_command(TARGET ${name} POST_BUILD
      COMMAND sayhello::check_module --remove-refused "$<TARGET_FILE:${name}>" "$<TARGET_OBJECTS:${name}>"
      COMMAND_EXPAND_LISTS VERBATIM)
  endif()
endfunction()
