#pragma once

#include <optional>
#include <string_view>

#include "internal/base/json.h"

namespace fenwyr::agentsvc::gate {

// What the window shows of a system probe's result, which its preview cuts short: for the
// overview, each area with whether it answered; for one probe, its readings as (name, value)
// pairs. Nullopt for another tool or an output that is not a probe's record.
std::optional<base::Json> ProbeView(std::string_view tool, std::string_view output);

}  // namespace fenwyr::agentsvc::gate
