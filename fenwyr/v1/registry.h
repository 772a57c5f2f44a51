#pragma once

#include <google/protobuf/descriptor.h>

#include <vector>

namespace fenwyr::v1 {

// Builds the descriptors of every schema file in the generated pool, imports first, so that
// name lookups and text forms work from the first call. Safe to call more than once; the process
// entry calls it before any service call.
void RegisterDescriptors();

// The schema files in registration order (each after the files it imports).
const std::vector<const google::protobuf::FileDescriptor*>& SchemaFiles();

}  // namespace fenwyr::v1
