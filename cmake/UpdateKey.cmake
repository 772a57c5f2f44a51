# Writes `out`, a header defining FENWYR_UPDATE_PUBLIC_KEY_PEM as a string literal that holds the
# PEM file `pem` byte for byte (CR LF line ends included); an empty `pem` gives an empty literal.
# Every byte is a hexadecimal escape: no character of the file can end the literal or start a
# trigraph, and each escape stops at the next backslash.
function(fenwyr_update_key_header pem out)
  set(literal "")
  if(pem)
    file(READ "${pem}" hex HEX)
    string(REGEX REPLACE "(..)" "\\\\x\\1" literal "${hex}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${pem}")
  endif()
  file(CONFIGURE OUTPUT ${out}
    CONTENT "#pragma once\n#define FENWYR_UPDATE_PUBLIC_KEY_PEM \"${literal}\"\n")
endfunction()
