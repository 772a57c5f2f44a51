/*
 * Builds the greeting from the name alone; the service holds no state.
 */
#include "internal/services/greet/greet.h"

namespace fenwyr::greet {

std::string Service::Greet(const std::string& name) const {
  return "Hello " + (name.empty() ? std::string("anonymous") : name) + "!";
}

}  // namespace fenwyr::greet
