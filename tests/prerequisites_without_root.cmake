# scripts/install-prerequisites run by a user who is not root, on a machine
# without sudo: it ends with status 1 and a sentence saying to run it as
# root, rather than with the shell's "sudo: not found". Run as root, the
# script is run as the user nobody (setpriv).
#
# cmake -DSOURCE_DIR=<sources> -P prerequisites_without_root.cmake
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/packaging/run_checked.cmake")
require(SOURCE_DIR)

# A folder any user can read, with the script and a search path that holds
# what it needs before it installs anything (id), but no sudo.
run(mktemp -d /tmp/sayhello-prerequisites.XXXXXX)
string(STRIP "${out}" work)
file(CHMOD "${work}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
  WORLD_READ WORLD_EXECUTE)
file(COPY "${SOURCE_DIR}/scripts/install-prerequisites" DESTINATION "${work}")
file(MAKE_DIRECTORY "${work}/bin")
find_program(ID id REQUIRED)
file(CREATE_LINK "${ID}" "${work}/bin/id" SYMBOLIC)

run(id -u)
set(as_user "")
if(out EQUAL 0)
  find_program(SETPRIV setpriv REQUIRED)
  set(as_user "${SETPRIV}" --reuid=65534 --regid=65534 --clear-groups)
endif()
foreach(arguments "" "--minimal")
  execute_process(COMMAND ${as_user} env -i "PATH=${work}/bin" "${work}/install-prerequisites" ${arguments}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(expected "${work}/install-prerequisites: installing packages needs root, and there is no sudo here: run it as root: su -c '${work}/install-prerequisites")
  if(arguments)
    string(APPEND expected " ${arguments}")
  endif()
  if(NOT status EQUAL 1 OR NOT out STREQUAL "" OR NOT err STREQUAL "${expected}'\n")
    file(REMOVE_RECURSE "${work}")
    message(FATAL_ERROR "install-prerequisites ${arguments} without root and sudo: status ${status}, "
      "standard output:\n${out}\nstandard error:\n${err}\nexpected status 1 and:\n${expected}'")
  endif()
endforeach()
file(REMOVE_RECURSE "${work}")
