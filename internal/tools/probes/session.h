#pragma once

// The context the client runs in: the kind of session, the process's privileges, its open
// descriptors and limits, whether it runs in a container or a virtual machine, and whether the
// system clock is kept in time. No user, group, session or container name, no environment value,
// time stamp or time server leaves a probe.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/json.h"
#include "internal/tools/probes/readers.h"
#include "internal/tools/tool_result.h"

namespace fenwyr::probes {

tools::ToolResult SessionSnapshot(const Readers& readers, std::string_view args,
                                  const std::string& root);
tools::ToolResult PermissionSnapshot(const Readers& readers, std::string_view args,
                                     const std::string& root);
tools::ToolResult ResourceLimitsSnapshot(const Readers& readers, std::string_view args,
                                         const std::string& root);
tools::ToolResult ContainerVirtualizationSnapshot(const Readers& readers, std::string_view args,
                                                  const std::string& root);
tools::ToolResult TimeSyncSnapshot(const Readers& readers, std::string_view args,
                                   const std::string& root);

// --- Readings and the steps that make them, reachable by tests. ---

// What the session probe found: the kind of session this client runs in (graphical, remote,
// over SSH, headless), which sources were read, and how sure the verdict is.
struct SessionReading {
  bool supported = true;
  bool gui = false;
  bool interactive = false;
  bool local_console = false;
  bool remote = false;
  bool headless = false;
  bool ssh = false;
  // A remote desktop session; the login manager reports remote sessions without their kind.
  bool rdp = false;
  bool wayland = false;
  bool x11 = false;
  bool tty = false;
  std::string session_type;
  std::string confidence;
  bool environment_checked = false;
  bool os_session_api_checked = false;
  bool stdin_checked = false;
  std::string error;
};
// The session's variables, standard input, and the login manager's record of the session.
SessionReading ReadSession(const Readers& readers);
// Derives the hints, the session type and the confidence from what was read.
SessionReading FinalizeSession(SessionReading reading);
base::Json SessionRecord(const SessionReading& reading);

// What the permission probe found of this process: elevated, restricted, sandboxed, and
// whether it may query the system at all.
struct PermissionReading {
  bool supported = true;
  bool elevation_checked = false;
  bool elevated = false;
  bool restricted_checked = false;
  bool restricted = false;
  bool sandbox_checked = false;
  bool sandboxed = false;
  bool basic_checked = false;
  bool can_query = false;
  std::string error;
};
// Elevated: the effective user is root or holds the administration capability. Restricted: no
// new privileges may be gained, or root lacks capabilities the kernel has. Sandboxed: a system
// call filter is in force.
PermissionReading ReadPermission(const Readers& readers);
base::Json BuildPermissionSnapshot(const PermissionReading& reading);

// What the resource-limit probe found: this process's limits of open files and of processes.
struct ResourceLimitsReading {
  bool count_supported = false;
  int64_t count = 0;
  bool limits_checked = false;
  bool open_files_supported = false;
  ResourceLimit open_files;
  bool processes_supported = false;
  ResourceLimit processes;
  std::string error;
};
ResourceLimitsReading ReadResourceLimits(const Readers& readers);
base::Json BuildResourceLimitsSnapshot(const ResourceLimitsReading& reading);
// "0", "1-32", "33-128", "129-512", "513-2048", ">2048".
std::string_view HandleCountBucket(int64_t count);
// "unlimited", "0", "1-256", ..., ">65536".
std::string_view LimitBucket(uint64_t limit, bool unlimited);

// What the container probe found: whether the machine is virtual, runs in a container or
// under a Windows host's Linux layer, and whether the host's hardware figures are likely
// out of sight.
struct ContainerReading {
  bool virtualization_checked = false;
  bool container_checked = false;
  bool virtualized = false;
  bool containerized = false;
  bool wsl_like = false;
  bool host_limited = false;
  std::string error;
};
// The container variables, the container engines' marker files, the init process's control
// groups, the kernel's build for a Windows host, the processor's hypervisor flag and the
// firmware's maker.
ContainerReading ReadContainer(const Readers& readers);
base::Json BuildContainerSnapshot(const ContainerReading& reading);

inline constexpr std::chrono::milliseconds kClockSample{25};

// Whether the clocks could be sampled, and whether the wall clock stepped against the
// monotonic one meanwhile.
struct ClockSample {
  bool monotonic_available = false;
  bool step = false;
};
// Wall and monotonic clock over `interval`: a step is a disagreement of more than 250 ms.
ClockSample SampleClocks(const Readers& readers, std::chrono::milliseconds interval);

}  // namespace fenwyr::probes
