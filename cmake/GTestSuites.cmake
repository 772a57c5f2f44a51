# Run after a GoogleTest executable is built (cmake -P): writes to OUT one CTest test per test
# suite of EXE, named "<suite>.*" and running that suite's cases in one process. PROPS (the
# properties' text) is read from the file PROPS_FILE.
execute_process(COMMAND ${EXE} --gtest_list_tests
  OUTPUT_VARIABLE listing RESULT_VARIABLE rc TIMEOUT 60)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed: ${rc}")
endif()
include(${PROPS_FILE})
string(REPLACE "\n" ";" lines "${listing}")
set(script "")
foreach(line IN LISTS lines)
  # A suite's line starts at the margin and ends its name with a dot; its cases are indented.
  if(line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.")
    set(test "${CMAKE_MATCH_1}.*")
    string(APPEND script "add_test([==[${test}]==] [==[${EXE}]==] [==[--gtest_filter=${test}]==])\n"
      "set_tests_properties([==[${test}]==] PROPERTIES WORKING_DIRECTORY [==[${DIR}]==] ${PROPS})\n")
  endif()
endforeach()
file(WRITE ${OUT} "${script}")
