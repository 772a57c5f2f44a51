#pragma once

#include "internal/utils/logx/logx.h"

namespace fenwyr::agentsvc::toolrun {

// The logger of the agent service's runtime, which the tool runner writes to as well.
inline logx::Logger Log() { return logx::For("agentsvc"); }

}  // namespace fenwyr::agentsvc::toolrun
