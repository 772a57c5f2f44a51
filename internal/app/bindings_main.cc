// Prints the table of bound interface methods as JSON; the frontend build generates its binding
// modules from it.
#include <cstdio>

#include "internal/app/bindings.h"
#include "internal/app/systray.h"
#include "internal/app/windows.h"

int main() {
  using namespace fenwyr;
  // The same service types as the client binds; nothing is called, so none is started.
  app::ChildWindowService child_windows;
  app::SystrayService systray("");
  app::Services services{.child_windows = &child_windows, .systray = &systray};
  shell::Binder binder;
  if (auto st = app::BindInterfaceServices(binder, services); !st) {
    std::fprintf(stderr, "fenwyr_bindings: %s\n", st.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", binder.TableJSON().c_str());
  return 0;
}
