// Finding the GTK/WebKit back end: linked in, or loaded from the desktop module.

#include <dlfcn.h>
#include <sys/single_threaded.h>
#include <unistd.h>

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

// The module and the GUI libraries it brings look symbols up in their own dependencies first,
// not in the executable's libraries, which hold none of them: that search was most of the time
// the libraries took to load. The sanitizers' runtimes cannot work with it.
#if defined(__SANITIZE_ADDRESS__) || defined(FENWYR_SANITIZE_THREAD)
constexpr int kOwnScopeFirst = 0;
#else
constexpr int kOwnScopeFirst = RTLD_DEEPBIND;
#endif

// Code built as -fPIE reads the C library's variables from copies the executable holds (copy
// relocations), and the C library then writes the copies; libraries bound to their own
// dependencies first read the originals. Of the copies the executable may hold
// (cmake/CheckCopyRelocations.cmake), these two are written after start: the originals are
// brought level before such libraries load (a variable set later reaches the copy, which getenv
// reads). "Not single-threaded" is always safe to say: it only keeps atomic operations on.
void LevelRuntimeVariables() {
  void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
  if (libc == nullptr) return;
  if (auto** env = static_cast<char***>(dlsym(libc, "environ")); env && env != &environ) {
    *env = environ;
  }
  if (auto* flag = static_cast<char*>(dlsym(libc, "__libc_single_threaded"));
      flag && flag != &__libc_single_threaded) {
    *flag = 0;
  }
  dlclose(libc);
}

// GTK and WebKit start a GL driver in the window's process although application windows paint
// without GL: GDK to choose its visuals when the display keeps none it chose before, WebKit to
// find the render device and to check for DMA-BUF buffers. Without a GPU that driver (llvmpipe,
// with LLVM) was about 28 MB of the process's 88 (bench/startup). With no GL here WebKit paints
// every view without its compositor; pages keep WebGL, which the web process draws.
constexpr const char* kWindowSettings[] = {"GDK_GL", "WEBKIT_DISABLE_DMABUF_RENDERER",
                                           "WEBKIT_WEB_RENDER_DEVICE_FILE"};
constinit std::atomic<bool> g_window_setting_set[std::size(kWindowSettings)] = {};

// The render device WebKit would have looked up: the first render node, by name. A missing one
// gives the web process no device, as none would have been found.
std::string RenderDevice() {
  std::string first;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/dev/dri", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with("renderD") && (first.empty() || name < first)) first = name;
  }
  return "/dev/dri/" + (first.empty() ? std::string("renderD128") : first);
}

// Constant-initialised: registration runs from other objects' static initialisers.
constinit std::atomic<DesktopBackendFactory> g_factory{nullptr};
std::atomic<std::thread::id> g_gui_thread{};

base::Status Load() {
  if (g_factory.load() != nullptr) return base::Ok();
#ifndef FENWYR_DESKTOP_MODULE
  return base::Fail("built without GTK/WebKit");
#else
  std::error_code ec;
  for (const auto& path : DesktopModuleCandidates()) {
    if (!std::filesystem::is_regular_file(path, ec)) continue;
    // The module is linked to bind at once (-z now), so that one out of step with the executable
    // fails here and not at the first call that misses a symbol; the GUI libraries it brings bind
    // as they were linked to, most of them lazily, as in any GTK program (RTLD_NOW would resolve
    // every one of their thousands of calls now). Never closed: its code runs until the process
    // ends.
    if (kOwnScopeFirst != 0) LevelRuntimeVariables();
    if (dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL | kOwnScopeFirst) == nullptr) {
      const char* err = dlerror();
      return base::Fail("cannot load " + path + ": " + (err ? err : "unknown error"));
    }
    if (g_factory.load() == nullptr) {
      return base::Fail(path + " holds no desktop back end");
    }
    return base::Ok();
  }
  return base::Fail(std::string(FENWYR_DESKTOP_MODULE) + " is not next to the executable, nor in " +
                    FENWYR_DESKTOP_MODULE_REL_DIR " from it, nor in " FENWYR_DESKTOP_MODULE_DIR);
#endif
}

}  // namespace

std::vector<std::string> DesktopModuleCandidates() {
  std::vector<std::string> out;
#ifdef FENWYR_DESKTOP_MODULE
  // Never a bare name: dlopen would search the library path for it.
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    out.push_back((exe.parent_path() / FENWYR_DESKTOP_MODULE).string());
    out.push_back(
        (exe.parent_path() / FENWYR_DESKTOP_MODULE_REL_DIR / FENWYR_DESKTOP_MODULE).string());
  }
  out.push_back(std::string(FENWYR_DESKTOP_MODULE_DIR "/") + FENWYR_DESKTOP_MODULE);
#endif
  return out;
}

void RegisterDesktopBackend(DesktopBackendFactory factory) { g_factory.store(factory); }

void PrepareWindowEnvironment() {
  const std::string values[] = {"disable", "1", RenderDevice()};
  for (size_t i = 0; i < std::size(kWindowSettings); ++i) {
    if (std::getenv(kWindowSettings[i]) != nullptr) continue;
    // Before any thread runs, as the contract says: setenv may move the table getenv reads.
    ::setenv(kWindowSettings[i], values[i].c_str(), 0);  // NOLINT(concurrency-mt-unsafe)
    g_window_setting_set[i].store(true);
  }
}

void RestoreWindowEnvironment() {
  for (size_t i = 0; i < std::size(kWindowSettings); ++i) {
    // unsetenv moves entries within the same table: a getenv beside it reads no freed memory.
    if (g_window_setting_set[i].exchange(false)) {
      ::unsetenv(kWindowSettings[i]);  // NOLINT(concurrency-mt-unsafe)
    }
  }
}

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
    RestoreWindowEnvironment();
    return nullptr;
  }
  if (auto st = LoadDesktopModule(); !st) {
    *why = st.error().message();
    RestoreWindowEnvironment();
    return nullptr;
  }
  auto backend = g_factory.load()(core, why);
  if (!backend) RestoreWindowEnvironment();
  return backend;
}

}  // namespace fenwyr::shell
