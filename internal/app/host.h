#pragma once

// What the windows and the tray need of the window application, so they can be driven without
// a display in tests.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/platform/shell/app.h"

namespace fenwyr::app {

struct TrayMenuItem {
  std::string label;  // empty for a separator
  std::function<void()> action;
};

// A notification-area icon. Methods may be called from any thread.
class Tray {
 public:
  virtual ~Tray() = default;
  virtual void SetIcon(std::string_view png) = 0;
  virtual void SetDarkModeIcon(std::string_view png) = 0;
  // A window that opens beside the icon, `offset` pixels away.
  virtual void AttachWindow(std::shared_ptr<shell::Window> window, int offset) = 0;
  virtual void SetMenu(std::vector<TrayMenuItem> items) = 0;
  virtual void OpenMenuOnRightClick() = 0;
};

// The window application as the windows and the tray see it.
class Host {
 public:
  virtual ~Host() = default;
  virtual std::shared_ptr<shell::Window> NewWindow(shell::WindowOptions options) = 0;
  virtual base::Status Emit(std::string_view name,
                            std::optional<base::Json> data = std::nullopt) = 0;
  // A notice the user must see once, kept until a page is there to show it.
  virtual base::Status EmitOnce(std::string_view name, std::optional<base::Json> data) {
    return Emit(name, std::move(data));
  }
  virtual void Quit() = 0;
  // Null where the desktop shows no tray (the browser mode, or no tray library).
  virtual std::unique_ptr<Tray> NewTray() = 0;
};

// The host over the window application, which must outlive it.
std::unique_ptr<Host> NewShellHost(shell::Application& app);

// The platform's tray; null when there is none.
std::unique_ptr<Tray> NewPlatformTray();

}  // namespace fenwyr::app
