# fenwyr_library(name SOURCES ... [DEPS ...])
# One static library per package; headers are included from the repository root
# ("internal/base/error.h").
function(fenwyr_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${FENWYR_ROOT} ${CMAKE_BINARY_DIR}/gen)
  target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()

# fenwyr_test(name SOURCES ... [DEPS ...] [LABELS ...])
# A GoogleTest executable whose cases are registered with CTest one by one, labelled <name>.
function(fenwyr_test name)
  if(NOT FENWYR_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS;PROPERTIES" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${FENWYR_ROOT} ${CMAKE_BINARY_DIR}/gen)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_options(${name} PRIVATE ${FENWYR_TEST_CODE_FLAGS})
  # Each case carries its executable's name as a label, so a run can pick whole packages.
  set(labels ${name} ${A_LABELS})
  set(props TIMEOUT 300 LABELS "${labels}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props} ${A_PROPERTIES})
endfunction()

# fenwyr_benchmark(name SOURCES ... [DEPS ...]): a Google Benchmark executable, never run by CTest.
function(fenwyr_benchmark name)
  if(NOT FENWYR_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${FENWYR_ROOT} ${CMAKE_BINARY_DIR}/gen)
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark benchmark::benchmark_main)
  target_compile_options(${name} PRIVATE ${FENWYR_TEST_CODE_FLAGS})
endfunction()
