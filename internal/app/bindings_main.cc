// Prints the table of bound interface methods as JSON; the frontend build generates its binding
// modules from it.
#include <cstdio>

#include "internal/app/bindings.h"
#include "internal/app/systray.h"
#include "internal/app/windows.h"
#include "internal/services/accountsvc/accountsvc.h"
#include "internal/services/agentsvc/agentsvc.h"
#include "internal/services/agentsvc/customisations.h"
#include "internal/services/agentsvc/session_overrides.h"
#include "internal/services/appsettings/appsettings.h"
#include "internal/services/authsvc/authsvc.h"
#include "internal/services/greet/greet.h"
#include "internal/services/historysvc/historysvc.h"
#include "internal/services/hooksvc/hooksvc.h"
#include "internal/services/knowledgesvc/knowledgesvc.h"
#include "internal/services/mcpsvc/mcpsvc.h"
#include "internal/services/notifysvc/notifysvc.h"
#include "internal/services/preferences/preferences.h"
#include "internal/services/projectsvc/projectsvc.h"
#include "internal/services/routinesvc/routinesvc.h"
#include "internal/services/scheduledsvc/scheduledsvc.h"
#include "internal/services/storagesvc/storagesvc.h"
#include "internal/services/subprocess/subprocess.h"
#include "internal/storage/config.h"
#include "internal/storage/db.h"

// Builds one instance of each service on the stack or behind an owning pointer, gathers their
// addresses in a Services struct, passes that to BindInterfaceServices, and prints the table the
// binder then holds. The exit code is 0 when the table was printed and 1 when binding failed.
int main() {
  using namespace fenwyr;
  // The same service types as the client binds, over no database; nothing is called, so none is
  // started and nothing is read or written.
  storage::Holder holder(nullptr);
  auto storage_config = storage::ConfigManager::LoadFrom("/nonexistent/storage.json");
  greet::Service greet;
  preferences::Service preferences(holder);
  appsettings::Service app_settings(holder);
  // Lends the stack-allocated holder to constructors that want a shared_ptr. The deleter does
  // nothing, because the default one would call delete on a local variable when the last copy
  // goes. The holder is declared before everything that uses it, so it is destroyed after them.
  auto holder_ref = std::shared_ptr<storage::Holder>(&holder, [](storage::Holder*) {});
  authsvc::Service auth(holder_ref, "");
  accountsvc::Service account(holder, nullptr);
  storagesvc::Service storage(holder, *storage_config);
  subprocess::Service subprocess(nullptr, nullptr);
  app::ChildWindowService child_windows;
  app::SystrayService systray("");
  notifysvc::Service notifications;
  projectsvc::Service projects(holder);
  historysvc::Service history(&holder);
  knowledgesvc::Service knowledge(nullptr);
  hooksvc::Service hooks(nullptr);
  routinesvc::Service routines(nullptr);
  auto mcp = mcpsvc::Service::New(holder_ref);
  scheduledsvc::Service scheduled(nullptr);
  auto agent = agentsvc::Service::New("");
  // Holds plain pointers and owns nothing; agent and mcp stay owned by the locals that get()
  // reads. Designated initialisers must follow the field order of Services, so a new entry goes
  // where its field is declared.
  app::Services services{.greet = &greet,
                         .preferences = &preferences,
                         .app_settings = &app_settings,
                         .auth = &auth,
                         .account = &account,
                         .projects = &projects,
                         .history = &history,
                         .storage = &storage,
                         .subprocess = &subprocess,
                         .agent = agent.get(),
                         .child_windows = &child_windows,
                         .systray = &systray,
                         .notifications = &notifications,
                         .knowledge = &knowledge,
                         .hooks = &hooks,
                         .mcp = mcp.get(),
                         .routines = &routines,
                         .scheduled = &scheduled};
  // Declared after the services, so it is destroyed before them and no pointer it was given
  // dangles during cleanup.
  shell::Binder binder;
  // A failure goes to stderr and returns before the table is printed, so stdout stays empty and
  // carries no partial JSON.
  if (auto st = app::BindInterfaceServices(binder, services); !st) {
    std::fprintf(stderr, "fenwyr_bindings: %s\n", st.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", binder.TableJSON().c_str());
  return 0;
}
