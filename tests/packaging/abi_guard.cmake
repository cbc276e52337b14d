# scripts/abi-check against changes made on purpose in a scratch copy of the
# sources: a field inserted into LoadOptions before others fails it; the same
# under a new soname passes; a field appended to LoadOptions passes, printed.
#
# cmake -DSOURCE_DIR=... -DWORK_DIR=... -DCXX=... -P abi_guard.cmake
include("${CMAKE_CURRENT_LIST_DIR}/run_checked.cmake")
require(SOURCE_DIR WORK_DIR CXX)

file(REMOVE_RECURSE "${WORK_DIR}")
set(copy "${WORK_DIR}/sayhello")
foreach(part CMakeLists.txt cmake logger host plugin python man scripts abi)
  file(COPY "${SOURCE_DIR}/${part}" DESTINATION "${copy}")
endforeach()
set(header "${copy}/host/include/sayhello/module_loader.h")
file(READ "${header}" original)

# edit(<from> <to>): the original header with one line replaced.
function(edit from to)
  string(FIND "${original}" "${from}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "module_loader.h has no line '${from}' to edit")
  endif()
  string(REPLACE "${from}" "${to}" edited "${original}")
  file(WRITE "${header}" "${edited}")
endfunction()

# check(<expected status> <what the output must show>): builds the libraries
# and runs the check on them.
function(check expected shown)
  run(${CMAKE_COMMAND} --build "${WORK_DIR}/build" --target stdlog module_loader)
  execute_process(COMMAND "${copy}/scripts/abi-check" "${WORK_DIR}/build"
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL expected OR NOT "${out}${err}" MATCHES "${shown}")
    message(FATAL_ERROR "abi-check ended with ${status}, not ${expected}, or did not show '${shown}':\n${out}${err}")
  endif()
endfunction()

set(first_field "  bool unload_when_released = false;\n")
edit("${first_field}" "  int inserted_field = 0;\n${first_field}")
run(${CMAKE_COMMAND} -S "${copy}" -B "${WORK_DIR}/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
    "-DCMAKE_CXX_COMPILER=${CXX}" -DBUILD_TESTING=OFF -DSAYHELLO_BUILD_TESTS=OFF -DSAYHELLO_BUILD_BENCHMARKS=OFF)
check(1 "libsayhello-loader.so.1: INCOMPATIBLE with the baseline under the same soname.*'int inserted_field', at offset 64")

# The same change is allowed under a new soname.
file(READ "${copy}/host/src/loader/CMakeLists.txt" rules)
string(REPLACE "SOVERSION \${PROJECT_VERSION_MAJOR}" "SOVERSION 2" rules "${rules}")
file(WRITE "${copy}/host/src/loader/CMakeLists.txt" "${rules}")
check(0 "libsayhello-loader.so.2: incompatible, under a new soname")

# Appending is what LoadOptions is made for.
file(READ "${SOURCE_DIR}/host/src/loader/CMakeLists.txt" rules)
file(WRITE "${copy}/host/src/loader/CMakeLists.txt" "${rules}")
set(last_field "  std::chrono::seconds sandbox_cpu_time_limit = std::chrono::seconds(0);\n")
edit("${last_field}" "${last_field}  int appended_field = 0;\n")
check(0 "'int appended_field', at offset 640.*libsayhello-loader.so.1: compatible with the baseline")
