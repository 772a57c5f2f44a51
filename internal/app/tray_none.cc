// Built without a tray library: no tray.
#include "internal/app/host.h"

namespace fenwyr::app {

std::unique_ptr<Tray> NewPlatformTray() { return nullptr; }

}  // namespace fenwyr::app
