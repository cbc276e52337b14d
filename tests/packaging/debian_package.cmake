# Checks what each Debian package that dpkg-buildpackage made holds: the
# install tree under /usr with the libraries in the multiarch folder, each
# file in its package (the whole CMake package in libsayhello-dev), a debug
# symbols package beside each but the Python package (which has no binary),
# its copyright and changelog, and nothing of the tests, fixtures or
# benchmarks, nor the build tree's note of where its library is. (lintian and a real install run beside
# it: tests/packaging/fresh_machine.sh.)
#
# cmake -DDEBS_DIR=<folder with the .deb files> [-DDEBUGGING_SYMBOLS=OFF]
#       -P debian_package.cmake
# (DEBUGGING_SYMBOLS=OFF: built with DEB_BUILD_OPTIONS=noautodbgsym, which
# leaves the debug symbols packages out; there must be none then.)
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/run_checked.cmake")
require(DEBS_DIR)

set(lib ./usr/lib/x86_64-linux-gnu)
set(libsayhello-stdlog1
  "${lib}/libsayhello-stdlog.so.1.2.0"
  "${lib}/libsayhello-stdlog.so.1 -> libsayhello-stdlog.so.1.2.0")
set(libsayhello-loader1
  "${lib}/libsayhello-loader.so.1.2.0"
  "${lib}/libsayhello-loader.so.1 -> libsayhello-loader.so.1.2.0")
set(libsayhello-dev
  "${lib}/libsayhello-stdlog.so -> libsayhello-stdlog.so.1"
  "${lib}/libsayhello-loader.so -> libsayhello-loader.so.1"
  ./usr/include/sayhello/say_hello.h ./usr/include/sayhello/stdlog.h ./usr/include/sayhello/module_loader.h
  ./usr/include/sayhello/module_metadata.h ./usr/include/sayhello/result.h
  ./usr/include/sayhello/trusted_key.h ./usr/include/sayhello/module_note.h ./usr/include/sayhello/sayhello.h
  "${lib}/cmake/sayhello/sayhello-config.cmake" "${lib}/cmake/sayhello/sayhello-config-version.cmake"
  "${lib}/cmake/sayhello/sayhello-targets.cmake" "${lib}/cmake/sayhello/sayhello-plugin-targets.cmake"
  "${lib}/cmake/sayhello/SayHelloModule.cmake" "${lib}/cmake/sayhello/module/module_note.cpp"
  "${lib}/pkgconfig/sayhello.pc" "${lib}/pkgconfig/sayhello-stdlog.pc" "${lib}/pkgconfig/sayhello-loader.pc"
  ./usr/libexec/sayhello/sayhello-check-module)
set(sayhello
  ./usr/bin/sayhello-host ./usr/bin/sayhello-inspect ./usr/libexec/sayhello/sayhello-load-helper
  ./usr/libexec/sayhello/sayhello-module-process ./usr/libexec/sayhello/sayhello-sandbox-audit.so
  "${lib}/sayhello/plugin.so"
  ./usr/share/man/man1/sayhello-host.1.gz ./usr/share/man/man1/sayhello-inspect.1.gz)

set(python ./usr/lib/python3/dist-packages/sayhello)
set(python3-sayhello
  ${python}/__init__.py ${python}/_errors.py ${python}/_library.py ${python}/_module.py ${python}/log.py
  ./usr/lib/python3/dist-packages/sayhello-1.2.0.dist-info/METADATA)

foreach(package libsayhello-stdlog1 libsayhello-loader1 libsayhello-dev sayhello python3-sayhello)
  file(GLOB deb "${DEBS_DIR}/${package}_*.deb")
  file(GLOB dbgsym "${DEBS_DIR}/${package}-dbgsym_*.deb")
  if(DEFINED DEBUGGING_SYMBOLS AND NOT DEBUGGING_SYMBOLS)
    if(dbgsym)
      message(FATAL_ERROR "debug symbols made though left out: ${dbgsym}")
    endif()
    set(dbgsym "none wanted")
  elseif(package STREQUAL "python3-sayhello")
    set(dbgsym "none needed")
  endif()
  if(NOT deb OR NOT dbgsym)
    message(FATAL_ERROR "no package ${package} and ${package}-dbgsym in ${DEBS_DIR}")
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
  foreach(unwanted "_test" "fixtures" "bench" "bare_host" "exit_while_logging" " ./usr/lib/lib" "_build_tree"
      "__pycache__")
    string(FIND "${contents}" "${unwanted}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "${package} holds what it should not (${unwanted}):\n${contents}")
    endif()
  endforeach()
  if(NOT package STREQUAL "libsayhello-dev" AND contents MATCHES "\\.cmake\n")
    message(FATAL_ERROR "${package} holds CMake files, which belong in libsayhello-dev:\n${contents}")
  endif()
endforeach()
