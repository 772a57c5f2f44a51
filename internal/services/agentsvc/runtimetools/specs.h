#pragma once

// What the service's model is told of the fifteen tools the client answers itself.

#include <vector>

#include "fenwyr/v1/diagnosis.pb.h"

namespace fenwyr::agentsvc::runtimetools {

// The fifteen runtime tools in their fixed order, none of them mutating; the parameters schema
// stays empty and the raw JSON schema carries the arguments.
std::vector<v1::ToolSpec> RuntimeToolSpecs();

}  // namespace fenwyr::agentsvc::runtimetools
