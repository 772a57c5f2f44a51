# fenwyr_library(name SOURCES ... [DEPS ...])
# One static library per package; headers are included from the repository root
# ("internal/base/error.h").
function(fenwyr_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  # Each function in a section of its own: the client's link lays out the functions its start
  # runs side by side (cmake/StartupOrder.cmake). Each object's code and read-only data behind an
  # aligned anchor, so that an edit moves no other object's code or strings (cmake/text-anchor.h):
  # its strings and constants in its own .rodata, not merged with other objects' (the executable
  # is 2.4% larger for that, its compressed download 0.2%).
  # The flag is g++'s: clang builds only the sanitized trees, whose layout never ships.
  target_compile_options(${name} PRIVATE -ffunction-sections
    $<$<CXX_COMPILER_ID:GNU>:-fno-merge-constants>
    -include ${FENWYR_ROOT}/cmake/text-anchor.h)
  target_include_directories(${name} PUBLIC ${FENWYR_ROOT} ${CMAKE_BINARY_DIR}/gen)
  target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()

# The third-party and standard headers that most test sources parse, over a quarter of their compile
# time, parsed once per build tree into one precompiled header that every test executable uses.
# None of our own headers: changing one must not recompile every test. Its flags are the test
# sources' own, as GCC requires. Off by default: with it, g++ 12 optimising the test code (-O1 and
# up) reports false array bounds in inlined std::string code; CI compiles the test code at -O0.
option(FENWYR_TEST_PCH "Precompile the headers the tests share" OFF)
if(FENWYR_BUILD_TESTS AND FENWYR_TEST_PCH)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/fenwyr_test_pch.cc CONTENT "")
  add_library(fenwyr_test_pch OBJECT ${CMAKE_BINARY_DIR}/fenwyr_test_pch.cc)
  target_link_libraries(fenwyr_test_pch PRIVATE GTest::gmock GTest::gtest_main
    nlohmann_json::nlohmann_json protobuf::libprotobuf)
  target_compile_options(fenwyr_test_pch PRIVATE ${FENWYR_TEST_CODE_FLAGS} -pthread)
  target_precompile_headers(fenwyr_test_pch PRIVATE
    <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <filesystem> <fstream>
    <functional> <future> <map> <memory> <mutex> <optional> <set> <sstream> <string>
    <string_view> <thread> <unordered_map> <utility> <variant> <vector>
    <gmock/gmock.h> <gtest/gtest.h> <nlohmann/json.hpp> <google/protobuf/message.h>)
endif()

# fenwyr_test(name SOURCES ... [DEPS ...] [LABELS ...] [PER_SUITE] [PROPERTIES ...])
# A GoogleTest executable whose cases are registered with CTest one by one, labelled <name>.
# PER_SUITE registers one test per suite instead, for suites whose fixture starts a peer process
# once for all its cases: started per case, that process cost more than the case itself.
function(fenwyr_test name)
  if(NOT FENWYR_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "PER_SUITE" "" "SOURCES;DEPS;LABELS;PROPERTIES" ${ARGN})
  # Left out (FENWYR_SANITIZED_TESTS_ELSEWHERE): only built when named, and not in CTest.
  set(left_out "")
  if(name IN_LIST FENWYR_TESTS_LEFT_OUT)
    set(left_out EXCLUDE_FROM_ALL)
  endif()
  add_executable(${name} ${left_out} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${FENWYR_ROOT} ${CMAKE_BINARY_DIR}/gen)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  fenwyr_test_code_flags(${name})
  if(name IN_LIST FENWYR_SANITIZED_TESTS)
    set_target_properties(${name} PROPERTIES FENWYR_WARNINGS ON)
  endif()
  if(left_out)
    return()
  endif()
  # Each case carries its executable's name as a label, so a run can pick whole packages.
  set(labels ${name} ${A_LABELS})
  if(NOT A_PER_SUITE)
    set(props TIMEOUT 300 LABELS "${labels}")
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props} ${A_PROPERTIES})
    return()
  endif()
  # As gtest_discover_tests does: the list is read once the executable is built, and CTest reads
  # it through an include file that stands in a failing test until then.
  set(base ${CMAKE_CURRENT_BINARY_DIR}/${name})
  list(JOIN A_PROPERTIES " " extra)
  file(WRITE ${base}_suite_props.cmake
    "set(PROPS [===[TIMEOUT 300 LABELS [==[${labels}]==] ${extra}]===])\n")
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DEXE=$<TARGET_FILE:${name}> -DOUT=${base}_suites.cmake
      -DDIR=${CMAKE_CURRENT_BINARY_DIR} -DPROPS_FILE=${base}_suite_props.cmake
      -P ${FENWYR_ROOT}/cmake/GTestSuites.cmake
    BYPRODUCTS ${base}_suites.cmake
    VERBATIM)
  file(WRITE ${base}_suites_include.cmake
    "if(EXISTS [==[${base}_suites.cmake]==])\n"
    "  include([==[${base}_suites.cmake]==])\n"
    "else()\n"
    "  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${base}_suites_include.cmake)
endfunction()

# fenwyr_benchmark(name SOURCES ... [DEPS ...]): a Google Benchmark executable, never run by CTest.
function(fenwyr_benchmark name)
  if(NOT FENWYR_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  fenwyr_bench_program(${name} SOURCES ${A_SOURCES}
    DEPS ${A_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# fenwyr_bench_program(name SOURCES ... [DEPS ...]): an executable that measures (a benchmark, or a
# program a bench/ script runs). With FENWYR_BENCHMARKS_SYNTAX_ONLY (CI, where none runs) its
# sources are only checked, as the compiler's front end sees them, so they cannot rot; nothing is
# generated or linked.
function(fenwyr_bench_program name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(FENWYR_BENCHMARKS_SYNTAX_ONLY)
    add_library(${name} OBJECT ${A_SOURCES})
    set_target_properties(${name} PROPERTIES
      CXX_COMPILER_LAUNCHER ${FENWYR_ROOT}/cmake/syntax-only.sh)
  else()
    add_executable(${name} ${A_SOURCES})
  endif()
  target_include_directories(${name} PRIVATE ${FENWYR_ROOT} ${CMAKE_BINARY_DIR}/gen)
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  fenwyr_test_code_flags(${name})
endfunction()

# The flags of the tests' and benchmarks' own sources, and the headers the tests share
# precompiled: they parse them as the tests do (a fifth of a benchmark's compile time). The header
# was made with -pthread (some libraries compile their users with it: its _REENTRANT must be as
# it was) and GoogleTest's definitions, which must be the same where it is used.
function(fenwyr_test_code_flags name)
  target_compile_options(${name} PRIVATE ${FENWYR_TEST_CODE_FLAGS})
  if(TARGET fenwyr_test_pch)
    target_compile_options(${name} PRIVATE -pthread)
    target_compile_options(${name} PRIVATE $<TARGET_PROPERTY:GTest::gtest,INTERFACE_COMPILE_OPTIONS>)
    target_precompile_headers(${name} REUSE_FROM fenwyr_test_pch)
  endif()
endfunction()
