/*
 * Turns an enumeration number into text for EnumName, giving decimal digits when the descriptor or
 * name is missing.
 */
#include "fenwyr/v1/enum_names.h"

namespace fenwyr::v1 {

std::string EnumValueName(const google::protobuf::EnumDescriptor* type, int number) {
  if (type != nullptr) {
    if (const auto* value = type->FindValueByNumber(number); value != nullptr) {
      return value->name();
    }
  }
  return std::to_string(number);
}

}  // namespace fenwyr::v1
