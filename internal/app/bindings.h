#pragma once

#include "internal/base/error.h"
#include "internal/platform/shell/binder.h"

namespace fenwyr::greet {
class Service;
}
namespace fenwyr::preferences {
class Service;
}
namespace fenwyr::appsettings {
class Service;
}
namespace fenwyr::authsvc {
class Service;
}
namespace fenwyr::accountsvc {
class Service;
}
namespace fenwyr::historysvc {
class Service;
}
namespace fenwyr::storagesvc {
class Service;
}
namespace fenwyr::notifysvc {
class Service;
}
namespace fenwyr::subprocess {
class Service;
}
namespace fenwyr::agentsvc {
class Service;
}
namespace fenwyr::projectsvc {
class Service;
}
namespace fenwyr::knowledgesvc {
class Service;
}
namespace fenwyr::hooksvc {
class Service;
}
namespace fenwyr::routinesvc {
class Service;
}
namespace fenwyr::mcpsvc {
class Service;
}
namespace fenwyr::scheduledsvc {
class Service;
}
namespace fenwyr::updatersvc {
class Service;
}

namespace fenwyr::app {

class ChildWindowService;
class SystrayService;

// The services bound to the interface; a null one is left out.
struct Services {
  greet::Service* greet = nullptr;
  preferences::Service* preferences = nullptr;
  appsettings::Service* app_settings = nullptr;
  authsvc::Service* auth = nullptr;
  accountsvc::Service* account = nullptr;
  projectsvc::Service* projects = nullptr;
  historysvc::Service* history = nullptr;
  storagesvc::Service* storage = nullptr;
  subprocess::Service* subprocess = nullptr;
  agentsvc::Service* agent = nullptr;
  ChildWindowService* child_windows = nullptr;
  SystrayService* systray = nullptr;
  notifysvc::Service* notifications = nullptr;
  knowledgesvc::Service* knowledge = nullptr;
  hooksvc::Service* hooks = nullptr;
  mcpsvc::Service* mcp = nullptr;
  routinesvc::Service* routines = nullptr;
  scheduledsvc::Service* scheduled = nullptr;
  updatersvc::Service* updates = nullptr;
};

// Binds the services the interface calls, in their fixed order. The main program and the
// binding-table export (fenwyr_bindings) both go through here, so the frontend's generated ids
// always match what the client binds.
base::Status BindInterfaceServices(shell::Binder& binder, const Services& services);

}  // namespace fenwyr::app
