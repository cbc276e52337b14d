# The usual mistakes in writing a module, each built as a module of an
# outside project with the rules of an installed SayHello: a SayHelloPlugin
# that is not exported, or not a SayHello, or a library found at link time
# alone; each build must fail with the loader's message, which says what to
# write, and fail again when run again (no refused module is left to pass for
# built). A class derived from SayHello fails to link. The right declaration
# builds, installed as the module page says, and no entry of its run path is
# empty or relative to the current folder, in the build tree or installed; a
# module whose sources export more builds, and the build names each symbol it
# hides. A library built without the rules, checked by hand with the
# installed checker, is told how to build a module.
#
# cmake -DBUILD_DIR=... -DWORK_DIR=... -DCXX=... -P module_mistakes.cmake
include("${CMAKE_CURRENT_LIST_DIR}/run_checked.cmake")
require(BUILD_DIR WORK_DIR CXX)

file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")
run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")

# A library that a module links by a -L folder alone, which no run path names.
set(elsewhere "${WORK_DIR}/elsewhere")
file(WRITE "${elsewhere}/elsewhere.cpp" "int ElsewhereValue() { return 7; }\n")
run(${CXX} -shared -fPIC -o "${elsewhere}/libelsewhere.so" "${elsewhere}/elsewhere.cpp")

# Each module's source ends with its declaration of SayHelloPlugin (one
# variable each: a list cannot hold the semicolons), and the loader's refusal
# of the mistakes, after "cannot load module '<the module>': ".
set(declaration_right [=[[[gnu::visibility("default")]] extern constinit const SayHello SayHelloPlugin{};]=])
set(define_it "define it at global scope in one source file as ${declaration_right}")
set(not_exported "it does not export SayHelloPlugin: ${define_it}")
set(declaration_without_extern [=[[[gnu::visibility("default")]] constinit const SayHello SayHelloPlugin{};]=])
set(refusal_without_extern "${not_exported}")
set(declaration_without_default_visibility [=[extern constinit const SayHello SayHelloPlugin{};]=])
set(refusal_without_default_visibility "${not_exported}")
set(declaration_inside_a_namespace
    [=[namespace welsh { [[gnu::visibility("default")]] extern constinit const SayHello SayHelloPlugin{}; }]=])
set(refusal_inside_a_namespace "${not_exported}")
set(declaration_a_function [=[extern "C" [[gnu::visibility("default")]] void SayHelloPlugin() {}]=])
set(refusal_a_function "its SayHelloPlugin is not a SayHello object (it is a function): ${define_it}")
set(declaration_one_byte [=[[[gnu::visibility("default")]] extern constinit const char SayHelloPlugin = 1;]=])
set(refusal_one_byte "its SayHelloPlugin is not a SayHello object (it is 1 byte, and a SayHello is 8): ${define_it}")
set(declaration_a_pointer [=[namespace { constinit const SayHello greeter{}; }
[[gnu::visibility("default")]] extern constinit const SayHello* const SayHelloPlugin = &greeter;]=])
set(refusal_a_pointer
    "its SayHelloPlugin is not a SayHello object (its virtual table's first entry is not code of the module): \
${define_it}")
set(declaration_not_const [=[[[gnu::visibility("default")]] constinit SayHello SayHelloPlugin{};]=])
set(refusal_not_const "its SayHelloPlugin is not a SayHello object (it stays writable once loaded): ${define_it}")
set(declaration_needs_a_library_found_at_link_time
    "int ElsewhereValue();\n[[gnu::used]] int elsewhere = ElsewhereValue();\n${declaration_right}")
set(refusal_needs_a_library_found_at_link_time "it needs libelsewhere.so, which cannot be found")
set(mistakes without_extern without_default_visibility inside_a_namespace a_function one_byte a_pointer not_const
    needs_a_library_found_at_link_time)
# Right, and exporting a function, a variable and a C function besides.
set(extra_exports [=[[[gnu::visibility("default")]] int ExtraFunction(int value) { return value; }
[[gnu::visibility("default")]] int extra_variable = 1;
extern "C" [[gnu::visibility("default")]] int SayHelloModuleVersion() { return 2; }]=])
set(declaration_extra_exports "${extra_exports}\n${declaration_right}")

