#include "internal/app/gui_parts.h"

#include <atomic>

#include "internal/app/startup_error.h"
#include "internal/platform/shell/app.h"

namespace fenwyr::app {
namespace {

// Constant-initialised: registration runs from other objects' static initialisers.
constinit std::atomic<NewTrayFn> g_new_tray{nullptr};
constinit std::atomic<WorkareaFn> g_workarea{nullptr};
constinit std::atomic<StartupErrorWindowFn> g_startup_error{nullptr};

}  // namespace

void RegisterTray(NewTrayFn new_tray, WorkareaFn pointer_monitor_workarea) {
  g_new_tray.store(new_tray);
  g_workarea.store(pointer_monitor_workarea);
}

void RegisterStartupErrorWindow(StartupErrorWindowFn show) { g_startup_error.store(show); }

// Asked for once the desktop back end runs, so the module is loaded by then.
std::unique_ptr<Tray> NewPlatformTray() {
  auto fn = g_new_tray.load();
  return fn != nullptr ? fn() : nullptr;
}

std::optional<ScreenRect> PointerMonitorWorkarea() {
  auto fn = g_workarea.load();
  return fn != nullptr ? fn() : std::nullopt;
}

// Start-up may fail before any window was asked for: the module is loaded here then.
bool ShowStartupErrorWindow(const std::string& title, const std::string& text) {
  if (!shell::LoadDesktopModule()) return false;
  auto fn = g_startup_error.load();
  return fn != nullptr && fn(title, text);
}

}  // namespace fenwyr::app
