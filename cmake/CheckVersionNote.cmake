# cmake -DEXE=<executable> -DVERSION=<version> -P CheckVersionNote.cmake
# Fails unless the executable's version is its Fenwyr note and that note lies in the same page as
# the build ID: both change with every release, and kept together they change one chunk of the
# update's download, not two.
execute_process(COMMAND readelf -nW ${EXE} OUTPUT_VARIABLE notes RESULT_VARIABLE rc)
execute_process(COMMAND readelf -SW ${EXE} OUTPUT_VARIABLE sections RESULT_VARIABLE rc2)
if(NOT rc EQUAL 0 OR NOT rc2 EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${EXE}")
endif()
string(HEX "${VERSION}" hex)
string(REGEX REPLACE "(..)" "\\1 " hex "${hex}")
if(NOT notes MATCHES "Fenwyr +0x[0-9a-f]+\tNT_VERSION[^\n]*description data: ${hex}00")
  message(FATAL_ERROR "${EXE} has no Fenwyr note naming version ${VERSION}:\n${notes}")
endif()
foreach(name gnu.build-id fenwyr.version)
  if(NOT sections MATCHES "\\.note\\.${name} +NOTE +[0-9a-f]+ ([0-9a-f]+)")
    message(FATAL_ERROR "${EXE} has no .note.${name} section")
  endif()
  math(EXPR offset_${name} "0x${CMAKE_MATCH_1} / 4096")
endforeach()
if(NOT offset_gnu.build-id EQUAL offset_fenwyr.version)
  message(FATAL_ERROR "${EXE}: the version note is not in the build ID's page:\n${sections}")
endif()
