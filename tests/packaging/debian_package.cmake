# Makes the Debian package with cpack and checks what it holds: the install
# tree under /usr, and nothing of the tests, fixtures or benchmarks.
#
# cmake -DCPACK=... -DBUILD_DIR=... -DWORK_DIR=... -P debian_package.cmake
include("${CMAKE_CURRENT_LIST_DIR}/run_checked.cmake")

file(REMOVE_RECURSE "${WORK_DIR}")
run("${CPACK}" -G DEB --config "${BUILD_DIR}/CPackConfig.cmake" -B "${WORK_DIR}")
file(GLOB packages "${WORK_DIR}/*.deb")
list(LENGTH packages count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one .deb in ${WORK_DIR}, found: ${packages}")
endif()

run(dpkg-deb --contents ${packages})
set(contents "${out}")
foreach(expected
    "./usr/bin/sayhello-host"
    "./usr/lib/libsayhello-stdlog.so.1.0.0"
    "./usr/lib/libsayhello-stdlog.so.1 -> libsayhello-stdlog.so.1.0.0"
    "./usr/lib/libsayhello-loader.so.1.0.0"
    "./usr/lib/libsayhello-loader.so.1 -> libsayhello-loader.so.1.0.0"
    "./usr/lib/sayhello/plugin.so"
    "./usr/include/sayhello/say_hello.h"
    "./usr/include/sayhello/stdlog.h"
    "./usr/include/sayhello/module_loader.h"
    "./usr/include/sayhello/result.h"
    "./usr/include/sayhello/module_note.h"
    "./usr/lib/cmake/sayhello/sayhello-config.cmake"
    "./usr/lib/cmake/sayhello/SayHelloModule.cmake"
    "./usr/lib/pkgconfig/sayhello.pc")
  string(FIND "${contents}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the package lacks ${expected}:\n${contents}")
  endif()
endforeach()
foreach(unwanted "_test" "fixtures" "bench" "bare_host" "exit_while_logging")
  string(FIND "${contents}" "${unwanted}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "the package holds test or benchmark files (${unwanted}):\n${contents}")
  endif()
endforeach()
