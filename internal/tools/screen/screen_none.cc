// Builds without an accessibility library cannot read the screen.

#include "internal/tools/screen/screen.h"

namespace fenwyr::screen {
namespace {

class NoProvider : public Provider {
 public:
  WindowRead ReadActiveWindow(size_t) override {
    WindowRead r;
    r.supported = false;
    r.error = "atspi_unavailable: this build has no accessibility support";
    return r;
  }
};

}  // namespace

Provider& PlatformProvider() {
  static NoProvider provider;
  return provider;
}

}  // namespace fenwyr::screen
