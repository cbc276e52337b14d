# Checks that every line `ctest -N` prints for this build fits a terminal of
# 120 columns, so that ctest's progress lines stay readable: a parametrised
# test is named by its case's name, never by a print of its value.
#
# cmake -DCTEST=<ctest> -DBUILD_DIR=<build tree> -P test_names_fit.cmake
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/packaging/run_checked.cmake")
require(CTEST BUILD_DIR)

set(widest 120)
run(${CTEST} -N --test-dir "${BUILD_DIR}")
string(REPLACE "\n" ";" lines "${out}")
set(too_wide "")
foreach(line IN LISTS lines)
  string(LENGTH "${line}" length)
  if(length GREATER widest)
    string(APPEND too_wide "\n${length}: ${line}")
  endif()
endforeach()
if(too_wide)
  message(FATAL_ERROR "test names too long for a line of ${widest} characters:${too_wide}")
endif()
