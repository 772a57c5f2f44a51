# The field `descriptor` of DataRef makes protoc declare an instance getter descriptor() beside the
# static descriptor() of every message, which does not compile. The getter becomes descriptor_(),
# the same suffix protoc gives C++ keywords; the wire and the other accessors are unchanged.
# Usage: cmake -DHEADER=<diagnosis.pb.h> -P fix_accessors.cmake
file(READ ${HEADER} text)
string(REPLACE "DataDescriptor& descriptor() const;" "DataDescriptor& descriptor_() const;" text "${text}")
string(REPLACE "DataDescriptor& DataRef::descriptor() const {" "DataDescriptor& DataRef::descriptor_() const {" text "${text}")
file(WRITE ${HEADER} "${text}")
