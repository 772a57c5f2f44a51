#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>

#include <string>

namespace fenwyr::v1 {

// The value's name as the schema writes it, or its decimal digits when the number has no name
// (enumerations are open: 9 gives "9").
std::string EnumValueName(const google::protobuf::EnumDescriptor* type, int number);

template <typename E>
std::string EnumName(E value) {
  return EnumValueName(google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

}  // namespace fenwyr::v1
