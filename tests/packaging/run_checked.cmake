# run(<command> <arg>...): runs a command, fails the script with its output
# if it fails, and leaves its standard output and error in `out` and `err`.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGN}\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

# require(<variable>...): fails the script unless every variable is set, as
# the scripts' -D arguments set them.
function(require)
  foreach(variable IN LISTS ARGN)
    if(NOT ${variable})
      message(FATAL_ERROR "${variable} is required")
    endif()
  endforeach()
endfunction()
