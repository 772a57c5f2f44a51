/*
 * Runs the session, permission, resource-limit, container and time probes against a fake machine,
 * so the outcome does not depend on the host. A table case first fills in the fake, then makes
 * readers from it, passes them to a snapshot function and compares the parsed output with expected
 * JSON. The derivation steps, such as FinalizeSession, the bucket functions and SampleClocks, are
 * also called directly where their edges matter. The permission and container tables write their
 * expectations under short keys of their own, which the loops map to the real field names. A new
 * fake is built for each case, so no setting carries over to the next.
 */
#include "internal/tools/probes/session.h"

#include <gtest/gtest.h>

#include "internal/tools/probes/probes_testing.h"

namespace fenwyr::probes {
namespace {

using std::chrono::milliseconds;
using testing::FakeMachine;
using testing::OutputOf;

// Follows variables, standard input and the login manager's record through ReadSession to the
// finished record. The Wayland case also sets DISPLAY, yet x11_hint stays false, because DISPLAY
// counts as X11 only when no Wayland sign was found. The console login and the remote shell both
// have a terminal and a "tty" login; the remote flag turns terminal_local with high confidence
// into terminal_remote with medium.
TEST(SessionTest, SessionKinds) {
  const struct Case {
    const char* name;
    // ReadSession treats an empty session variable like an unset one, and for the SSH variables it
    // tests nothing more, so "x" is enough to stand for a connection.
    std::vector<std::pair<const char*, const char*>> env;
    bool tty;
    // A default LoginSession does not have status kOk, so the X11 case reports
    // os_session_api_checked as false and has no local console hint. A status of kOk with found
    // false is different: the login manager answered that there is no session, and the source
    // still counts as checked.
    LoginSession login;
    // The complete output, not a selection: a field that is added, dropped or renamed in the
    // record must be changed in every literal here.
    const char* want;
  } cases[] = {
      {"a Wayland desktop, started from its menu",
       {{"XDG_SESSION_TYPE", "wayland"}, {"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}},
       false,
       {.status = BusStatus::kOk, .found = true, .type = "wayland"},
       R"({"supported":true,"gui_available":true,"interactive_session":true,)"
       R"("local_console_hint":true,"remote_session_hint":false,"headless_hint":false,)"
       R"("ssh_hint":false,"rdp_hint":false,"wayland_hint":true,"x11_hint":false,)"
       R"("tty_hint":false,"session_type":"gui_local","confidence":"high",)"
       R"("sources":{"environment_checked":true,"os_session_api_checked":true,)"
       R"("stdin_terminal_checked":true}})"},
      {"an X11 desktop without a login manager on the bus",
       {{"DISPLAY", ":0"}},
       false,
       {},
       R"({"supported":true,"gui_available":true,"interactive_session":true,)"
       R"("local_console_hint":false,"remote_session_hint":false,"headless_hint":false,)"
       R"("ssh_hint":false,"rdp_hint":false,"wayland_hint":false,"x11_hint":true,)"
       R"("tty_hint":false,"session_type":"gui_local","confidence":"medium",)"
       R"("sources":{"environment_checked":true,"os_session_api_checked":false,)"
       R"("stdin_terminal_checked":true}})"},
      {"a remote shell",
       {{"SSH_CONNECTION", "x"}},
       true,
       {.status = BusStatus::kOk, .found = true, .type = "tty", .remote = true},
       R"({"supported":true,"gui_available":false,"interactive_session":true,)"
       R"("local_console_hint":false,"remote_session_hint":true,"headless_hint":false,)"
       R"("ssh_hint":true,"rdp_hint":false,"wayland_hint":false,"x11_hint":false,)"
       R"("tty_hint":true,"session_type":"terminal_remote","confidence":"medium",)"
       R"("sources":{"environment_checked":true,"os_session_api_checked":true,)"
       R"("stdin_terminal_checked":true}})"},
      {"a console login",
       {},
       true,
       {.status = BusStatus::kOk, .found = true, .type = "tty"},
       R"({"supported":true,"gui_available":false,"interactive_session":true,)"
       R"("local_console_hint":true,"remote_session_hint":false,"headless_hint":false,)"
       R"("ssh_hint":false,"rdp_hint":false,"wayland_hint":false,"x11_hint":false,)"
       R"("tty_hint":true,"session_type":"terminal_local","confidence":"high",)"
       R"("sources":{"environment_checked":true,"os_session_api_checked":true,)"
       R"("stdin_terminal_checked":true}})"},
      {"a service with no session",
       {},
       false,
       {.status = BusStatus::kOk, .found = false},
       R"({"supported":true,"gui_available":false,"interactive_session":false,)"
       R"("local_console_hint":false,"remote_session_hint":false,"headless_hint":true,)"
       R"("ssh_hint":false,"rdp_hint":false,"wayland_hint":false,"x11_hint":false,)"
       R"("tty_hint":false,"session_type":"headless","confidence":"low",)"
       R"("sources":{"environment_checked":true,"os_session_api_checked":true,)"
       R"("stdin_terminal_checked":true}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine m;
    for (const auto& [k, v] : c.env) m.Env(k, v);
    m.stdin_tty = c.tty;
    m.login = c.login;
    // Both sides are compared as parsed JSON, so the way the literals are split into pieces has no
    // effect.
    EXPECT_EQ(OutputOf(SessionSnapshot(m.MakeReaders(), "", "")), base::ParseJSON(c.want).value());
  }
}

// Calls FinalizeSession on hand-made readings to reach combinations ReadSession on Linux does not
// produce: it never sets rdp, and it never clears supported.
TEST(SessionTest, DerivationOrder) {
  // A remote desktop is a remote session; with a desktop to show it is a remote graphical one.
  const SessionReading rdp =
      FinalizeSession({.rdp = true, .environment_checked = true, .os_session_api_checked = true});
  // The rdp flag alone gives a terminal session, although tty is false; it takes gui as well to
  // get gui_remote below.
  EXPECT_EQ(rdp.session_type, "terminal_remote");
  // The remote shell in the table above has the same two sources checked but gets only medium, so
  // the confidence does not follow from the checked sources alone.
  EXPECT_EQ(rdp.confidence, "high");
  // These flags were all left at false in the input except rdp, so remote and interactive are
  // derived from it. Code that needs them must read the finalized reading, not the raw one.
  EXPECT_TRUE(rdp.remote && rdp.interactive && !rdp.headless && !rdp.local_console);
  EXPECT_EQ(
      FinalizeSession({.gui = true, .rdp = true, .os_session_api_checked = true}).session_type,
      "gui_remote");
  // A reading marked unsupported stays at low confidence even when it claims a desktop.
  EXPECT_EQ(FinalizeSession({.supported = false, .gui = true}).confidence, "low");
  // A terminal on standard input is enough for medium. The console login in the table gets high,
  // where the login manager confirms a local session.
  EXPECT_EQ(FinalizeSession({.tty = true, .stdin_checked = true}).confidence, "medium");
  // Nothing found: no session to speak of.
  const SessionReading none = FinalizeSession({});
  EXPECT_EQ(none.session_type, "headless");
  EXPECT_EQ(none.confidence, "low");
}

// Builds the part of /proc/self/status that the permission probe reads. cap_eff is a hexadecimal
// mask without a prefix, since it is parsed in base 16. The Uid line says 0 even for the cases
// with user 1000, which does no harm: the probe takes the user from effective_uid().
// Seccomp_filters begins with the name of the Seccomp field, and only the check for a colon right
// after the key tells the two apart.
std::string Status(const char* cap_eff, const char* no_new_privs, const char* seccomp) {
  return std::string("Name:\tfenwyr\nUid:\t0\t0\t0\t0\nCapInh:\t0000000000000000\n") + "CapEff:\t" +
         cap_eff + "\nNoNewPrivs:\t" + no_new_privs + "\nSeccomp:\t" + seccomp +
         "\nSeccomp_filters:\t0\n";
}

// With a last capability of 40, the full mask is (1 << 41) - 1, or 1ffffffffff. The first case
// matches it and is unrestricted; 1fffeffffff lacks bit 24, so root there is restricted but still
// elevated. The mask 200000 is bit 21, the administration capability, which elevates user 1000.
// That user lacks the other capabilities without being restricted, because the comparison with the
// full mask is made for root only.
TEST(PermissionTest, ElevationRestrictionAndSandbox) {
  const struct Case {
    const char* name;
    int64_t euid;
    // No value means the status file cannot be read, which is not the same as a file with fields
    // missing. ReadPermission then returns early with what the user id alone tells it.
    std::optional<std::string> status;
    // Keyed by the short names the loop looks up, with a null error where none is expected.
    const char* want;
  } cases[] = {
      {"root with every capability", 0, Status("000001ffffffffff", "0", "0"),
       R"({"elevated":true,"standard":false,"restricted_checked":true,"restricted":false,)"
       R"("sandbox_checked":true,"sandboxed":false,"sources":"1-4","error":null})"},
      {"root in a container, a capability short and filtered", 0,
       Status("000001fffeffffff", "0", "2"),
       R"({"elevated":true,"standard":false,"restricted_checked":true,"restricted":true,)"
       R"("sandbox_checked":true,"sandboxed":true,"sources":"1-4","error":null})"},
      {"a user who may gain nothing", 1000, Status("0000000000000000", "1", "0"),
       R"({"elevated":false,"standard":true,"restricted_checked":true,"restricted":true,)"
       R"("sandbox_checked":true,"sandboxed":false,"sources":"1-4","error":null})"},
      {"a user holding the administration capability", 1000, Status("0000000000200000", "0", "0"),
       R"({"elevated":true,"standard":false,"restricted_checked":true,"restricted":false,)"
       R"("sandbox_checked":true,"sandboxed":false,"sources":"1-4","error":null})"},
      {"no status to read", 1000, std::nullopt,
       R"({"elevated":false,"standard":true,"restricted_checked":false,"restricted":false,)"
       R"("sandbox_checked":false,"sandboxed":false,"sources":"1-4",)"
       R"("error":"permission_status_partial"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine m;
    m.euid = c.euid;
    // Set for all cases, though only those with user 0 use it. Without a readable value the probe
    // skips the comparison of capabilities, and the container case would no longer come out as
    // restricted.
    m.Attr("/proc/sys/kernel/cap_last_cap", "40");
    if (c.status) {
      m.File("/proc/self/status", {*c.status});
    } else {
      m.NoFile("/proc/self/status");
    }
    const base::Json j = OutputOf(PermissionSnapshot(m.MakeReaders(), "", ""));
    const base::Json want = base::ParseJSON(c.want).value();
    EXPECT_EQ(j["elevation_checked"], true);
    EXPECT_EQ(j["elevated_hint"], want["elevated"]);
    EXPECT_EQ(j["standard_user_hint"], want["standard"]);
    EXPECT_EQ(j["restricted_token_checked"], want["restricted_checked"]);
    EXPECT_EQ(j["restricted_token_hint"], want["restricted"]);
    EXPECT_EQ(j["sandbox_checked"], want["sandbox_checked"]);
    EXPECT_EQ(j["sandboxed_hint"], want["sandboxed"]);
    EXPECT_EQ(j["can_query_basic_system_status_hint"], true);
    EXPECT_EQ(j["source_count_bucket"], want["sources"]);
    // A report without an error field is read as null, so one comparison covers both the cases
    // that expect an error and those that must not have one.
    EXPECT_EQ(j.contains("error") ? j["error"] : base::Json(nullptr), want["error"]);
    EXPECT_EQ(j["environment_values_included"], false);
  }
}

// The pressure hint compares the open count with 80 percent of the soft limit: of 1024 that is
// 819.2, so 820 raises it and 819 does not. Where the limit is unknown or unlimited, a fixed bound
// takes over, and the hint needs more than 2048 open, so 2048 is still quiet and 2049 is not.
TEST(ResourceLimitsTest, CountsLimitsAndPressure) {
  const struct Case {
    const char* name;
    base::Result<int64_t> fds;
    // A failed read and an unlimited soft limit are separate inputs that must both lead to the
    // fixed bound.
    base::Result<ResourceLimit> files;
    const char* want_bucket;
    bool want_pressure;
  } cases[] = {
      {"2049 without a limit to compare with", int64_t{2049}, base::Fail("no"), ">2048", true},
      {"2048 without a limit", int64_t{2048}, base::Fail("no"), "513-2048", false},
      {"80 percent of the soft limit", int64_t{820}, ResourceLimit{.soft = 1024, .hard = 4096},
       "513-2048", true},
      {"just under 80 percent", int64_t{819}, ResourceLimit{.soft = 1024, .hard = 4096}, "513-2048",
       false},
      {"an unlimited soft limit", int64_t{3000}, ResourceLimit{.soft_unlimited = true}, ">2048",
       true},
      {"none open", int64_t{0}, ResourceLimit{.soft = 1024, .hard = 1024}, "0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine m;
    m.open_fds = c.fds;
    m.open_files_limit = c.files;
    const base::Json j = OutputOf(ResourceLimitsSnapshot(m.MakeReaders(), "", ""));
    EXPECT_EQ(j["current_scope"]["open_resource_count_bucket"], c.want_bucket);
    EXPECT_EQ(j["current_scope"]["open_resource_pressure_hint"], c.want_pressure);
  }

  // The count fails while both limits can be read. The probe then reports supported as false and
  // leaves out the count's bucket, but keeps the limits it has: one failed source must not discard
  // the other.
  FakeMachine m;
  m.open_fds = base::Fail("no /proc");
  m.open_files_limit = ResourceLimit{.soft = 1024, .hard = 524288};
  m.process_limit = ResourceLimit{.soft_unlimited = true, .hard_unlimited = true};
  EXPECT_EQ(OutputOf(ResourceLimitsSnapshot(m.MakeReaders(), "", "")),
            base::ParseJSON(R"({"supported":false,"current_scope":{)"
                            R"("open_resource_count_supported":false,)"
                            R"("open_resource_pressure_hint":false},)"
                            R"("limits":{"open_files_limit_supported":true,)"
                            R"("open_files_soft_limit_bucket":"257-1024",)"
                            R"("open_files_hard_limit_bucket":"\u003e65536",)"
                            R"("open_files_soft_unlimited":false,)"
                            R"("open_files_hard_unlimited":false,"process_limit_supported":true,)"
                            R"("process_soft_limit_bucket":"unlimited",)"
                            R"("process_hard_limit_bucket":"unlimited",)"
                            R"("process_soft_unlimited":true,"process_hard_unlimited":true},)"
                            R"("sources":{"open_resource_count_checked":false,)"
                            R"("limits_checked":true},"full_system_scan_performed":false,)"
                            R"("handle_names_included":false,"paths_included":false,)"
                            R"("error":"open_resource_count_unavailable"})")
                .value());
}

// Pins the bucket edges. Upper bounds are inclusive, so 32 is in "1-32" and 33 starts the next
// bucket, and zero has a bucket to itself on both scales.
TEST(ResourceLimitsTest, Scales) {
  const std::pair<int64_t, std::string_view> handles[] = {
      {0, "0"},         {1, "1-32"},       {32, "1-32"},   {33, "33-128"},
      {512, "129-512"}, {513, "513-2048"}, {2049, ">2048"}};
  for (const auto& [n, want] : handles) EXPECT_EQ(HandleCountBucket(n), want) << n;
  const std::pair<uint64_t, std::string_view> limits[] = {{0, "0"},
                                                          {256, "1-256"},
                                                          {257, "257-1024"},
                                                          {4096, "1025-4096"},
                                                          {16384, "4097-16384"},
                                                          {65536, "16385-65536"},
                                                          {65537, ">65536"}};
  for (const auto& [n, want] : limits) EXPECT_EQ(LimitBucket(n, false), want) << n;
  // The unlimited flag wins over the number, which would otherwise give "1-256".
  EXPECT_EQ(LimitBucket(5, true), "unlimited");
}

// A container or a Windows host's Linux layer gives high confidence and marks the host's hardware
// figures as limited; a hypervisor flag or virtual firmware alone gives medium and no such mark.
// The Linux layer also counts as virtualized, even though neither the processor nor the firmware
// could be read and virtualization_checked is false. With real hardware that check is true but
// finds nothing, and confidence stays low.
TEST(ContainerTest, Signs) {
  const struct Case {
    const char* name;
    // An empty value still matters here: the probe asks whether a variable is defined, not what it
    // holds, so WSL_DISTRO_NAME set to "" is a sign. A container variable keeps the WSL variables
    // from being looked at.
    std::vector<std::pair<const char*, const char*>> env;
    // For Docker's marker the path's existence decides, so its text is empty. The other files are
    // searched for words; the firmware maker is lowercased first, which is how "QEMU" matches.
    std::vector<std::pair<std::string, std::string>> files;
    // Given in every case because the kernel release is a sign of its own: it can set the WSL hint
    // with no variable defined.
    const char* release;
    const char* want;
  } cases[] = {
      {"a WSL variable defined and empty",
       {{"WSL_DISTRO_NAME", ""}},
       {},
       "6.1.0-18-amd64",
       R"({"virt":false,"virtualized":true,"containerized":false,"wsl":true,"limited":true,)"
       R"("confidence":"high"})"},
      {"nothing",
       {},
       {},
       "6.1.0-18-amd64",
       R"({"virt":false,"virtualized":false,"containerized":false,"wsl":false,)"
       R"("limited":false,"confidence":"low"})"},
      {"Docker's marker file",
       {},
       {{"/.dockerenv", ""}},
       "6.1.0-18-amd64",
       R"({"virt":false,"virtualized":false,"containerized":true,"wsl":false,"limited":true,)"
       R"("confidence":"high"})"},
      {"init in a Kubernetes group",
       {},
       {{"/proc/1/cgroup", "0::/kubepods/burstable/pod1/ab\n"}},
       "6.1.0-18-amd64",
       R"({"virt":false,"virtualized":false,"containerized":true,"wsl":false,"limited":true,)"
       R"("confidence":"high"})"},
      {"a container variable decides before WSL's",
       {{"container", "podman"}, {"WSL_INTEROP", "x"}},
       {},
       "6.1.0-18-amd64",
       R"({"virt":false,"virtualized":false,"containerized":true,"wsl":false,"limited":true,)"
       R"("confidence":"high"})"},
      {"a kernel built for a Windows host",
       {},
       {},
       "5.15.153.1-microsoft-standard-WSL2",
       R"({"virt":false,"virtualized":true,"containerized":false,"wsl":true,"limited":true,)"
       R"("confidence":"high"})"},
      {"the hypervisor flag",
       {},
       {{"/proc/cpuinfo", "processor\t: 0\nflags\t\t: fpu vme hypervisor lahf_lm\n"}},
       "6.1.0-18-amd64",
       R"({"virt":true,"virtualized":true,"containerized":false,"wsl":false,"limited":false,)"
       R"("confidence":"medium"})"},
      {"virtual firmware",
       {},
       {{"/sys/class/dmi/id/sys_vendor", "QEMU\n"}},
       "6.1.0-18-amd64",
       R"({"virt":true,"virtualized":true,"containerized":false,"wsl":false,"limited":false,)"
       R"("confidence":"medium"})"},
      {"real hardware",
       {},
       {{"/proc/cpuinfo", "flags\t\t: fpu vme de pse\n"},
        {"/sys/class/dmi/id/sys_vendor", "LENOVO\n"}},
       "6.1.0-18-amd64",
       R"({"virt":true,"virtualized":false,"containerized":false,"wsl":false,"limited":false,)"
       R"("confidence":"low"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine m;
    for (const auto& [k, v] : c.env) m.Env(k, v);
    for (const auto& [path, text] : c.files) m.File(path, {text});
    m.release = std::string(c.release);
    const base::Json j = OutputOf(ContainerVirtualizationSnapshot(m.MakeReaders(), "", ""));
    const base::Json want = base::ParseJSON(c.want).value();
    // True only if the processor or firmware files could be read, so it separates "looked and
    // found nothing" from "could not look".
    EXPECT_EQ(j["virtualization_checked"], want["virt"]);
    EXPECT_EQ(j["container_checked"], true);
    EXPECT_EQ(j["virtualized_hint"], want["virtualized"]);
    EXPECT_EQ(j["containerized_hint"], want["containerized"]);
    EXPECT_EQ(j["wsl_like_hint"], want["wsl"]);
    EXPECT_EQ(j["host_hardware_metrics_likely_limited"], want["limited"]);
    EXPECT_EQ(j["confidence_level"], want["confidence"]);
    EXPECT_EQ(j["source_count_bucket"], "1-4");
    // Holds for the firmware case as well, where a maker's name was matched to reach the verdict.
    EXPECT_EQ(j["product_names_included"], false);
  }
}

// The step hint needs a disagreement above 250 ms in either direction: exactly 250 gives none,
// while 300 and -1000 do. The drift hint follows from a step or from an unsynchronized kernel
// clock, so it can be true without a step. If the kernel's state cannot be read, the synchronized
// field is left out instead of being reported as false, and the clock sample is still made.
TEST(TimeSyncTest, StatusAndClockSample) {
  const struct Case {
    const char* name;
    // A default ClockDiscipline means in sync; a failure means the state is unknown.
    base::Result<ClockDiscipline> discipline;
    // How far the fake's wall clock departs from its monotonic one during the sample; negative
    // sets it back.
    milliseconds jump;
    const char* want;
  } cases[] = {
      {"in sync, steady", ClockDiscipline{}, milliseconds(0),
       R"({"supported":true,"sync_status_supported":true,"synchronized":true,)"
       R"("monotonic_clock_available":true,"short_sample_ms":25,)"
       R"("wall_clock_step_hint":false,"clock_drift_hint":false})"},
      {"in sync, a step of exactly 250 ms", ClockDiscipline{}, milliseconds(250),
       R"({"supported":true,"sync_status_supported":true,"synchronized":true,)"
       R"("monotonic_clock_available":true,"short_sample_ms":25,)"
       R"("wall_clock_step_hint":false,"clock_drift_hint":false})"},
      {"in sync, a jump of 300 ms", ClockDiscipline{}, milliseconds(300),
       R"({"supported":true,"sync_status_supported":true,"synchronized":true,)"
       R"("monotonic_clock_available":true,"short_sample_ms":25,)"
       R"("wall_clock_step_hint":true,"clock_drift_hint":true})"},
      {"set back by a second", ClockDiscipline{}, milliseconds(-1000),
       R"({"supported":true,"sync_status_supported":true,"synchronized":true,)"
       R"("monotonic_clock_available":true,"short_sample_ms":25,)"
       R"("wall_clock_step_hint":true,"clock_drift_hint":true})"},
      {"not disciplined by a time service", ClockDiscipline{.unsynchronized = true},
       milliseconds(0),
       R"({"supported":true,"sync_status_supported":true,"synchronized":false,)"
       R"("monotonic_clock_available":true,"short_sample_ms":25,)"
       R"("wall_clock_step_hint":false,"clock_drift_hint":true,)"
       R"("error":"time_sync_status_unsynchronized"})"},
      {"the kernel's state cannot be read", base::Fail("adjtimex: operation not permitted"),
       milliseconds(0),
       R"({"supported":true,"sync_status_supported":false,)"
       R"("monotonic_clock_available":true,"short_sample_ms":25,)"
       R"("wall_clock_step_hint":false,"clock_drift_hint":false,)"
       R"("error":"time_sync_status_unsupported"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine m;
    m.discipline = c.discipline;
    m.wall_jump = c.jump;
    EXPECT_EQ(OutputOf(TimeSyncSnapshot(m.MakeReaders(), "", "")), base::ParseJSON(c.want).value());
  }
}

TEST(TimeSyncTest, AMonotonicClockThatDoesNotMove) {
  FakeMachine m;
  Readers r = m.MakeReaders();
  // Replaces the fake's sleep with one that returns at once, so no time passes between the two
  // samples.
  r.sleep = [](milliseconds) {};
  const ClockSample s = SampleClocks(r, kClockSample);
  EXPECT_FALSE(s.monotonic_available);
  // Without a moving monotonic clock there is nothing to measure the wall clock against, so no
  // step may be claimed.
  EXPECT_FALSE(s.step);
}

}  // namespace
}  // namespace fenwyr::probes
