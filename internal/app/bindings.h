#pragma once

#include "internal/base/error.h"
#include "internal/platform/shell/binder.h"

namespace fenwyr::app {

class ChildWindowService;
class SystrayService;

// The services bound to the interface; a null one is left out.
struct Services {
  ChildWindowService* child_windows = nullptr;
  SystrayService* systray = nullptr;
};

// Binds the services the interface calls, in their fixed order. The main program and the
// binding-table export (fenwyr_bindings) both go through here, so the frontend's generated ids
// always match what the client binds.
base::Status BindInterfaceServices(shell::Binder& binder, const Services& services);

}  // namespace fenwyr::app
