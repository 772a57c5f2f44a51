// Built without WebKit: only the browser mode exists.
#include "internal/platform/shell/core.h"

namespace fenwyr::shell {

void AssertGuiThread(const char*) {}

std::unique_ptr<BackendImpl> NewDesktopBackend(Core&, std::string* why) {
  *why = "built without GTK/WebKit";
  return nullptr;
}

}  // namespace fenwyr::shell
