# cmake -DEXE=<executable> -P CheckCopyRelocations.cmake
# Fails when the executable holds a copy (R_X86_64_COPY) of a library variable other than those
# the runtime never writes after loading (vtables, type information, std::nothrow, the standard
# stream pointers), the two the desktop module's loader brings level (shell::LoadDesktopModule)
# and protobuf's when it is linked shared (no library the module brings uses protobuf).
# A copy of another one the runtime writes (std::cout, optind) would leave the module's libraries,
# bound first to their own dependencies, with a stale original.
execute_process(COMMAND readelf -rW ${EXE} OUTPUT_VARIABLE relocs RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${EXE}")
endif()
string(REGEX MATCHALL "R_X86_64_COPY +[0-9a-f]+ +[^ \n]+" copies "${relocs}")
set(bad "")
foreach(copy IN LISTS copies)
  string(REGEX REPLACE ".* ([^ @]+)(@[^ ]*)?$" "\\1" name "${copy}")
  if(NOT name MATCHES "^(_ZT[VIT].*|_ZSt7nothrow|stdin|stdout|stderr|_*environ|__libc_single_threaded|_ZN6google8protobuf.*)$")
    list(APPEND bad ${name})
  endif()
endforeach()
if(bad)
  list(JOIN bad " " bad)
  message(FATAL_ERROR "${EXE} holds copies of runtime variables: ${bad}")
endif()
