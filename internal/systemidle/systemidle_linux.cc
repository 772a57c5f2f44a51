/*
 * Finds out how long the user has been idle, from the X screen saver extension or from the login
 * manager over D-Bus. IdleFor chooses the source: a Wayland session asks the login manager alone,
 * an X11 display is read directly with the login manager as fallback, and without either the
 * answer is unknown. The X libraries are opened at run time, and a missing one makes the X reading
 * unknown. Each step that fails returns a default Idle, whose `known` is false.
 */
#include <dlfcn.h>
#include <time.h>

#include "internal/base/env.h"
#include "internal/systemidle/systemidle.h"
#include "internal/utils/sdbus/sdbus.h"

// Last: Xlib's headers define macros (Status, Bool, None) that other headers use as names.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#undef Status

namespace fenwyr::systemidle {
namespace {

using std::chrono::milliseconds;

// The Xlib and screen saver functions used. libX11 1.8 makes Xlib thread-safe by itself, and
// every reading opens a connection of its own, so nothing is shared with the windows' toolkit.
struct XLib {
  decltype(&XOpenDisplay) open_display = nullptr;
  decltype(&XCloseDisplay) close_display = nullptr;
  decltype(&XDefaultRootWindow) default_root = nullptr;
  decltype(&XFree) free = nullptr;
  decltype(&XScreenSaverQueryExtension) query_extension = nullptr;
  decltype(&XScreenSaverAllocInfo) alloc_info = nullptr;
  decltype(&XScreenSaverQueryInfo) query_info = nullptr;
};

// Leaves `fn` null when the library lacks the name. The cast is unchecked, so `name` has to be the
// function whose type the field declares.
template <typename Fn>
bool Bind(void* lib, const char* name, Fn& fn) {
  fn = reinterpret_cast<Fn>(dlsym(lib, name));
  return fn != nullptr;
}

// Loaded once, at the first reading; nullptr when a library or a function is missing.
const XLib* LoadX() {
  // The initialisation of a function's static is thread-safe and runs once, so a failed load is
  // remembered too and not tried again.
  static const XLib* const x = []() -> const XLib* {
    void* x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (x11 == nullptr) return nullptr;
    void* xss = dlopen("libXss.so.1", RTLD_NOW | RTLD_LOCAL);
    if (xss == nullptr) return nullptr;
    auto* l = new XLib();
    const bool ok = Bind(x11, "XOpenDisplay", l->open_display) &&
                    Bind(x11, "XCloseDisplay", l->close_display) &&
                    Bind(x11, "XDefaultRootWindow", l->default_root) &&
                    Bind(x11, "XFree", l->free) &&
                    Bind(xss, "XScreenSaverQueryExtension", l->query_extension) &&
                    Bind(xss, "XScreenSaverAllocInfo", l->alloc_info) &&
                    Bind(xss, "XScreenSaverQueryInfo", l->query_info);
    if (!ok) {
      delete l;
      return nullptr;
    }
    return l;
  }();
  return x;
}

// The same clock as the login manager's monotonic timestamp, so the two can be subtracted and
// changes of the wall clock do not matter.
uint64_t MonotonicMicros() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

// Asked before DISPLAY is looked at, because a Wayland session often sets DISPLAY as well, for its
// X compatibility server.
bool WaylandSession() {
  if (base::GetEnvTrimmed("WAYLAND_DISPLAY")) return true;
  auto type = base::GetEnvTrimmed("XDG_SESSION_TYPE");
  return type && *type == "wayland";
}

}  // namespace

Idle FromLogindHint(bool hint, uint64_t since_us, uint64_t now_us) {
  if (since_us == 0) return {};
  if (!hint) return {milliseconds(0), true};
  // The subtraction below is unsigned, so a start later than now would wrap round to an enormous
  // idle time.
  if (now_us < since_us) return {milliseconds(0), true};
  // A start 10,000,000 microseconds ago gives 10,000 milliseconds.
  return {milliseconds((now_us - since_us) / 1000), true};
}

Idle ReadX11Idle(const std::string& display) {
  const XLib* x = LoadX();
  if (x == nullptr) return {};
  Display* d = x->open_display(display.c_str());
  if (d == nullptr) return {};
  Idle out;
  int event_base = 0, error_base = 0;
  if (x->query_extension(d, &event_base, &error_base)) {
    if (XScreenSaverInfo* info = x->alloc_info()) {
      // Zero means the server gave no reading; `out` then stays unknown, while the info block and
      // the connection are still released.
      if (x->query_info(d, x->default_root(d), info) != 0) {
        out = {milliseconds(info->idle), true};
      }
      x->free(info);
    }
  }
  x->close_display(d);
  return out;
}

Idle ReadLogindIdle(const std::string& address, milliseconds timeout) {
  const sdbus::Library* lib = sdbus::Load();
  if (lib == nullptr) return {};
  sdbus::Connection bus(*lib, sdbus::SystemBusAddress(address), timeout);
  if (bus.status() != sdbus::Status::kOk) return {};
  // The manager's hint holds for every session: idle only once all of them are.
  constexpr const char* kLogind = "org.freedesktop.login1";
  constexpr const char* kPath = "/org/freedesktop/login1";
  constexpr const char* kManager = "org.freedesktop.login1.Manager";
  // sd-bus stores a "b" value in an int and a "t" value in a uint64_t, so these types must match
  // the signatures below.
  int hint = 0;
  uint64_t since = 0;
  const bool ok =
      bus.GetProperty(kLogind, kPath, kManager, "IdleHint", "b",
                      [&](sd_bus_message* m) { return lib->read(m, "b", &hint) > 0; }) &&
      bus.GetProperty(kLogind, kPath, kManager, "IdleSinceHintMonotonic", "t",
                      [&](sd_bus_message* m) { return lib->read(m, "t", &since) > 0; });
  if (!ok) return {};
  return FromLogindHint(hint != 0, since, MonotonicMicros());
}

Idle IdleFor() {
  if (WaylandSession()) return ReadLogindIdle("");
  if (auto display = base::GetEnvTrimmed("DISPLAY")) {
    // A display that cannot be opened or lacks the extension is no final answer; the login manager
    // is asked next.
    if (Idle x = ReadX11Idle(*display); x.known) return x;
    return ReadLogindIdle("");
  }
  return {};
}

}  // namespace fenwyr::systemidle
