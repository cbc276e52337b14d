# Installs the build into a scratch prefix, checks the layout, then builds the
# outside example (examples/host) against the install with EXAMPLE_CXX, once
# through find_package() and once through pkg-config, and runs both: the
# modules' lines must carry the example's prefix (one shared logger) and the
# greeter must answer "I am plugin". Then the same for the host in C
# (examples/c-host), compiled as C with EXAMPLE_CC, which links the loader
# alone.
#
# cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DEXAMPLE_CXX=... -DEXAMPLE_CC=... -P install_and_use.cmake
include("${CMAKE_CURRENT_LIST_DIR}/run_checked.cmake")
require(BUILD_DIR SOURCE_DIR WORK_DIR EXAMPLE_CXX EXAMPLE_CC)

function(expect_example_output how)
  if(NOT out STREQUAL "I am plugin\n" AND NOT out STREQUAL "I am plugin\nI am the example's module\n")
    message(FATAL_ERROR "${how}: unexpected answers:\n${out}")
  endif()
  string(REGEX MATCH "\\[example\\] [0-9/]+ [0-9:]+ plugin init\n" announced "${err}")
  string(REGEX MATCH "\\[example\\] [0-9/]+ [0-9:]+ hello  example\n" greeted "${err}")
  if(NOT announced OR NOT greeted)
    message(FATAL_ERROR "${how}: the module's lines lack the example's prefix:\n${err}")
  endif()
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")
# Given with a trailing slash, as people type it: no path in the
# pkg-config files may have "//" in it.
run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}/")

set(lib lib/x86_64-linux-gnu)
foreach(installed
    bin/sayhello-host libexec/sayhello/sayhello-load-helper libexec/sayhello/sayhello-check-module
    libexec/sayhello/sayhello-module-process libexec/sayhello/sayhello-sandbox-audit.so
    ${lib}/libsayhello-stdlog.so ${lib}/libsayhello-stdlog.so.1 ${lib}/libsayhello-stdlog.so.1.2.0
    ${lib}/libsayhello-loader.so ${lib}/libsayhello-loader.so.1 ${lib}/libsayhello-loader.so.1.2.0
    ${lib}/sayhello/plugin.so
    include/sayhello/stdlog.h include/sayhello/module_loader.h include/sayhello/result.h
    include/sayhello/trusted_key.h include/sayhello/sayhello.h
    include/sayhello/say_hello.h include/sayhello/module_note.h
    ${lib}/cmake/sayhello/sayhello-config.cmake ${lib}/cmake/sayhello/sayhello-config-version.cmake
    ${lib}/cmake/sayhello/sayhello-targets.cmake ${lib}/cmake/sayhello/SayHelloModule.cmake
    ${lib}/pkgconfig/sayhello.pc ${lib}/pkgconfig/sayhello-stdlog.pc ${lib}/pkgconfig/sayhello-loader.pc
    share/man/man1/sayhello-host.1.gz)
  if(NOT EXISTS "${prefix}/${installed}")
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()

# The installed demo host runs from the install tree alone.
run("${prefix}/bin/sayhello-host" "${prefix}/${lib}/sayhello/plugin.so" installed)
if(NOT out STREQUAL "I am plugin\n")
  message(FATAL_ERROR "installed demo host: ${out}${err}")
endif()
# ... and finds its isolation helper there too.
run("${prefix}/bin/sayhello-host" --isolate "${prefix}/${lib}/sayhello/plugin.so" isolated)
if(NOT out STREQUAL "I am plugin\n")
  message(FATAL_ERROR "installed demo host, isolated: ${out}${err}")
endif()
# ... and its sandbox's audit library, and the logger for the module's lines.
run("${prefix}/bin/sayhello-host" --sandbox --flags=0 "${prefix}/${lib}/sayhello/plugin.so" sandboxed)
if(NOT out STREQUAL "I am plugin\n" OR NOT err STREQUAL "plugin init\nhello  sandboxed\n")
  message(FATAL_ERROR "installed demo host, sandboxed: ${out}${err}")
endif()

# find_package() names an unknown component, and the greeter's absence.
file(WRITE "${WORK_DIR}/components/CMakeLists.txt" [=[
cmake_minimum_required(VERSION 3.25)
project(components LANGUAGES CXX)
find_package(sayhello 1 COMPONENTS ${WANTED})
message(STATUS "found: ${sayhello_FOUND} modules: ${SAYHELLO_MODULE_DIR} install: ${SAYHELLO_INSTALL_MODULEDIR}")
]=])
execute_process(COMMAND ${CMAKE_COMMAND} -S "${WORK_DIR}/components" -B "${WORK_DIR}/components/build"
    "-DCMAKE_PREFIX_PATH=${prefix}" "-DWANTED=loader;bogus" OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REGEX REPLACE "[ \n]+" " " err "${err}")
if(NOT err MATCHES "sayhello has no component 'bogus'; its components are: stdlog loader module_api plugin")
  message(FATAL_ERROR "an unknown component is not named:\n${out}${err}")
