# Builds examples/subproject, a host and a module of an outside project, with
# SayHello as a subproject: once through FetchContent (these sources stand in
# for the repository, the way FETCHCONTENT_SOURCE_DIR_SAYHELLO lets a user
# point at a local checkout), once through add_subdirectory. Each build must
# leave SayHello's tests, benchmarks and packages out, check its module with
# the module rules, and its host must load its own module and the greeter.
#
# cmake -DSOURCE_DIR=... -DWORK_DIR=... -DCXX=... -P subproject.cmake
include("${CMAKE_CURRENT_LIST_DIR}/run_checked.cmake")
require(SOURCE_DIR WORK_DIR CXX)

file(REMOVE_RECURSE "${WORK_DIR}")
foreach(way fetch_content add_subdirectory)
  set(build "${WORK_DIR}/${way}")
  if(way STREQUAL "fetch_content")
    # A repository that does not exist: the build must not try to clone.
    set(way_arguments "-DFETCHCONTENT_SOURCE_DIR_SAYHELLO=${SOURCE_DIR}"
                      "-DSAYHELLO_GIT_REPOSITORY=${WORK_DIR}/no-such-repository")
    set(sayhello_build "${build}/_deps/sayhello-build")
  else()
    set(way_arguments "-DSAYHELLO_SOURCE_DIR=${SOURCE_DIR}")
    set(sayhello_build "${build}/sayhello")
  endif()

  # BUILD_TESTING on, as in a project that has tests of its own.
  run(${CMAKE_COMMAND} -S "${SOURCE_DIR}/examples/subproject" -B "${build}" -G Ninja
      "-DCMAKE_CXX_COMPILER=${CXX}" -DBUILD_TESTING=ON ${way_arguments})
  set(configured "${out}")
  foreach(ours tests bench fuzz)
    if(EXISTS "${sayhello_build}/${ours}")
      message(FATAL_ERROR "${way}: SayHello's ${ours} are part of the outside project's build")
    endif()
  endforeach()

  run(${CMAKE_COMMAND} --build "${build}" --verbose)
  if(NOT out MATCHES "sayhello-check-module --remove-refused [^\n]*/lib/sayhello/welsh\\.so")
    message(FATAL_ERROR "${way}: the module rules did not check the module:\n${out}")
  endif()

  # The module finds the logger in the subproject's build tree, by a path
  # relative to itself; the host links only the loader, so the logger comes
  # from there.
  file(STRINGS "${build}/lib/sayhello/welsh.so" run_path REGEX "^\\$ORIGIN/")
  if(NOT run_path MATCHES "^\\$ORIGIN/[./]*(_deps/sayhello-build|sayhello)/lib$")
    message(FATAL_ERROR "${way}: the module's search path is '${run_path}'")
  endif()
  run("${build}/my_host" "${build}/lib/sayhello/welsh.so")
  if(NOT out STREQUAL "I am a Welsh module\n" OR NOT err MATCHES "^[0-9/]+ [0-9:]+ shwmae World\n$")
    message(FATAL_ERROR "${way}: the outside module answered:\n${out}${err}")
  endif()
  run("${build}/my_host" "${sayhello_build}/lib/sayhello/plugin.so")
  if(NOT out STREQUAL "I am plugin\n" OR NOT err MATCHES "plugin init\n.* hello  World\n$")
    message(FATAL_ERROR "${way}: the greeter answered:\n${out}${err}")
  endif()

  # sayhello-inspect, where it is built, lies where docs/writing-a-module.md
  # says, in the bin/ folder of SayHello's own build, and finds the module
  # loadable.
  if(NOT configured MATCHES "sayhello-inspect off")
    run("${sayhello_build}/bin/sayhello-inspect" "${build}/lib/sayhello/welsh.so")
    if(NOT out MATCHES "\n  verdict: +loadable\n.*\n  name: +welsh\n")
      message(FATAL_ERROR "${way}: sayhello-inspect says of the module:\n${out}${err}")
    endif()
  endif()
endforeach()
