/*
 * Forwards what the windows and the tray ask for to the real window application, held by reference
 * and not owned.
 */
#include "internal/app/host.h"

namespace fenwyr::app {
namespace {

class ShellHost : public Host {
 public:
  explicit ShellHost(shell::Application& app) : app_(app) {}
  std::shared_ptr<shell::Window> NewWindow(shell::WindowOptions options) override {
    return app_.NewWindow(std::move(options));
  }
  base::Status Emit(std::string_view name, std::optional<base::Json> data) override {
    return app_.Emit(name, std::move(data));
  }
  // Overridden because the base class would send a plain Emit, and the notice would not go through
  // the application's own EmitOnce.
  base::Status EmitOnce(std::string_view name, std::optional<base::Json> data) override {
    return app_.EmitOnce(name, std::move(data));
  }
  void Quit() override { app_.Quit(); }
  std::unique_ptr<Tray> NewTray() override {
    // Browser mode gets no tray, even if the desktop module has registered one.
    if (app_.browser_mode()) return nullptr;
    return NewPlatformTray();
  }

 private:
  shell::Application& app_;
};

}  // namespace

std::unique_ptr<Host> NewShellHost(shell::Application& app) {
  return std::make_unique<ShellHost>(app);
}

}  // namespace fenwyr::app