endif()
run(${CMAKE_COMMAND} -S "${WORK_DIR}/components" -B "${WORK_DIR}/components/build"
    "-DCMAKE_PREFIX_PATH=${prefix}" "-DWANTED=stdlog;loader;module_api;plugin")
if(NOT out MATCHES "found: 1 modules: ${prefix}/${lib}/sayhello install: ${lib}/sayhello\n")
  message(FATAL_ERROR "components or module folder wrong:\n${out}")
endif()

# With CMake: find_package(sayhello), the imported targets and the module rules.
run(${CMAKE_COMMAND} -S "${SOURCE_DIR}/examples/host" -B "${WORK_DIR}/example" -G Ninja
    "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_CXX_COMPILER=${EXAMPLE_CXX}")
run(${CMAKE_COMMAND} --build "${WORK_DIR}/example")
run("${WORK_DIR}/example/example_host")
expect_example_output("find_package")
if(NOT out MATCHES "I am the example's module")
  message(FATAL_ERROR "the example's own module did not answer:\n${out}${err}")
endif()

# The pkg-config files name the prefix given when installing, plainly: no
# path relative to the file, no "//".
foreach(pc sayhello sayhello-stdlog sayhello-loader)
  file(READ "${prefix}/${lib}/pkgconfig/${pc}.pc" text)
  if(NOT text MATCHES "^prefix=${prefix}\nlibdir=\\\${prefix}/${lib}\nincludedir=\\\${prefix}/include\n"
      OR text MATCHES "//|\\.\\.|pcfiledir")
    message(FATAL_ERROR "${pc}.pc does not name ${prefix} plainly:\n${text}")
  endif()
endforeach()

# With pkg-config, by the packaging page's line: the rpath names the library folder,
# which is outside the system's search path.
set(ENV{PKG_CONFIG_PATH} "${prefix}/${lib}/pkgconfig")
foreach(pc sayhello-stdlog sayhello-loader)
  run(pkg-config --libs ${pc})
  if(NOT out MATCHES " -l${pc}[ \n]*$")
    message(FATAL_ERROR "${pc}.pc gives: ${out}")
  endif()
endforeach()
run(sh -c "\"$0\" -std=c++20 \"$1\" $(pkg-config --cflags --libs sayhello) -Wl,-rpath,$(pkg-config --variable=libdir sayhello) -o \"$2\""
    "${EXAMPLE_CXX}" "${SOURCE_DIR}/examples/host/main.cpp" "${WORK_DIR}/example_host_by_pkg_config")
run(pkg-config --variable=moduledir sayhello)
string(STRIP "${out}" module_dir)
run("${WORK_DIR}/example_host_by_pkg_config" "${module_dir}/plugin.so")
expect_example_output("pkg-config")

# The host in C: with CMake, a project of the C language alone, and with
# pkg-config; each compiled as C by the C compiler, linked with the loader
# alone, its module's lines carrying its prefix.
function(expect_c_host_output how)
  if(NOT out STREQUAL "I am plugin\n")
    message(FATAL_ERROR "${how}: unexpected answer:\n${out}${err}")
  endif()
  if(NOT err MATCHES "\\[c host\\] [0-9/]+ [0-9:]+ hello  World\n")
    message(FATAL_ERROR "${how}: the module's line lacks the host's prefix:\n${err}")
  endif()
endfunction()
function(expect_loader_alone program how)
  run(readelf --dynamic "${program}")
  if(out MATCHES "libsayhello-stdlog" OR NOT out MATCHES "libsayhello-loader\\.so\\.1")
    message(FATAL_ERROR "${how}: the host in C should link the loader alone:\n${out}")
  endif()
endfunction()
unset(ENV{PKG_CONFIG_PATH})
run(${CMAKE_COMMAND} -S "${SOURCE_DIR}/examples/c-host" -B "${WORK_DIR}/c-host" -G Ninja
    "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_C_COMPILER=${EXAMPLE_CC}")
run(${CMAKE_COMMAND} --build "${WORK_DIR}/c-host" --verbose)
if(NOT out MATCHES "-std=c99" OR out MATCHES "c\\+\\+|-std=gnu\\+\\+")
  message(FATAL_ERROR "the host in C was not compiled as C:\n${out}")
endif()
run("${WORK_DIR}/c-host/c_host")
expect_c_host_output("the host in C, find_package")
expect_loader_alone("${WORK_DIR}/c-host/c_host" "find_package")

set(ENV{PKG_CONFIG_PATH} "${prefix}/${lib}/pkgconfig")
run(sh -c "\"$0\" -std=c99 -Wall -Wextra -Wpedantic -Werror \"$1\" $(pkg-config --cflags --libs sayhello-loader) -Wl,-rpath,$(pkg-config --variable=libdir sayhello-loader) -o \"$2\""
    "${EXAMPLE_CC}" "${SOURCE_DIR}/examples/c-host/main.c" "${WORK_DIR}/c_host_by_pkg_config")
run("${WORK_DIR}/c_host_by_pkg_config" "${module_dir}/plugin.so" World)
expect_c_host_output("the host in C, pkg-config")
expect_loader_alone("${WORK_DIR}/c_host_by_pkg_config" "pkg-config")
