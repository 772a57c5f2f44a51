// Finding the GTK/WebKit back end: linked in, or loaded from the desktop module.

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/env.h"
#include "internal/platform/shell/core.h"

namespace fenwyr::shell {
namespace {

// Constant-initialised: registration runs from other objects' static initialisers.
constinit std::atomic<DesktopBackendFactory> g_factory{nullptr};
std::atomic<std::thread::id> g_gui_thread{};

base::Status Load() {
  if (g_factory.load() != nullptr) return base::Ok();
#ifndef FENWYR_DESKTOP_MODULE
  return base::Fail("built without GTK/WebKit");
#else
  // Never a bare name: dlopen would search the library path for it.
  std::vector<std::filesystem::path> dirs;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    dirs.push_back(exe.parent_path());
    dirs.push_back(exe.parent_path() / FENWYR_DESKTOP_MODULE_REL_DIR);
  }
  dirs.emplace_back(FENWYR_DESKTOP_MODULE_DIR);
  for (const auto& dir : dirs) {
    const auto path = dir / FENWYR_DESKTOP_MODULE;
    if (!std::filesystem::is_regular_file(path, ec)) continue;
    // Bound at once, so that a module out of step with the executable fails here and not at the
    // first call that misses a symbol. Never closed: its code runs until the process ends.
    if (dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL) == nullptr) {
      const char* err = dlerror();
      return base::Fail("cannot load " + path.string() + ": " + (err ? err : "unknown error"));
    }
    if (g_factory.load() == nullptr) {
      return base::Fail(path.string() + " holds no desktop back end");
    }
    return base::Ok();
  }
  return base::Fail(std::string(FENWYR_DESKTOP_MODULE) + " is not next to the executable, nor in " +
                    FENWYR_DESKTOP_MODULE_REL_DIR " from it, nor in " FENWYR_DESKTOP_MODULE_DIR);
#endif
}

}  // namespace

void RegisterDesktopBackend(DesktopBackendFactory factory) { g_factory.store(factory); }

void SetGuiThread() { g_gui_thread.store(std::this_thread::get_id()); }

void AssertGuiThread(const char* what) {
  const std::thread::id gui = g_gui_thread.load();
  if (gui == std::thread::id() || gui == std::this_thread::get_id()) return;
  std::fprintf(stderr, "%s: GTK used off the GUI thread\n", what);
  std::abort();
}

base::Status LoadDesktopModule() {
  static const base::Status loaded = Load();
  return loaded;
}

std::unique_ptr<BackendImpl> NewDesktopBackend(Core& core, std::string* why) {
  // Without a display there is nothing to load the GUI libraries for.
  if (!base::GetEnvTrimmed("DISPLAY") && !base::GetEnvTrimmed("WAYLAND_DISPLAY")) {
    *why = "no DISPLAY or WAYLAND_DISPLAY";
    return nullptr;
  }
  if (auto st = LoadDesktopModule(); !st) {
    *why = st.error().message();
    return nullptr;
  }
  return g_factory.load()(core, why);
}

}  // namespace fenwyr::shell
