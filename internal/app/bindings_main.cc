// Prints the table of bound interface methods as JSON; the frontend build generates its binding
// modules from it.
#include <cstdio>

#include "internal/app/bindings.h"

int main() {
  fenwyr::shell::Binder binder;
  if (auto st = fenwyr::app::BindInterfaceServices(binder); !st) {
    std::fprintf(stderr, "fenwyr_bindings: %s\n", st.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", binder.TableJSON().c_str());
  return 0;
}
