# Where a build is made stays out of what it makes, so that two builds of one commit are the same
# bytes whichever folders hold their checkout and build tree, debug information included. Included
# by the project and by tests/reproducible's probe.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # Paths relative to the checkout, and the build directory left out of the key, so that a fresh
  # clone anywhere reuses what an earlier one compiled: the maps below keep that folder's name out
  # of the object. The sloppiness lets it cache the sources that use a precompiled header
  # (FENWYR_TEST_PCH).
  set(fenwyr_ccache ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${CMAKE_CURRENT_SOURCE_DIR}
    CCACHE_NOHASHDIR=1 CCACHE_SLOPPINESS=pch_defines,time_macros ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${fenwyr_ccache})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${fenwyr_ccache})
endif()

# The compiler sees a source by its absolute path, or through ccache relative to the build tree.
# __FILE__ and source locations (assertion and log texts) name it from the checkout's root, and a
# generated one from the build tree's; debug information names the checkout ".", the build tree,
# its working directory, "build", and what lies in that tree as ccache does, relative to it. Where
# two maps match, the later one counts: the build tree's come last.
file(RELATIVE_PATH fenwyr_source_from_build ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
# "../" for a build tree in the checkout: the maps add their own slash.
string(REGEX REPLACE "/+$" "" fenwyr_source_from_build "${fenwyr_source_from_build}")
add_compile_options(-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)
add_compile_options(-fdebug-prefix-map=${CMAKE_SOURCE_DIR}=.)
if(fenwyr_source_from_build)
  add_compile_options(-fmacro-prefix-map=${fenwyr_source_from_build}/=)
  add_compile_options(-fdebug-prefix-map=${fenwyr_source_from_build}=.)
endif()
add_compile_options(-fmacro-prefix-map=${CMAKE_BINARY_DIR}/=)
add_compile_options(-fdebug-prefix-map=${CMAKE_BINARY_DIR}=build)
add_compile_options(-fdebug-prefix-map=${CMAKE_BINARY_DIR}/=)
