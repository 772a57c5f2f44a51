# For the CMake scripts that tests run (cmake -P): run(COMMAND...) runs a command and fails the
# script with its command line and output when it does not exit 0.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    list(JOIN ARGN " " line)
    message(FATAL_ERROR "${line}: ${rc}\n${out}")
  endif()
endfunction()
