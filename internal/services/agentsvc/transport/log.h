#pragma once

#include "internal/utils/logx/logx.h"

namespace fenwyr::agentsvc::transport {

// The logger of the agent service's runtime, which the transport writes to as well.
inline logx::Logger Log() { return logx::For("agentsvc"); }

}  // namespace fenwyr::agentsvc::transport
