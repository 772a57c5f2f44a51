#pragma once

// The machine's upkeep and protection: whether a restart is pending and why, whether automatic
// updates are set up, at work, switched off or interrupted, whether a firewall and an antivirus
// are there, and how many services run, are stopped or have failed. Marker files, package and
// service names stay inside the probes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/json.h"
#include "internal/tools/probes/readers.h"
#include "internal/tools/tool_result.h"

namespace fenwyr::probes {

tools::ToolResult PendingRebootSnapshot(const Readers& readers, std::string_view args,
                                        const std::string& root);
tools::ToolResult UpdatePostureSnapshot(const Readers& readers, std::string_view args,
                                        const std::string& root);
tools::ToolResult SecurityPostureSnapshot(const Readers& readers, std::string_view args,
                                          const std::string& root);
tools::ToolResult ServiceManagerSnapshot(const Readers& readers, std::string_view args,
                                         const std::string& root);

// --- Readings and builders, reachable by tests. ---

// What the pending-reboot probe found: which reasons for a restart are waiting. `checked` and
// `unavailable` count the sources read and those that could not be, here and below.
struct PendingRebootReading {
  bool supported = true;
  bool os_update = false;
  bool servicing = false;
  bool file_rename = false;
  bool computer_rename = false;
  bool package_marker = false;
  int64_t checked = 0;
  int64_t unavailable = 0;
  std::string error;
};
// The packages' reboot marker (/run/reboot-required) and an offline update waiting for the next
// boot (/system-update). Servicing, file renames at boot and computer renames have no
// counterpart: a host name changes at once.
PendingRebootReading ReadPendingReboot(const Readers& readers);
base::Json PendingRebootRecord(const PendingRebootReading& reading);

// What the update probe found: whether an automatic updater is there, and the signs of its
// state (work pending or running, paused, limited by an administrator, failed).
struct UpdatePostureReading {
  bool supported = true;
  bool mechanism_checked = false;
  bool mechanism_available = false;
  bool signals_checked = false;
  bool pending = false;
  bool active_work = false;
  bool paused = false;
  bool admin_limited = false;
  bool failure = false;
  int64_t checked = 0;
  int64_t unavailable = 0;
  std::string error;
};
// On a dpkg system: the automatic updater (unattended-upgrades) and whether apt's periodic
// settings or a masked timer switch it off, the reboot marker, the package database's lock held
// by a running install, and an install that was interrupted. Elsewhere "unsupported_platform".
UpdatePostureReading ReadUpdatePosture(const Readers& readers);
base::Json BuildUpdatePostureSnapshot(const UpdatePostureReading& reading);
// The value apt's configuration text gives `key` ("APT::Periodic::Unattended-Upgrade"), the last
// one written; names compare without regard to case.
std::optional<std::string> AptConfigValue(std::string_view text, std::string_view key);
// Whether /proc/locks holds a lock on the file of `device` and `inode`.
bool LockHeld(std::string_view proc_locks, uint64_t device, uint64_t inode);

// What the security-posture probe found: the firewall profiles read and enabled, and the
// protections that have a source here (unset when unknown, `*_failed` when the source failed).
struct SecurityPostureReading {
  bool supported = true;
  int64_t profiles_read = 0;
  int64_t profiles_enabled = 0;
  int64_t profiles_unavailable = 0;
  std::optional<bool> security_center;
  bool security_center_failed = false;
  std::optional<bool> antimalware;
  bool antimalware_failed = false;
  std::optional<bool> realtime;
  bool realtime_failed = false;
  std::string error;
};
// The host firewall, one profile whichever of ufw, firewalld or nftables keeps it, enabled when
// one of them is switched on; an antivirus daemon's presence. A security centre and real-time
// scanning have no common source and stay unknown.
SecurityPostureReading ReadSecurityPosture(const Readers& readers);
base::Json BuildSecurityPostureSnapshot(const SecurityPostureReading& reading);

// What the services probe found: whether a service manager answers, and its services by state.
struct ServiceManagerReading {
  bool supported = true;
  bool presence_checked = false;
  bool present = false;
  bool status_checked = false;
  bool status_available = false;
  bool running_known = false;
  bool stopped_known = false;
  bool failed_known = false;
  bool unknown_known = false;
  int64_t running = 0;
  int64_t stopped = 0;
  int64_t failed = 0;
  int64_t unknown = 0;
  int64_t unavailable = 0;
  std::string error;
};
// The service manager's services by state: active ones run, inactive ones are stopped, failed
// ones failed, and those between states are unknown. Without a system bus: not supported.
ServiceManagerReading ServiceManagerFrom(const ServiceUnits& units);
base::Json BuildServiceManagerSnapshot(const ServiceManagerReading& reading);
// "0", "1-5", "6-20", "21-100", ">100".
std::string_view ServiceCountBucket(int64_t count);

}  // namespace fenwyr::probes
