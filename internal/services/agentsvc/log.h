#pragma once

#include "internal/utils/logx/logx.h"

namespace fenwyr::agentsvc {

// The logger of the agent service's runtime.
inline logx::Logger Log() { return logx::For("agentsvc"); }

}  // namespace fenwyr::agentsvc
