// The idle probe's sources: the login manager's hint on a private bus (python-dbusmock) and the
// screen saver extension of a virtual X display (Xvfb).

#include "internal/systemidle/systemidle.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace fenwyr::systemidle {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Bounds against a hung or a very slow run, never a measurement.
constexpr auto kSlack = seconds(60);

const std::string kPeer =
    std::string(FENWYR_SOURCE_ROOT) + "/internal/tools/probes/testdata/bus_peer.py";

// readlink writes no terminating zero, so the string is built from the returned length. A failure
// gives an empty string.
std::string SelfExe() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// Runs one disabled test of this same binary in a child process under `wrapper`, so the bus or
// display set up there reaches that test alone. The output is checked as well as the exit status
// because a filter that matches no test also exits with 0.
void RunInner(std::vector<std::string> wrapper, const std::string& test) {
  std::vector<std::string> argv = std::move(wrapper);
  argv.insert(argv.end(), {SelfExe(), "--gtest_also_run_disabled_tests", "--gtest_filter=" + test});
  auto run = testsupport::RunProgram(argv);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->exit_status, 0) << run->out << run->err;
  EXPECT_NE(run->out.find("[  PASSED  ] 1 test."), std::string::npos) << run->out << run->err;
}

// `command -v` is built into the shell, hence the call through /bin/sh.
bool Have(const char* program) {
  auto r = testsupport::RunProgram({"/bin/sh", "-c", std::string("command -v ") + program});
  return r && r->exit_status == 0;
}

TEST(IdleHintTest, WhatTheLoginManagersHintSays) {
  // In microseconds, the unit of the hint's timestamps.
  constexpr uint64_t kDay = 86'400'000'000ULL;
  struct Case {
    const char* what;
    bool hint;
    uint64_t since, now;
    bool known;
    milliseconds idle;
  };
  // The first case keeps "never reported" apart from "active": both have a duration of 0, but only
  // the second is known. The last one starts 5 microseconds after now and must give 0, not a
  // wrapped difference.
  const Case cases[] = {
      {"never reported", false, 0, 50 * kDay, false, milliseconds(0)},
      {"idle 10 s after 50 days of uptime", true, 50 * kDay - 10'000'000, 50 * kDay, true,
       seconds(10)},
      {"active", false, 50 * kDay - 10'000'000, 50 * kDay, true, milliseconds(0)},
      {"a hint from the future", true, 50 * kDay + 5, 50 * kDay, true, milliseconds(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Idle idle = FromLogindHint(c.hint, c.since, c.now);
    EXPECT_EQ(idle.known, c.known);
    EXPECT_EQ(idle.duration, c.idle);
  }
}

// A source that cannot be reached must say unknown, since a known idle time of 0 would mean that
// the user is active.
TEST(IdleSourcesTest, NothingToAskIsUnknown) {
  EXPECT_FALSE(ReadLogindIdle("unix:path=/nonexistent/fenwyr/system_bus_socket").known);
  EXPECT_FALSE(ReadX11Idle(":4711").known) << "no display there";
}

// Under bus_peer.py "idle", in a (pretend) Wayland session.
TEST(LogindInner, DISABLED_Idle) {
  const Idle idle = ReadLogindIdle("");
  ASSERT_TRUE(idle.known);
  EXPECT_GE(idle.duration, seconds(90));
  // Idle time goes on growing while the test runs, so only the upper bound has slack: readings
  // from 90 s to just under 150 s pass.
  EXPECT_LT(idle.duration, seconds(90) + kSlack);
  const Idle chosen = IdleFor();
  ASSERT_TRUE(chosen.known) << "a Wayland session asks the login manager";
  EXPECT_GE(chosen.duration, seconds(90));
  ::unsetenv("WAYLAND_DISPLAY");  // NOLINT(concurrency-mt-unsafe): this process has one thread
  // Holds only where DISPLAY is unset and the session type is not "wayland"; otherwise IdleFor
  // would still ask a source.
  EXPECT_FALSE(IdleFor().known) << "without a display nobody is asked";
}

// Under bus_peer.py "active".
TEST(LogindInner, DISABLED_Active) {
  const Idle idle = IdleFor();
  ASSERT_TRUE(idle.known);
  // An active user is a known reading of zero, unlike the "never" scenario.
  EXPECT_EQ(idle.duration, milliseconds(0));
}

// Under bus_peer.py "never".
TEST(LogindInner, DISABLED_Never) { EXPECT_FALSE(IdleFor().known); }

TEST(IdleSourcesTest, TheLoginManagerOnAPrivateBus) {
  if (::access("/usr/bin/dbus-daemon", X_OK) != 0 || !Have("python3")) {
    GTEST_SKIP() << "dbus-daemon and python3-dbusmock are needed";
  }
  for (const char* scenario : {"idle", "active", "never"}) {
    SCOPED_TRACE(scenario);
    std::string name = scenario;
    // "idle" becomes "Idle", which selects LogindInner.DISABLED_Idle. A new scenario therefore
    // needs an inner test named after it.
    name[0] = static_cast<char>(std::toupper(name[0]));
    RunInner({"/usr/bin/python3", kPeer, scenario}, "LogindInner.DISABLED_" + name);
  }
}

// Under xvfb.sh: an X11 display with the screen saver extension.
TEST(X11Inner, DISABLED_ScreenSaverIdle) {
  const char* display = std::getenv("DISPLAY");
  ASSERT_NE(display, nullptr);
  const Idle before = ReadX11Idle(display);
  ASSERT_TRUE(before.known);
  EXPECT_LT(before.duration, kSlack);
  // Reaches the X display only if the environment does not look like a Wayland session, which
  // IdleFor checks first.
  EXPECT_TRUE(IdleFor().known) << "an X11 display is read directly";
  // Pointer movement counts as input to the X server. The reading after it shows that the source
  // still answers, with the same loose bound as before.
  auto moved = testsupport::RunProgram({"xdotool", "mousemove", "17", "23"});
  ASSERT_TRUE(moved && moved->exit_status == 0);
  const Idle after = ReadX11Idle(display);
  ASSERT_TRUE(after.known) << "and again after input";
  EXPECT_LT(after.duration, kSlack);
}

TEST(IdleSourcesTest, AnX11Display) {
  if (!Have("Xvfb") || !Have("xdotool")) GTEST_SKIP() << "Xvfb and xdotool are needed";
  // The script comes first in the command line and is given this binary and its filter as
  // arguments.
  RunInner({std::string(FENWYR_SOURCE_ROOT) + "/tests/support/xvfb.sh"},
           "X11Inner.DISABLED_ScreenSaverIdle");
}

}  // namespace
}  // namespace fenwyr::systemidle