set(project "${WORK_DIR}/project")
set(project_lists [=[
cmake_minimum_required(VERSION 3.25)
project(module_mistakes LANGUAGES CXX)
find_package(sayhello 1 REQUIRED)
foreach(module right extra_exports derived_class @mistakes@)
  sayhello_add_module(${module} SOURCES ${module}.cpp)
endforeach()
install(TARGETS right DESTINATION ${SAYHELLO_INSTALL_MODULEDIR})
# A folder only the linker is told of (as LDFLAGS=-L... would tell it), which
# CMake cannot put in the module's run path.
target_link_options(needs_a_library_found_at_link_time PRIVATE "-L@elsewhere@")
target_link_libraries(needs_a_library_found_at_link_time PRIVATE elsewhere)
# Built without the rules, then checked as the rules check.
add_library(without_the_rules MODULE right.cpp)
set_target_properties(without_the_rules PROPERTIES PREFIX "")
target_link_libraries(without_the_rules PRIVATE sayhello::module_api sayhello::stdlog)
add_custom_command(TARGET without_the_rules POST_BUILD
  COMMAND sayhello::check_module $<TARGET_FILE:without_the_rules> VERBATIM)
]=])
string(CONFIGURE "${project_lists}" project_lists @ONLY)
file(WRITE "${project}/CMakeLists.txt" "${project_lists}")
foreach(name IN ITEMS right extra_exports LISTS mistakes)
  file(WRITE "${project}/${name}.cpp" "#include <sayhello/say_hello.h>\n\n"
    "std::string SayHello::CallMe(std::string_view) const noexcept { return \"${name}\"; }\n\n"
    "${declaration_${name}}\n")
endforeach()
# SayHello is the interface, not a base class: its CallMe is the module's to
# define, so no library has its type information.
file(WRITE "${project}/derived_class.cpp" [=[#include <sayhello/say_hello.h>

class Welsh final : public SayHello {
 public:
  std::string CallMe(std::string_view) const noexcept override { return "Welsh"; }
};

[[gnu::visibility("default")]] extern constinit const Welsh SayHelloPlugin{};
]=])

set(build "${WORK_DIR}/build")
run(${CMAKE_COMMAND} -S "${project}" -B "${build}" -G Ninja "-DCMAKE_CXX_COMPILER=${CXX}"
    "-DCMAKE_PREFIX_PATH=${prefix}")
run(${CMAKE_COMMAND} --build "${build}" --target right)
if("${out}${err}" MATCHES "warning")
  message(FATAL_ERROR "the right module was warned of:\n${out}${err}")
endif()

# The dynamic loader reads an empty entry, or one without a leading slash or
# $ORIGIN, as a folder of the current folder, whoever may write there.
find_program(READELF readelf REQUIRED)
function(expect_run_path_of_its_own module)
  run(${READELF} -d "${module}")
  if(NOT out MATCHES "Library runpath: \\[([^]\n]*)\\]")
    message(FATAL_ERROR "${module} has no run path:\n${out}")
  endif()
  set(run_path "${CMAKE_MATCH_1}")
  string(REPLACE ":" ";" entries ":${run_path}:")  # an entry before the first and after the last ':' too
  list(POP_FRONT entries)
  list(POP_BACK entries)
  foreach(entry IN LISTS entries)
    if(NOT entry MATCHES "^(/|\\$ORIGIN|\\$\\{ORIGIN\\})")
      message(FATAL_ERROR "${module}: run path '${run_path}' has an entry in the current folder: '${entry}'")
    endif()
  endforeach()
endfunction()
expect_run_path_of_its_own("${build}/lib/sayhello/right.so")
run(${CMAKE_COMMAND} --install "${build}" --prefix "${WORK_DIR}/installed")
file(GLOB_RECURSE installed_right "${WORK_DIR}/installed/*/right.so")
expect_run_path_of_its_own("${installed_right}")
# It finds the logger from the build tree, for a command that has none
# loaded.
run("${prefix}/bin/sayhello-inspect" "${build}/lib/sayhello/right.so")

# Fails the build of target with a message that holds expected, twice.
function(expect_refused target expected)
  foreach(attempt first second)
    execute_process(COMMAND ${CMAKE_COMMAND} --build "${build}" --target ${target}
      RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    string(FIND "${out}${err}" "${expected}" at)
    if(status EQUAL 0 OR at EQUAL -1)
      message(FATAL_ERROR "${target}, ${attempt} build (status ${status}): no '${expected}' in\n${out}${err}")
    endif()
  endforeach()
endfunction()

foreach(mistake IN LISTS mistakes)
  expect_refused(${mistake} "cannot load module '${build}/lib/sayhello/${mistake}.so': ${refusal_${mistake}}")
  if(EXISTS "${build}/lib/sayhello/${mistake}.so")
    message(FATAL_ERROR "${mistake}: the refused module was left in the build tree")
  endif()
endforeach()
expect_refused(derived_class "undefined reference to `typeinfo for SayHello'")
expect_refused(without_the_rules "not built as a SayHello module (no compatibility note): build it with \
sayhello_add_module()")

# Builds, naming each symbol the rules hide, one line each.
run(${CMAKE_COMMAND} --build "${build}" --target extra_exports)
foreach(symbol "ExtraFunction(int)" extra_variable SayHelloModuleVersion)
  string(FIND "${out}${err}" "warning: ${build}/lib/sayhello/extra_exports.so: ${symbol} is not exported: \
a module exports SayHelloPlugin alone\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "extra_exports: no warning that ${symbol} is not exported in\n${out}${err}")
  endif()
endforeach()
string(REGEX MATCHALL "is not exported" warnings "${out}${err}")
list(LENGTH warnings count)
if(NOT count EQUAL 3)
  message(FATAL_ERROR "extra_exports: ${count} warnings, where it hides 3 symbols:\n${out}${err}")
endif()
