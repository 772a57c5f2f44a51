#pragma once

#include "internal/platform/shell/assets.h"

namespace fenwyr::app {

// The tray icon ("/tray.png"), compiled into the executable.
const shell::AssetTree& TrayIconFiles();

}  // namespace fenwyr::app
