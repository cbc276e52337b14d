# Installs the build into a scratch prefix, checks the layout, then builds the
# outside example (examples/host) against the install with EXAMPLE_CXX, once
# through find_package() and once through pkg-config, and runs both: the
# modules' lines must carry the example's prefix (one shared logger) and the
# greeter must answer "I am plugin".
#
# cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DEXAMPLE_CXX=... -P install_and_use.cmake
foreach(required BUILD_DIR SOURCE_DIR WORK_DIR EXAMPLE_CXX)
  if(NOT ${required})
    message(FATAL_ERROR "${required} is required")
  endif()
endforeach()

include("${CMAKE_CURRENT_LIST_DIR}/run_checked.cmake")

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
run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")

foreach(installed
    bin/sayhello-host
    lib/libsayhello-stdlog.so lib/libsayhello-stdlog.so.1 lib/libsayhello-stdlog.so.1.0.0
    lib/libsayhello-loader.so lib/libsayhello-loader.so.1 lib/libsayhello-loader.so.1.0.0
    lib/sayhello/plugin.so
    include/sayhello/stdlog.h include/sayhello/module_loader.h include/sayhello/result.h
    include/sayhello/say_hello.h include/sayhello/module_note.h
    lib/cmake/sayhello/sayhello-config.cmake lib/cmake/sayhello/sayhello-config-version.cmake
    lib/cmake/sayhello/sayhello-targets.cmake lib/cmake/sayhello/SayHelloModule.cmake
    lib/pkgconfig/sayhello.pc)
  if(NOT EXISTS "${prefix}/${installed}")
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()

# The installed demo host runs from the install tree alone.
run("${prefix}/bin/sayhello-host" "${prefix}/lib/sayhello/plugin.so" installed)
if(NOT out STREQUAL "I am plugin\n")
  message(FATAL_ERROR "installed demo host: ${out}${err}")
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

# With pkg-config.
set(ENV{PKG_CONFIG_PATH} "${prefix}/lib/pkgconfig")
run(pkg-config --cflags --libs sayhello)
string(STRIP "${out}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(pkg-config --variable=moduledir sayhello)
string(STRIP "${out}" module_dir)
run("${EXAMPLE_CXX}" -std=c++20 "${SOURCE_DIR}/examples/host/main.cpp" ${flags} "-Wl,-rpath,${prefix}/lib"
    -o "${WORK_DIR}/example_host_by_pkg_config")
run("${WORK_DIR}/example_host_by_pkg_config" "${module_dir}/plugin.so")
expect_example_output("pkg-config")
