# The usual mistakes in declaring SayHelloPlugin, each built as a module of an
# outside project with the rules of an installed SayHello: each build must
# fail with the loader's message, which shows the one right declaration, and
# fail again when run again (no refused module is left to pass for built).
# The right declaration builds, installed as the module page says, and no
# entry of its run path is empty or relative to the current folder, in the
# build tree or installed; and a library built without the rules, checked by
# hand with the installed checker, is told how to build a module.
#
# cmake -DBUILD_DIR=... -DWORK_DIR=... -DCXX=... -P module_mistakes.cmake
include("${CMAKE_CURRENT_LIST_DIR}/run_checked.cmake")
require(BUILD_DIR WORK_DIR CXX)

file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")
run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")

# Each module's source ends with its declaration of SayHelloPlugin (one
# variable each: a list cannot hold the semicolons).
set(declaration_right [=[[[gnu::visibility("default")]] extern constinit const SayHello SayHelloPlugin{};]=])
set(declaration_without_extern [=[[[gnu::visibility("default")]] constinit const SayHello SayHelloPlugin{};]=])
set(declaration_without_default_visibility [=[extern constinit const SayHello SayHelloPlugin{};]=])
set(declaration_inside_a_namespace
    [=[namespace welsh { [[gnu::visibility("default")]] extern constinit const SayHello SayHelloPlugin{}; }]=])
set(mistakes without_extern without_default_visibility inside_a_namespace)

set(project "${WORK_DIR}/project")
set(project_lists [=[
cmake_minimum_required(VERSION 3.25)
project(module_mistakes LANGUAGES CXX)
find_package(sayhello 1 REQUIRED)
foreach(module right @mistakes@)
  sayhello_add_module(${module} SOURCES ${module}.cpp)
endforeach()
install(TARGETS right DESTINATION ${SAYHELLO_INSTALL_MODULEDIR})
# Built without the rules, then checked as the rules check.
add_library(without_the_rules MODULE right.cpp)
set_target_properties(without_the_rules PROPERTIES PREFIX "")
target_link_libraries(without_the_rules PRIVATE sayhello::module_api sayhello::stdlog)
add_custom_command(TARGET without_the_rules POST_BUILD
  COMMAND sayhello::check_module $<TARGET_FILE:without_the_rules> VERBATIM)
]=])
string(CONFIGURE "${project_lists}" project_lists @ONLY)
file(WRITE "${project}/CMakeLists.txt" "${project_lists}")
foreach(name IN ITEMS right LISTS mistakes)
  file(WRITE "${project}/${name}.cpp" "#include <sayhello/say_hello.h>\n\n"
    "std::string SayHello::CallMe(std::string_view) const noexcept { return \"${name}\"; }\n\n"
    "${declaration_${name}}\n")
endforeach()

set(build "${WORK_DIR}/build")
run(${CMAKE_COMMAND} -S "${project}" -B "${build}" -G Ninja "-DCMAKE_CXX_COMPILER=${CXX}"
    "-DCMAKE_PREFIX_PATH=${prefix}")
run(${CMAKE_COMMAND} --build "${build}" --target right)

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
  expect_refused(${mistake} "cannot load module '${build}/lib/sayhello/${mistake}.so': it does not export \
SayHelloPlugin: define it at global scope in one source file as ${declaration_right}")
  if(EXISTS "${build}/lib/sayhello/${mistake}.so")
    message(FATAL_ERROR "${mistake}: the refused module was left in the build tree")
  endif()
endforeach()
expect_refused(without_the_rules "not built as a SayHello module (no compatibility note): build it with \
sayhello_add_module()")
