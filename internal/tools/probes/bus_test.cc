// The system bus readers against real buses: none at all, one that never answers, and a private
// bus where python-dbusmock plays the service and login managers.

#include "internal/tools/probes/bus.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "internal/tools/probes/maintenance.h"
#include "internal/tools/probes/probes_testing.h"
#include "internal/tools/probes/session.h"

namespace fenwyr::probes {
namespace {

using std::chrono::milliseconds;
using testing::OutputOf;
using testing::RunInner;

const std::string kPeer =
    std::string(FENWYR_SOURCE_ROOT) + "/internal/tools/probes/testdata/bus_peer.py";

TEST(SystemBusTest, NoBusIsNotSupportedNotAFailure) {
  const BusOptions none{.address = "unix:path=/nonexistent/fenwyr/system_bus_socket"};
  EXPECT_EQ(ReadServiceUnits(none).status, BusStatus::kNoBus);
  EXPECT_EQ(ReadLoginSession(none).status, BusStatus::kNoBus);
  Readers r = LinuxReaders();
  r.service_units = [&] { return ReadServiceUnits(none); };
  r.login_session = [&] { return ReadLoginSession(none); };
  const base::Json services = OutputOf(ServiceManagerSnapshot(r, "", ""));
  EXPECT_EQ(services["supported"], false);
  EXPECT_EQ(services["error"], "service_manager_status_unavailable");
  const base::Json session = OutputOf(SessionSnapshot(r, "", ""));
  EXPECT_EQ(session["supported"], true);
  EXPECT_EQ(session["sources"]["os_session_api_checked"], false);
}

// A socket that takes connections into its backlog and never reads them: a bus that hangs.
class SilentBus {
 public:
  SilentBus() {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string path = dir_.path() + "/bus";
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          ::listen(fd_, 8) == 0;
    address_ = "unix:path=" + path;
  }
  ~SilentBus() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentBus(const SilentBus&) = delete;
  SilentBus& operator=(const SilentBus&) = delete;
  bool ok() const { return ok_; }
  const std::string& address() const { return address_; }

 private:
  testsupport::TempDir dir_;
  int fd_ = -1;
  bool ok_ = false;
  std::string address_;
};

TEST(SystemBusTest, ABusThatNeverAnswersCostsTheTimeoutNotSdBusDefault) {
  SilentBus bus;
  ASSERT_TRUE(bus.ok());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ReadServiceUnits({.address = bus.address(), .timeout = milliseconds(200)}).status,
            BusStatus::kFailed);
  EXPECT_EQ(ReadLoginSession({.address = bus.address(), .timeout = milliseconds(200)}).status,
            BusStatus::kFailed);
  // A bound, not a measurement: sd-bus left to itself would wait 25 s for each.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

bool HaveDbusmock() {
  if (::access("/usr/bin/dbus-daemon", X_OK) != 0) return false;
  auto probe = testsupport::RunProgram({"/usr/bin/python3", "-c", "import dbusmock"});
  return probe && probe->exit_status == 0;
}

// Under bus_peer.py "managers".
TEST(SystemBusInner, DISABLED_Managers) {
  const ServiceUnits units = ReadServiceUnits();
  ASSERT_EQ(units.status, BusStatus::kOk);
  std::vector<std::string> states = units.active_states;
  std::sort(states.begin(), states.end());
  // Services only: the socket and the mount are other kinds of unit.
  EXPECT_EQ(states, (std::vector<std::string>{"activating", "active", "active", "active", "failed",
                                              "inactive", "inactive"}));
  const Readers r = LinuxReaders();
  const std::string text = ServiceManagerSnapshot(r, "", "").output;
  const base::Json services = base::ParseJSON(text).value();
  EXPECT_EQ(services["supported"], true);
  EXPECT_EQ(services["manager_present_hint"], true);
  EXPECT_EQ(services["running_item_count_bucket"], "1-5");
  EXPECT_EQ(services["stopped_item_count_bucket"], "1-5");
  EXPECT_EQ(services["failed_item_count_bucket"], "1-5");
  EXPECT_EQ(services["unknown_item_count_bucket"], "1-5");
  EXPECT_EQ(services["degraded_hint"], true);
  EXPECT_EQ(services["error"], "service_manager_status_partial");
  EXPECT_EQ(text.find("planted"), std::string::npos) << text;

  const LoginSession login = ReadLoginSession();
  ASSERT_EQ(login.status, BusStatus::kOk);
  EXPECT_TRUE(login.found);
  EXPECT_EQ(login.type, "wayland");
  EXPECT_FALSE(login.remote);
  const std::string session_text = SessionSnapshot(r, "", "").output;
  const base::Json session = base::ParseJSON(session_text).value();
  EXPECT_EQ(session["session_type"], "gui_local");
  EXPECT_EQ(session["wayland_hint"], true);
  EXPECT_EQ(session["local_console_hint"], true);
  EXPECT_EQ(session["confidence"], "high");
  EXPECT_EQ(session["sources"]["os_session_api_checked"], true);
  EXPECT_EQ(session_text.find("planted"), std::string::npos) << session_text;
}

// Under bus_peer.py "empty".
TEST(SystemBusInner, DISABLED_Empty) {
  EXPECT_EQ(ReadServiceUnits().status, BusStatus::kNoService);
  EXPECT_EQ(ReadLoginSession().status, BusStatus::kNoService);
  const base::Json services = OutputOf(ServiceManagerSnapshot(LinuxReaders(), "", ""));
  EXPECT_EQ(services["supported"], true);
  EXPECT_EQ(services["manager_present_hint"], false);
  EXPECT_EQ(services["error"], "service_manager_status_unavailable");
}

// Under bus_peer.py "stalled".
TEST(SystemBusInner, DISABLED_Stalled) {
  EXPECT_EQ(ReadServiceUnits({.timeout = milliseconds(300)}).status, BusStatus::kCallFailed);
  const LoginSession login = ReadLoginSession({.timeout = milliseconds(2000)});
  EXPECT_EQ(login.status, BusStatus::kOk);
  EXPECT_FALSE(login.found);
}

TEST(SystemBusTest, MockedManagersOnAPrivateBus) {
  if (!HaveDbusmock()) {
    GTEST_SKIP()
        << "python3-dbusmock and dbus-daemon are needed (Debian packages python3-dbusmock, "
           "dbus-daemon)";
  }
  for (const char* scenario : {"managers", "empty", "stalled"}) {
    std::string name = scenario;
    name[0] = static_cast<char>(std::toupper(name[0]));
    SCOPED_TRACE(scenario);
    RunInner({"/usr/bin/python3", kPeer, scenario}, "SystemBusInner.DISABLED_" + name);
  }
}

}  // namespace
}  // namespace fenwyr::probes
