#pragma once

#include <set>
#include <string_view>

namespace fenwyr::toolpolicy {

// Names of the tools the agent service answers itself instead of the local tool dispatcher.
// Built on first use and never changed, so lookups from any thread need no lock.
const std::set<std::string_view, std::less<>>& RuntimeToolNames();

}  // namespace fenwyr::toolpolicy
