#pragma once

// The session as its runtime tools reach it (runtime_tools.cc).

#include <memory>

#include "internal/services/agentsvc/runtimetools/runtime.h"

namespace fenwyr::agentsvc {

class Service;

// The runtime tools' view of `svc`, which must outlive it.
std::unique_ptr<runtimetools::Host> NewRuntimeHost(Service* svc);

}  // namespace fenwyr::agentsvc
