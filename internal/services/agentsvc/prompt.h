#pragma once

// The text a user reads before approving a tool call.

#include <string>

#include "fenwyr/v1/diagnosis.pb.h"
#include "internal/services/agentsvc/toolrun/runner.h"

namespace fenwyr::agentsvc {

using toolrun::ShownAuthzSummary;

}  // namespace fenwyr::agentsvc
