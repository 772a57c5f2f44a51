#pragma once

#include "internal/base/error.h"
#include "internal/platform/shell/binder.h"

namespace fenwyr::app {

// Binds the services the interface calls, in their fixed order. The main program and the
// binding-table export (fenwyr_bindings) both go through here, so the frontend's generated ids
// always match what the client binds.
base::Status BindInterfaceServices(shell::Binder& binder);

}  // namespace fenwyr::app
