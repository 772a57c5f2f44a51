# The probe's CMakeLists.txt (check.cmake gives it that name in each copy): one source of the
# checkout and one generated in the build tree, compiled with the project's own path settings
# (cmake/SourcePaths.cmake, which FENWYR_CMAKE names).
cmake_minimum_required(VERSION 3.25)
project(fenwyr_reproducible_probe LANGUAGES CXX)
include(${FENWYR_CMAKE}/SourcePaths.cmake)
configure_file(made.cc.in ${CMAKE_BINARY_DIR}/gen/made.cc COPYONLY)
add_library(probe OBJECT probe.cc ${CMAKE_BINARY_DIR}/gen/made.cc)
target_include_directories(probe PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/gen)
