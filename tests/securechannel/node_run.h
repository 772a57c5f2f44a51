#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"

namespace fenwyr::securechannel_test {

// Runs `node` with `args` (no shell) and returns what it wrote to standard output; a non-zero
// exit is an error carrying its standard error.
base::Result<std::string> RunNode(const std::vector<std::string>& args);

}  // namespace fenwyr::securechannel_test
