#include "internal/tools/probes/maintenance.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include "internal/tools/probes/probes_testing.h"

namespace fenwyr::probes {
namespace {

using testing::FakeMachine;
using testing::OutputOf;

TEST(PendingRebootTest, MarkersAndTheirSources) {
  FakeMachine clean;
  EXPECT_EQ(OutputOf(PendingRebootSnapshot(clean.MakeReaders(), "", "")),
            base::ParseJSON(R"({"supported":true,"pending_reboot":false,"source_summary":{)"
                            R"("os_update_pending":false,"servicing_pending":false,)"
                            R"("file_rename_pending":false,"computer_rename_pending":false,)"
                            R"("package_marker_present":false,"checked_source_count":2,)"
                            R"("unavailable_source_count":0},"confidence":"high"})")
                .value());

  FakeMachine marker;
  marker.File("/run/reboot-required", {"*** System restart required ***\n"});
  const base::Json m = OutputOf(PendingRebootSnapshot(marker.MakeReaders(), "", ""));
  EXPECT_EQ(m["pending_reboot"], true);
  EXPECT_EQ(m["source_summary"]["package_marker_present"], true);
  EXPECT_EQ(m["confidence"], "high");

  FakeMachine offline;
  offline.Path("/system-update", FileStatus{.is_dir = true});
  offline.Unreadable("/run/reboot-required");
  const base::Json o = OutputOf(PendingRebootSnapshot(offline.MakeReaders(), "", ""));
  EXPECT_EQ(o["source_summary"]["os_update_pending"], true);
  EXPECT_EQ(o["source_summary"]["unavailable_source_count"], 1);
  EXPECT_EQ(o["confidence"], "medium");
  EXPECT_EQ(o["error"], "pending_reboot_status_partial");

  FakeMachine partial;
  partial.Unreadable("/system-update");
  const base::Json p = OutputOf(PendingRebootSnapshot(partial.MakeReaders(), "", ""));
  EXPECT_EQ(p["pending_reboot"], false);
  EXPECT_EQ(p["confidence"], "low");

  FakeMachine blind;
  blind.Unreadable("/system-update");
  blind.Unreadable("/run/reboot-required");
  const base::Json b = OutputOf(PendingRebootSnapshot(blind.MakeReaders(), "", ""));
  EXPECT_EQ(b["confidence"], "none");
  EXPECT_EQ(b["error"], "pending_reboot_status_unavailable");
}

TEST(UpdatePostureTest, AptConfiguration) {
  constexpr std::string_view kKey = "APT::Periodic::Unattended-Upgrade";
  const struct {
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {"APT::Periodic::Update-Package-Lists \"1\";\nAPT::Periodic::Unattended-Upgrade \"1\";\n",
       "1"},
      {"APT {\n  Periodic {\n    Unattended-Upgrade \"7\";\n  };\n};\n", "7"},
      {"APT::Periodic { Unattended-Upgrade \"0\"; };", "0"},
      {"apt::periodic::unattended-upgrade \"1\";", "1"},
      {"// APT::Periodic::Unattended-Upgrade \"1\";\n# APT::Periodic::Unattended-Upgrade \"2\";\n"
       "/* APT::Periodic::Unattended-Upgrade \"3\"; */\n",
       std::nullopt},
      {"APT::Periodic::Unattended-Upgrade \"1\";\nAPT::Periodic::Unattended-Upgrade \"0\";\n", "0"},
      {"Unattended-Upgrade::Mail \"root\";\nAPT::Periodic::Download-Upgradeable-Packages \"1\";\n",
       std::nullopt},
      {"#clear APT::Periodic;\nAPT::Periodic::Unattended-Upgrade \"1\"", "1"},
      {"APT { Periodic { Unattended-Upgrade \"1\"", "1"},
      {"\"", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(AptConfigValue(c.text, kKey), c.want) << c.text;
}

TEST(UpdatePostureTest, LocksOfTheProcessTable) {
  const uint64_t dev = makedev(8, 1);
  const std::string locks =
      "1: POSIX  ADVISORY  WRITE 4711 08:01:1317 0 EOF\n"
      "1: -> POSIX  ADVISORY  WRITE 4712 08:01:1318 0 EOF\n"
      "2: OFDLCK ADVISORY  READ  -1 00:06:9 0 EOF\n"
      "3: FLOCK  ADVISORY  WRITE 900 fd:00:1317 0 EOF\n";
  EXPECT_TRUE(LockHeld(locks, dev, 1317));
  EXPECT_TRUE(LockHeld(locks, dev, 1318));
  EXPECT_FALSE(LockHeld(locks, dev, 131));
  EXPECT_FALSE(LockHeld(locks, makedev(8, 2), 1317));
  EXPECT_TRUE(LockHeld(locks, makedev(0xfd, 0), 1317));
  EXPECT_FALSE(LockHeld("", dev, 1317));
}

// A Debian machine with the automatic updater installed and switched on, nothing under way.
void Debian(FakeMachine& m) {
  m.File("/var/lib/dpkg/status", {"Package: apt\n"});
  m.EmptyDir("/var/lib/dpkg/updates");
  m.Path("/usr/bin/unattended-upgrade", FileStatus{});
  m.Attr("/etc/apt/apt.conf.d/20auto-upgrades",
         "APT::Periodic::Update-Package-Lists \"1\";\nAPT::Periodic::Unattended-Upgrade \"1\";");
  m.Attr("/etc/apt/apt.conf.d/70debconf", "// nothing of interest");
  m.File("/proc/locks", {"1: POSIX  ADVISORY  WRITE 1 00:1a:77 0 EOF\n"});
  m.Path("/var/lib/dpkg/lock-frontend", FileStatus{.device = makedev(8, 1), .inode = 4242});
  m.Path("/var/lib/dpkg/lock", FileStatus{.device = makedev(8, 1), .inode = 4243});
}

TEST(UpdatePostureTest, Postures) {
  const struct Case {
    const char* name;
    std::function<void(FakeMachine&)> setup;
    const char* want;
  } cases[] = {
      {"up to date", [](FakeMachine&) {},
       R"({"available":true,"pending":false,"active":false,"paused":false,"failure":false,)"
       R"("attention":false,"currency":"likely_current","workload":"none","sources":"5-8",)"
       R"("unavailable":"0","confidence":"medium","error":null})"},
      {"a restart wanted after an update",
       [](FakeMachine& m) { m.File("/run/reboot-required", {""}); },
       R"({"available":true,"pending":true,"active":false,"paused":false,"failure":false,)"
       R"("attention":true,"currency":"may_need_updates","workload":"small","sources":"5-8",)"
       R"("unavailable":"0","confidence":"medium","error":null})"},
      {"an install running",
       [](FakeMachine& m) {
         m.File("/proc/locks", {"1: POSIX  ADVISORY  WRITE 4711 08:01:4243 0 EOF\n"});
       },
       R"({"available":true,"pending":false,"active":true,"paused":false,"failure":false,)"
       R"("attention":true,"currency":"may_need_updates","workload":"small","sources":"5-8",)"
       R"("unavailable":"0","confidence":"medium","error":null})"},
      {"switched off in apt's settings, later file wins",
       [](FakeMachine& m) {
         m.Attr("/etc/apt/apt.conf.d/99local", "APT::Periodic::Unattended-Upgrade \"0\";");
       },
       R"({"available":true,"pending":false,"active":false,"paused":true,"failure":false,)"
       R"("attention":true,"currency":"attention_needed","workload":"none","sources":"5-8",)"
       R"("unavailable":"0","confidence":"medium","error":null})"},
      {"a package manager's leftover does not count",
       [](FakeMachine& m) {
         m.Attr("/etc/apt/apt.conf.d/99local.dpkg-old", "APT::Periodic::Unattended-Upgrade \"0\";");
       },
       R"({"available":true,"pending":false,"active":false,"paused":false,"failure":false,)"
       R"("attention":false,"currency":"likely_current","workload":"none","sources":"5-8",)"
       R"("unavailable":"0","confidence":"medium","error":null})"},
      {"its timer masked",
       [](FakeMachine& m) { m.File("/etc/systemd/system/apt-daily-upgrade.timer", {""}); },
       R"({"available":true,"pending":false,"active":false,"paused":true,"failure":false,)"
       R"("attention":true,"currency":"attention_needed","workload":"none","sources":"5-8",)"
       R"("unavailable":"0","confidence":"medium","error":null})"},
      {"an install interrupted and a restart wanted",
       [](FakeMachine& m) {
         m.Attr("/var/lib/dpkg/updates/0001", "Package: libc6");
         m.File("/run/reboot-required", {""});
       },
       R"({"available":true,"pending":true,"active":false,"paused":false,"failure":true,)"
       R"("attention":true,"currency":"attention_needed","workload":"some","sources":"5-8",)"
       R"("unavailable":"0","confidence":"medium","error":null})"},
      {"no automatic updater: nothing to switch off",
       [](FakeMachine& m) {
         m.Unreadable("/usr/bin/unattended-upgrade");
         m.Unreadable("/proc/locks");
       },
       R"({"available":false,"pending":false,"active":false,"paused":false,"failure":false,)"
       R"("attention":false,"currency":"likely_current","workload":"none","sources":"1-4",)"
       R"("unavailable":"1-4","confidence":"low","error":"update_posture_status_partial"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine m;
    Debian(m);
    c.setup(m);
    const base::Json j = OutputOf(UpdatePostureSnapshot(m.MakeReaders(), "", ""));
    const base::Json want = base::ParseJSON(c.want).value();
    EXPECT_EQ(j["update_mechanism_available_hint"], want["available"]);
    EXPECT_EQ(j["status_signals_checked"], true);
    EXPECT_EQ(j["update_pending_hint"], want["pending"]);
    EXPECT_EQ(j["active_work_hint"], want["active"]);
    EXPECT_EQ(j["paused_hint"], want["paused"]);
    EXPECT_EQ(j["admin_limited_hint"], false);
    EXPECT_EQ(j["failure_hint"], want["failure"]);
    EXPECT_EQ(j["attention_needed_hint"], want["attention"]);
    EXPECT_EQ(j["currency_bucket"], want["currency"]);
    EXPECT_EQ(j["workload_bucket"], want["workload"]);
    EXPECT_EQ(j["source_count_bucket"], want["sources"]);
    EXPECT_EQ(j["unavailable_source_count_bucket"], want["unavailable"]);
    EXPECT_EQ(j["confidence"], want["confidence"]);
    EXPECT_EQ(j.contains("error") ? j["error"] : base::Json(nullptr), want["error"]);
  }
}

TEST(UpdatePostureTest, NotADpkgSystemAndBadArguments) {
  FakeMachine m;
  const base::Json j = OutputOf(UpdatePostureSnapshot(m.MakeReaders(), "", ""));
  EXPECT_EQ(j["update_mechanism_checked"], true);
  EXPECT_EQ(j["update_mechanism_available_hint"], false);
  EXPECT_EQ(j["status_signals_checked"], false);
  EXPECT_EQ(j["currency_bucket"], "unknown");
  EXPECT_EQ(j["workload_bucket"], "unknown");
  EXPECT_EQ(j["confidence"], "low");
  EXPECT_EQ(j["error"], "unsupported_platform");
  EXPECT_EQ(UpdatePostureSnapshot(m.MakeReaders(), "[", ""),
            tools::Failure("INVALID_ARGUMENT", "invalid_arguments"));
  EXPECT_EQ(UpdatePostureSnapshot(m.MakeReaders(), R"({"k":0})", "").output,
            "update_posture_snapshot does not accept arguments");
  // A wording of its own becomes the unavailable word.
  EXPECT_EQ(BuildUpdatePostureSnapshot({.checked = 1, .error = "odd"})["error"],
            "update_posture_status_unavailable");
  EXPECT_EQ(BuildUpdatePostureSnapshot({.supported = false})["confidence"], "none");
}

TEST(SecurityPostureTest, TheRecord) {
  FakeMachine m;
  m.File("/etc/ufw/ufw.conf", {"# comment\nENABLED=yes\nLOGLEVEL=low\n"});
  EXPECT_EQ(OutputOf(SecurityPostureSnapshot(m.MakeReaders(), "", "")),
            base::ParseJSON(R"({"supported":true,"firewall_profiles_checked_bucket":"1-4",)"
                            R"("firewall_enabled_profile_count_bucket":"1-4",)"
                            R"("firewall_all_checked_profiles_enabled":true,)"
                            R"("firewall_any_checked_profile_disabled":false,)"
                            R"("antimalware_present":false,"protection_healthy_hint":true,)"
                            R"("sources":{"firewall_checked":true,)"
                            R"("security_center_checked":false,"antimalware_checked":true,)"
                            R"("realtime_protection_checked":false,"checked_source_count":2,)"
                            R"("unavailable_source_count":0},"product_names_included":false,)"
                            R"("policy_names_included":false,"registry_paths_included":false,)"
                            R"("command_output_included":false})")
                .value());
}

TEST(SecurityPostureTest, FirewallAndAntivirus) {
  // Each key of `want` as the record has it; null for a key left out.
  const struct Case {
    const char* name;
    std::function<void(FakeMachine&)> setup;
    const char* want;
  } cases[] = {
      {"ufw installed but off, ClamAV there",
       [](FakeMachine& m) {
         m.File("/etc/ufw/ufw.conf", {"ENABLED=no\n"});
         m.Path("/usr/sbin/clamd", FileStatus{});
       },
       R"({"firewall_enabled_profile_count_bucket":"0",)"
       R"("firewall_all_checked_profiles_enabled":false,)"
       R"("firewall_any_checked_profile_disabled":true,"antimalware_present":true,)"
       R"("protection_healthy_hint":false,"error":null})"},
      {"firewalld on beside nftables' own unit off: one firewall, on",
       [](FakeMachine& m) {
         m.Path("/usr/sbin/firewalld", FileStatus{});
         m.Path("/etc/systemd/system/multi-user.target.wants/firewalld.service", FileStatus{});
         m.File("/etc/nftables.conf", {"#!/usr/sbin/nft -f\n"});
       },
       R"({"firewall_enabled_profile_count_bucket":"1-4",)"
       R"("firewall_all_checked_profiles_enabled":true,)"
       R"("firewall_any_checked_profile_disabled":false,"antimalware_present":false,)"
       R"("protection_healthy_hint":true,"error":null})"},
      {"no firewall installed, nothing to judge", [](FakeMachine&) {},
       R"({"firewall_profiles_checked_bucket":null,)"
       R"("firewall_all_checked_profiles_enabled":null,"antimalware_present":false,)"
       R"("protection_healthy_hint":null,"error":null})"},
      {"nothing can be examined",
       [](FakeMachine& m) {
         for (const char* p :
              {"/etc/ufw/ufw.conf", "/usr/sbin/firewalld", "/etc/nftables.conf",
               "/etc/sysconfig/nftables.conf", "/usr/sbin/clamd", "/opt/microsoft/mdatp",
               "/opt/sophos-spl", "/opt/CrowdStrike", "/opt/eset"}) {
           m.Unreadable(p);
         }
       },
       R"({"firewall_profiles_checked_bucket":null,"antimalware_present":null,)"
       R"("protection_healthy_hint":null,"sources":{"firewall_checked":false,)"
       R"("security_center_checked":false,"antimalware_checked":false,)"
       R"("realtime_protection_checked":false,"checked_source_count":0,)"
       R"("unavailable_source_count":2},"error":"security_posture_status_unavailable"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine m;
    c.setup(m);
    const base::Json j = OutputOf(SecurityPostureSnapshot(m.MakeReaders(), "", ""));
    const base::Json want = base::ParseJSON(c.want).value();
    for (auto it = want.begin(); it != want.end(); ++it) {
      EXPECT_EQ(j.contains(it.key()) ? j[it.key()] : base::Json(nullptr), it.value()) << it.key();
    }
  }
}

TEST(SecurityPostureTest, PartialReadsAndTheVerdict) {
  // ufw off and firewalld not examinable: the firewall may be on; the read is partial.
  FakeMachine m;
  m.File("/etc/ufw/ufw.conf", {"ENABLED=no\n"});
  m.Unreadable("/usr/sbin/firewalld");
  const base::Json j = OutputOf(SecurityPostureSnapshot(m.MakeReaders(), "", ""));
  EXPECT_EQ(j["sources"]["unavailable_source_count"], 1);
  EXPECT_EQ(j["error"], "security_posture_status_partial");
  // Real-time scanning known to be off spoils the verdict; an antivirus known absent does not.
  EXPECT_EQ(BuildSecurityPostureSnapshot({.profiles_read = 1,
                                          .profiles_enabled = 1,
                                          .antimalware = true,
                                          .realtime = false})["protection_healthy_hint"],
            false);
  EXPECT_EQ(
      BuildSecurityPostureSnapshot({.antimalware = false}).contains("protection_healthy_hint"),
      false);
  EXPECT_EQ(BuildSecurityPostureSnapshot({.antimalware = true})["protection_healthy_hint"], true);
}

TEST(ServiceManagerTest, ServicesByState) {
  ServiceUnits units{.status = BusStatus::kOk};
  units.active_states.insert(units.active_states.end(), 120, "active");
  units.active_states.insert(units.active_states.end(), 180, "inactive");
  units.active_states.insert(units.active_states.end(), 3, "activating");
  FakeMachine m;
  m.units = units;
  EXPECT_EQ(OutputOf(ServiceManagerSnapshot(m.MakeReaders(), "", "")),
            base::ParseJSON(R"({"supported":true,"manager_presence_checked":true,)"
                            R"("manager_present_hint":true,"status_summary_checked":true,)"
                            R"("status_summary_available":true,)"
                            R"("running_item_count_bucket":"\u003e100",)"
                            R"("stopped_item_count_bucket":"\u003e100",)"
                            R"("failed_item_count_bucket":"0","unknown_item_count_bucket":"1-5",)"
                            R"("failed_items_present":false,"degraded_hint":false,)"
                            R"("source_count_bucket":"1-4",)"
                            R"("unavailable_source_count_bucket":"1-4","confidence":"low",)"
                            R"("service_details_included":false,"manager_labels_included":false,)"
                            R"("filesystem_locations_included":false,)"
                            R"("account_details_included":false,"command_output_included":false,)"
                            R"("source_contents_included":false,)"
                            R"("upstream_error_text_included":false,)"
                            R"("error":"service_manager_status_partial"})")
                .value());

  // A settled system with two failed services: degraded, of high confidence.
  m.units = ServiceUnits{.status = BusStatus::kOk,
                         .active_states = {"active", "active", "failed", "failed", "inactive"}};
  const base::Json d = OutputOf(ServiceManagerSnapshot(m.MakeReaders(), "", ""));
  EXPECT_EQ(d["failed_item_count_bucket"], "1-5");
  EXPECT_EQ(d["failed_items_present"], true);
  EXPECT_EQ(d["degraded_hint"], true);
  EXPECT_EQ(d["confidence"], "high");
  EXPECT_FALSE(d.contains("error"));
}

TEST(ServiceManagerTest, WithoutTheManager) {
  const struct {
    BusStatus status;
    bool supported;
    bool present;
    const char* confidence;
    const char* error;
  } cases[] = {
      {BusStatus::kNoBus, false, false, "none", "service_manager_status_unavailable"},
      {BusStatus::kNoService, true, false, "low", "service_manager_status_unavailable"},
      {BusStatus::kFailed, true, false, "low", "service_manager_status_unavailable"},
      {BusStatus::kCallFailed, true, true, "low", "service_manager_status_partial"},
  };
  for (const auto& c : cases) {
    FakeMachine m;
    m.units = ServiceUnits{.status = c.status, .active_states = {"active"}};
    const base::Json j = OutputOf(ServiceManagerSnapshot(m.MakeReaders(), "", ""));
    SCOPED_TRACE(c.error);
    EXPECT_EQ(j["supported"], c.supported);
    EXPECT_EQ(j["manager_presence_checked"], true);
    EXPECT_EQ(j["manager_present_hint"], c.present);
    EXPECT_EQ(j["status_summary_available"], false);
    for (const char* k : {"running_item_count_bucket", "stopped_item_count_bucket",
                          "failed_item_count_bucket", "unknown_item_count_bucket"}) {
      EXPECT_EQ(j[k], "unknown") << k;
    }
    EXPECT_EQ(j["source_count_bucket"], "1-4");
    EXPECT_EQ(j["unavailable_source_count_bucket"], "1-4");
    EXPECT_EQ(j["confidence"], c.confidence);
    EXPECT_EQ(j["error"], c.error);
  }
  const std::pair<int64_t, std::string_view> scale[] = {
      {0, "0"},       {1, "1-5"},      {5, "1-5"},   {6, "6-20"},
      {21, "21-100"}, {100, "21-100"}, {101, ">100"}};
  for (const auto& [n, want] : scale) EXPECT_EQ(ServiceCountBucket(n), want) << n;
}

}  // namespace
}  // namespace fenwyr::probes
