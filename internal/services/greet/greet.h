#pragma once

#include <string>

namespace fenwyr::greet {

// A greeting, the smallest bound service.
class Service {
 public:
  // "Hello <name>!", with "anonymous" for an empty name; the name is not trimmed.
  std::string Greet(const std::string& name) const;
};

}  // namespace fenwyr::greet
