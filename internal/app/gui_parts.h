#pragma once

// The tray and the start-up error window need GTK, so their code lives with the window back end
// in the desktop module and registers here from static initialisers as that code loads. Until
// then (browser mode, or built without GTK) there is no tray and no error window.

#include <memory>
#include <optional>
#include <string>

#include "internal/app/host.h"
#include "internal/app/tray_placement.h"

namespace fenwyr::app {

using NewTrayFn = std::unique_ptr<Tray> (*)();
using WorkareaFn = std::optional<ScreenRect> (*)();
using StartupErrorWindowFn = bool (*)(const std::string& title, const std::string& text);

void RegisterTray(NewTrayFn new_tray, WorkareaFn pointer_monitor_workarea);
void RegisterStartupErrorWindow(StartupErrorWindowFn show);

}  // namespace fenwyr::app
