#pragma once

// How long the user has not touched keyboard or mouse anywhere in the system: the X screen
// saver extension's idle time on an X11 display, the login manager's idle hint over the system
// bus in a Wayland session (where X clients see only their own input). Unknown without a display,
// or when neither source can tell; the caller then must not assume the user is away.

#include <chrono>
#include <cstdint>
#include <string>

namespace fenwyr::systemidle {

struct Idle {
  std::chrono::milliseconds duration{0};
  bool known = false;
};

// Safe on any thread; keeps no state. The libraries it reads through are opened at the first call.
Idle IdleFor();

// The sources, for the tests.

// The screen saver extension's reading on `display` (an X display name).
Idle ReadX11Idle(const std::string& display);
// The login manager's idle hint on the bus at `address` (empty: the system bus), within
// `timeout`.
Idle ReadLogindIdle(const std::string& address,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));
// What the login manager's hint says: idle since `since_us` (CLOCK_MONOTONIC microseconds) when
// `hint` is set, active when it is not; never set (`since_us` 0) tells nothing.
Idle FromLogindHint(bool hint, uint64_t since_us, uint64_t now_us);

}  // namespace fenwyr::systemidle
