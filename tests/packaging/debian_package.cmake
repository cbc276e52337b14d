# Makes the Debian packages with cpack and checks what each holds: the install
# tree under /usr with the libraries in the multiarch folder, each file in its
# package, its copyright and changelog, and nothing of the tests, fixtures or
# benchmarks. (lintian and a real install run in CI: tests/packaging/fresh_machine.sh.)
#
# cmake -DCPACK=... -DBUILD_DIR=... -DWORK_DIR=... -P debian_package.cmake
include("${CMAKE_CURRENT_LIST_DIR}/run_checked.cmake")

file(REMOVE_RECURSE "${WORK_DIR}")
run("${CPACK}" -G DEB --config "${BUILD_DIR}/CPackConfig.cmake" -B "${WORK_DIR}")

set(lib ./usr/lib/x86_64-linux-gnu)
set(libsayhello-stdlog1
  "${lib}/libsayhello-stdlog.so.1.0.0"
  "${lib}/libsayhello-stdlog.so.1 -> libsayhello-stdlog.so.1.0.0")
set(libsayhello-loader1
  "${lib}/libsayhello-loader.so.1.0.0"
  "${lib}/libsayhello-loader.so.1 -> libsayhello-loader.so.1.0.0")
set(libsayhello-dev
  "${lib}/libsayhello-stdlog.so -> libsayhello-stdlog.so.1"
  "${lib}/libsayhello-loader.so -> libsayhello-loader.so.1"
  ./usr/include/sayhello/say_hello.h ./usr/include/sayhello/stdlog.h ./usr/include/sayhello/module_loader.h
  ./usr/include/sayhello/result.h ./usr/include/sayhello/module_note.h
  "${lib}/cmake/sayhello/sayhello-config.cmake" "${lib}/cmake/sayhello/SayHelloModule.cmake"
  "${lib}/pkgconfig/sayhello.pc" "${lib}/pkgconfig/sayhello-stdlog.pc" "${lib}/pkgconfig/sayhello-loader.pc"
  ./usr/libexec/sayhello/sayhello-check-module)
set(sayhello
  ./usr/bin/sayhello-host ./usr/libexec/sayhello/sayhello-load-helper "${lib}/sayhello/plugin.so" "${lib}/cmake/sayhello/sayhello-plugin-targets.cmake"
  ./usr/share/man/man1/sayhello-host.1.gz)

foreach(package libsayhello-stdlog1 libsayhello-loader1 libsayhello-dev sayhello)
  file(GLOB deb "${WORK_DIR}/${package}_*.deb")
  if(NOT deb)
    message(FATAL_ERROR "no package ${package} in ${WORK_DIR}")
  endif()
  run(dpkg-deb --contents "${deb}")
  set(contents "${out}")
  foreach(expected IN LISTS ${package} ITEMS
      "./usr/share/doc/${package}/copyright" "./usr/share/doc/${package}/changelog.gz")
    string(FIND "${contents}" "${expected}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${package} lacks ${expected}:\n${contents}")
    endif()
  endforeach()
  foreach(unwanted "_test" "fixtures" "bench" "bare_host" "exit_while_logging" " ./usr/lib/lib")
    string(FIND "${contents}" "${unwanted}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "${package} holds what it should not (${unwanted}):\n${contents}")
    endif()
  endforeach()
endforeach()
