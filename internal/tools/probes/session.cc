#include "internal/tools/probes/session.h"

#include <cstdlib>

#include "internal/tools/probes/frame.h"

namespace fenwyr::probes {
SessionReading FinalizeSession(SessionReading s) {
  s.gui = s.gui || s.wayland || s.x11;
  s.remote = s.remote || s.ssh || s.rdp;
  s.interactive = s.interactive || s.gui || s.tty || s.remote || s.local_console;
  s.headless = !s.interactive && !s.gui && !s.remote;
  if (s.gui && s.remote) {
    s.session_type = "gui_remote";
  } else if (s.gui) {
    s.session_type = "gui_local";
  } else if (s.remote) {
    s.session_type = "terminal_remote";
  } else if (s.tty) {
    s.session_type = "terminal_local";
  } else if (s.headless) {
    s.session_type = "headless";
  } else {
    s.session_type = "unknown";
  }
  const bool high = s.supported && s.os_session_api_checked && (s.rdp || s.local_console || s.gui);
  const bool medium = s.supported && ((s.environment_checked && (s.ssh || s.wayland || s.x11)) ||
                                      (s.stdin_checked && s.tty));
  s.confidence = high ? "high" : (medium ? "medium" : "low");
  return s;
}

base::Json SessionRecord(const SessionReading& s) {
  base::Json j = base::Json::object();
  j["supported"] = s.supported;
  j["gui_available"] = s.gui;
  j["interactive_session"] = s.interactive;
  j["local_console_hint"] = s.local_console;
  j["remote_session_hint"] = s.remote;
  j["headless_hint"] = s.headless;
  j["ssh_hint"] = s.ssh;
  j["rdp_hint"] = s.rdp;
  j["wayland_hint"] = s.wayland;
  j["x11_hint"] = s.x11;
  j["tty_hint"] = s.tty;
  j["session_type"] = s.session_type;
  j["confidence"] = s.confidence;
  base::Json sources = base::Json::object();
  sources["environment_checked"] = s.environment_checked;
  sources["os_session_api_checked"] = s.os_session_api_checked;
  sources["stdin_terminal_checked"] = s.stdin_checked;
  j["sources"] = std::move(sources);
  if (!s.error.empty()) j["error"] = s.error;
  return j;
}

tools::ToolResult SessionSnapshot(const Readers& r, std::string_view args, const std::string&) {
  return RunProbe("session_snapshot", args,
                  [&] { return SessionRecord(FinalizeSession(ReadSession(r))); });
}

base::Json BuildPermissionSnapshot(const PermissionReading& p) {
  const int64_t sources = (p.elevation_checked ? 1 : 0) + (p.restricted_checked ? 1 : 0) +
                          (p.sandbox_checked ? 1 : 0) + (p.basic_checked ? 1 : 0);
  base::Json j = base::Json::object();
  j["supported"] = p.supported;
  j["elevation_checked"] = p.elevation_checked;
  j["elevated_hint"] = p.elevation_checked && p.elevated;
  j["standard_user_hint"] = p.elevation_checked && !p.elevated;
  j["restricted_token_checked"] = p.restricted_checked;
  j["restricted_token_hint"] = p.restricted_checked && p.restricted;
  j["sandbox_checked"] = p.sandbox_checked;
  j["sandboxed_hint"] = p.sandbox_checked && p.sandboxed;
  j["basic_status_query_checked"] = p.basic_checked;
  j["can_query_basic_system_status_hint"] = p.basic_checked && p.can_query;
  j["source_count_bucket"] = SmallCountBucket(sources);
  SetFalse(j,
           {"principal_details_included", "security_identifiers_included", "policy_names_included",
            "registry_paths_included", "command_output_included", "environment_values_included"});
  if (!p.error.empty()) j["error"] = p.error;
  return j;
}

tools::ToolResult PermissionSnapshot(const Readers& r, std::string_view args, const std::string&) {
  return RunProbe("permission_snapshot", args,
                  [&] { return BuildPermissionSnapshot(ReadPermission(r)); });
}

std::string_view HandleCountBucket(int64_t count) {
  if (count <= 0) return "0";
  if (count <= 32) return "1-32";
  if (count <= 128) return "33-128";
  if (count <= 512) return "129-512";
  if (count <= 2048) return "513-2048";
  return ">2048";
}

std::string_view LimitBucket(uint64_t limit, bool unlimited) {
  if (unlimited) return "unlimited";
  if (limit == 0) return "0";
  if (limit <= 256) return "1-256";
  if (limit <= 1024) return "257-1024";
  if (limit <= 4096) return "1025-4096";
  if (limit <= 16384) return "4097-16384";
  if (limit <= 65536) return "16385-65536";
  return ">65536";
}

base::Json BuildResourceLimitsSnapshot(const ResourceLimitsReading& r) {
  base::Json scope = base::Json::object();
  scope["open_resource_count_supported"] = r.count_supported;
  bool pressure = false;
  if (r.count_supported) {
    scope["open_resource_count_bucket"] = HandleCountBucket(r.count);
    const ResourceLimit& of = r.open_files;
    if (r.open_files_supported && !of.soft_unlimited && of.soft > 0) {
      pressure = static_cast<unsigned __int128>(r.count) * 100 >=
                 static_cast<unsigned __int128>(of.soft) * 80;
    } else {
      pressure = r.count > 2048;
    }
  }
  scope["open_resource_pressure_hint"] = pressure;

  base::Json limits = base::Json::object();
  limits["open_files_limit_supported"] = r.open_files_supported;
  if (r.open_files_supported) {
    limits["open_files_soft_limit_bucket"] =
        LimitBucket(r.open_files.soft, r.open_files.soft_unlimited);
    limits["open_files_hard_limit_bucket"] =
        LimitBucket(r.open_files.hard, r.open_files.hard_unlimited);
  }
  limits["open_files_soft_unlimited"] = r.open_files_supported && r.open_files.soft_unlimited;
  limits["open_files_hard_unlimited"] = r.open_files_supported && r.open_files.hard_unlimited;
  limits["process_limit_supported"] = r.processes_supported;
  if (r.processes_supported) {
    limits["process_soft_limit_bucket"] = LimitBucket(r.processes.soft, r.processes.soft_unlimited);
    limits["process_hard_limit_bucket"] = LimitBucket(r.processes.hard, r.processes.hard_unlimited);
  }
  limits["process_soft_unlimited"] = r.processes_supported && r.processes.soft_unlimited;
  limits["process_hard_unlimited"] = r.processes_supported && r.processes.hard_unlimited;

  base::Json sources = base::Json::object();
  sources["open_resource_count_checked"] = r.count_supported;
  sources["limits_checked"] = r.limits_checked;

  base::Json j = base::Json::object();
  j["supported"] = r.count_supported;
  j["current_scope"] = std::move(scope);
  j["limits"] = std::move(limits);
  j["sources"] = std::move(sources);
  SetFalse(j, {"full_system_scan_performed", "handle_names_included", "paths_included"});
  if (!r.error.empty()) j["error"] = r.error;
  return j;
}

tools::ToolResult ResourceLimitsSnapshot(const Readers& r, std::string_view args,
                                         const std::string&) {
  return RunProbe("resource_limits_snapshot", args,
                  [&] { return BuildResourceLimitsSnapshot(ReadResourceLimits(r)); });
}

base::Json BuildContainerSnapshot(const ContainerReading& c) {
  const bool virtualized = c.virtualized || c.wsl_like;
  std::string_view confidence = "unknown";
  if (c.containerized || c.wsl_like) {
    confidence = "high";
  } else if (virtualized) {
    confidence = "medium";
  } else if (c.virtualization_checked || c.container_checked) {
    confidence = "low";
  }
  base::Json j = base::Json::object();
  j["supported"] = true;
  j["virtualization_checked"] = c.virtualization_checked;
  j["container_checked"] = c.container_checked;
  j["virtualized_hint"] = virtualized;
  j["containerized_hint"] = c.containerized;
  j["wsl_like_hint"] = c.wsl_like;
  j["host_hardware_metrics_likely_limited"] = c.host_limited || c.containerized || c.wsl_like;
  j["confidence_level"] = confidence;
  j["source_count_bucket"] =
      SmallCountBucket((c.virtualization_checked ? 1 : 0) + (c.container_checked ? 1 : 0));
  SetFalse(j, {"product_names_included", "container_identifiers_included", "image_names_included",
               "paths_included", "command_output_included", "source_contents_included"});
  if (!c.error.empty()) j["error"] = c.error;
  return j;
}

tools::ToolResult ContainerVirtualizationSnapshot(const Readers& r, std::string_view args,
                                                  const std::string&) {
  return RunProbe("container_virtualization_snapshot", args,
                  [&] { return BuildContainerSnapshot(ReadContainer(r)); });
}

ClockSample SampleClocks(const Readers& r, std::chrono::milliseconds interval) {
  const auto mono0 = r.now();
  const auto wall0 = r.wall_now();
  r.sleep(interval);
  const auto mono1 = r.now();
  const auto wall1 = r.wall_now();
  const auto mono = mono1 - mono0;
  const auto wall = wall1 - wall0;
  const auto skew = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(wall) -
      std::chrono::duration_cast<std::chrono::nanoseconds>(mono));
  return ClockSample{.monotonic_available = mono.count() > 0, .step = std::abs(skew.count()) > 250};
}

tools::ToolResult TimeSyncSnapshot(const Readers& r, std::string_view args, const std::string&) {
  return RunProbe("time_sync_snapshot", args, [&] {
    // The kernel's own state: a time service that disciplines the clock clears "unsynchronized".
    const auto discipline = r.clock_discipline();
    const ClockSample sample = SampleClocks(r, kClockSample);
    std::optional<bool> synchronized;
    std::string error = "time_sync_status_unsupported";
    if (discipline) {
      synchronized = !discipline->unsynchronized;
      error = *synchronized ? "" : "time_sync_status_unsynchronized";
    }
    base::Json j = base::Json::object();
    j["supported"] = true;
    j["sync_status_supported"] = discipline.has_value();
    if (synchronized) j["synchronized"] = *synchronized;
    j["monotonic_clock_available"] = sample.monotonic_available;
    j["short_sample_ms"] = kClockSample.count();
    j["wall_clock_step_hint"] = sample.step;
    j["clock_drift_hint"] = sample.step || (synchronized && !*synchronized);
    if (!error.empty()) j["error"] = error;
    return j;
  });
}

}  // namespace fenwyr::probes
