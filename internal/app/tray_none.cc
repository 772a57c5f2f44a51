// Built without a tray library: no tray.
#include "internal/app/host.h"
#include "internal/app/tray_placement.h"

namespace fenwyr::app {

std::unique_ptr<Tray> NewPlatformTray() { return nullptr; }

std::optional<ScreenRect> PointerMonitorWorkarea() { return std::nullopt; }

}  // namespace fenwyr::app
