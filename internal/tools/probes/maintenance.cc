#include "internal/tools/probes/maintenance.h"

#include "internal/tools/probes/frame.h"

namespace fenwyr::probes {
base::Json PendingRebootRecord(const PendingRebootReading& p) {
  const bool pending =
      p.os_update || p.servicing || p.file_rename || p.computer_rename || p.package_marker;
  std::string_view confidence = "low";
  if (!p.supported || p.checked == 0) {
    confidence = "none";
  } else if (pending) {
    confidence = p.unavailable == 0 ? "high" : "medium";
  } else if (p.unavailable == 0) {
    confidence = "high";
  }
  base::Json summary = base::Json::object();
  summary["os_update_pending"] = p.os_update;
  summary["servicing_pending"] = p.servicing;
  summary["file_rename_pending"] = p.file_rename;
  summary["computer_rename_pending"] = p.computer_rename;
  summary["package_marker_present"] = p.package_marker;
  summary["checked_source_count"] = p.checked;
  summary["unavailable_source_count"] = p.unavailable;
  base::Json j = base::Json::object();
  j["supported"] = p.supported;
  j["pending_reboot"] = pending;
  j["source_summary"] = std::move(summary);
  j["confidence"] = confidence;
  if (!p.error.empty()) j["error"] = p.error;
  return j;
}

tools::ToolResult PendingRebootSnapshot(const Readers& r, std::string_view args,
                                        const std::string&) {
  return RunProbe("pending_reboot_snapshot", args,
                  [&] { return PendingRebootRecord(ReadPendingReboot(r)); });
}

base::Json BuildUpdatePostureSnapshot(const UpdatePostureReading& u) {
  std::string error = u.error;
  if (!error.empty() && error != "unsupported_platform" &&
      error != "update_posture_status_partial" && error != "update_posture_status_unavailable") {
    error = "update_posture_status_unavailable";
  }
  const bool s = u.signals_checked;
  const bool attention =
      s && (u.pending || u.active_work || u.paused || u.admin_limited || u.failure);
  std::string_view currency = "likely_current";
  if (!s) {
    currency = "unknown";
  } else if (u.failure || u.admin_limited || u.paused) {
    currency = "attention_needed";
  } else if (u.pending || u.active_work) {
    currency = "may_need_updates";
  }
  std::string_view workload = "unknown";
  if (s) {
    static constexpr std::string_view kWorkload[] = {"none", "small", "some", "many"};
    workload = kWorkload[(u.pending ? 1 : 0) + (u.active_work ? 1 : 0) + (u.failure ? 1 : 0)];
  }
  std::string_view confidence = "low";
  if (!u.supported || u.checked == 0) {
    confidence = "none";
  } else if (error.empty() && u.mechanism_checked && s) {
    confidence = "medium";
  }
  base::Json j = base::Json::object();
  j["supported"] = u.supported;
  j["update_mechanism_checked"] = u.mechanism_checked;
  j["update_mechanism_available_hint"] = u.mechanism_checked && u.mechanism_available;
  j["status_signals_checked"] = s;
  j["update_pending_hint"] = s && u.pending;
  j["attention_needed_hint"] = attention;
  j["active_work_hint"] = s && u.active_work;
  j["paused_hint"] = s && u.paused;
  j["admin_limited_hint"] = s && u.admin_limited;
  j["failure_hint"] = s && u.failure;
  j["currency_bucket"] = currency;
  j["workload_bucket"] = workload;
  j["source_count_bucket"] = SmallCountBucket(u.checked);
  j["unavailable_source_count_bucket"] = SmallCountBucket(u.unavailable);
  j["confidence"] = confidence;
  SetFalse(j,
           {"details_included", "exact_values_included", "source_text_included",
            "command_output_included", "source_contents_included", "upstream_error_text_included"});
  if (!error.empty()) j["error"] = error;
  return j;
}

tools::ToolResult UpdatePostureSnapshot(const Readers& r, std::string_view args,
                                        const std::string&) {
  return RunProbe("update_posture_snapshot", args,
                  [&] { return BuildUpdatePostureSnapshot(ReadUpdatePosture(r)); },
                  {.invalid_json_output = "invalid_arguments"});
}

base::Json BuildSecurityPostureSnapshot(const SecurityPostureReading& s) {
  const bool firewall = s.profiles_read > 0;
  std::optional<bool> all_enabled;
  if (firewall) all_enabled = s.profiles_enabled == s.profiles_read;
  // An antivirus is no part of a sound Linux system: only one that is there takes part, so a
  // machine without one is not judged unprotected for that alone.
  std::optional<bool> healthy;
  for (const std::optional<bool>& part :
       {all_enabled, s.antimalware == true ? s.antimalware : std::nullopt, s.realtime}) {
    if (part) healthy = healthy.value_or(true) && *part;
  }
  const int64_t unavailable = s.profiles_unavailable + (s.security_center_failed ? 1 : 0) +
                              (s.antimalware_failed ? 1 : 0) + (s.realtime_failed ? 1 : 0);
  const int64_t checked = (firewall ? 1 : 0) + (s.security_center ? 1 : 0) +
                          (s.antimalware ? 1 : 0) + (s.realtime ? 1 : 0);
  std::string error = s.error;
  if (error.empty() && unavailable > 0) error = "security_posture_status_partial";

  base::Json j = base::Json::object();
  j["supported"] = s.supported;
  if (firewall) {
    j["firewall_profiles_checked_bucket"] = SmallCountBucket(s.profiles_read);
    j["firewall_enabled_profile_count_bucket"] = SmallCountBucket(s.profiles_enabled);
    j["firewall_all_checked_profiles_enabled"] = *all_enabled;
    j["firewall_any_checked_profile_disabled"] = s.profiles_enabled < s.profiles_read;
  }
  SetIfKnown(j, "security_center_available", s.security_center);
  SetIfKnown(j, "antimalware_present", s.antimalware);
  SetIfKnown(j, "realtime_protection_enabled", s.realtime);
  SetIfKnown(j, "protection_healthy_hint", healthy);
  base::Json sources = base::Json::object();
  sources["firewall_checked"] = firewall;
  sources["security_center_checked"] = s.security_center.has_value();
  sources["antimalware_checked"] = s.antimalware.has_value();
  sources["realtime_protection_checked"] = s.realtime.has_value();
  sources["checked_source_count"] = checked;
  sources["unavailable_source_count"] = unavailable;
  j["sources"] = std::move(sources);
  SetFalse(j, {"product_names_included", "policy_names_included", "registry_paths_included",
               "command_output_included"});
  if (!error.empty()) j["error"] = error;
  return j;
}

tools::ToolResult SecurityPostureSnapshot(const Readers& r, std::string_view args,
                                          const std::string&) {
  return RunProbe("security_posture_snapshot", args,
                  [&] { return BuildSecurityPostureSnapshot(ReadSecurityPosture(r)); });
}

std::string_view ServiceCountBucket(int64_t count) {
  if (count <= 0) return "0";
  if (count <= 5) return "1-5";
  if (count <= 20) return "6-20";
  if (count <= 100) return "21-100";
  return ">100";
}

ServiceManagerReading ServiceManagerFrom(const ServiceUnits& units) {
  ServiceManagerReading m{.presence_checked = true, .status_checked = true};
  switch (units.status) {
    case BusStatus::kOk:
      break;
    case BusStatus::kNoBus:
      // Nothing to ask on this machine.
      m.supported = false;
      m.unavailable = 1;
      m.error = "service_manager_status_unavailable";
      return m;
    case BusStatus::kNoService:
    case BusStatus::kFailed:
      m.unavailable = 1;
      m.error = "service_manager_status_unavailable";
      return m;
    case BusStatus::kCallFailed:
      m.present = true;
      m.unavailable = 1;
      m.error = "service_manager_status_partial";
      return m;
  }
  m.present = m.status_available = true;
  m.running_known = m.stopped_known = m.failed_known = m.unknown_known = true;
  for (const std::string& state : units.active_states) {
    if (state == "active") {
      ++m.running;
    } else if (state == "inactive") {
      ++m.stopped;
    } else if (state == "failed") {
      ++m.failed;
    } else {
      ++m.unknown;
    }
  }
  if (m.unknown > 0) {
    m.unavailable = 1;
    m.error = "service_manager_status_partial";
  }
  return m;
}

base::Json BuildServiceManagerSnapshot(const ServiceManagerReading& m) {
  auto bucket = [](bool known, int64_t n) { return known ? ServiceCountBucket(n) : "unknown"; };
  const int64_t sources = (m.presence_checked ? 1 : 0) + (m.status_checked ? 1 : 0);
  const bool failed = m.failed_known && m.failed > 0;
  std::string_view confidence = "medium";
  if (!m.supported || sources == 0) {
    confidence = "none";
  } else if (!m.error.empty()) {
    confidence = "low";
  } else if (m.present && m.status_available) {
    confidence = "high";
  }
  base::Json j = base::Json::object();
  j["supported"] = m.supported;
  j["manager_presence_checked"] = m.presence_checked;
  j["manager_present_hint"] = m.presence_checked && m.present;
  j["status_summary_checked"] = m.status_checked;
  j["status_summary_available"] = m.status_checked && m.status_available;
  j["running_item_count_bucket"] = bucket(m.running_known, m.running);
  j["stopped_item_count_bucket"] = bucket(m.stopped_known, m.stopped);
  j["failed_item_count_bucket"] = bucket(m.failed_known, m.failed);
  j["unknown_item_count_bucket"] = bucket(m.unknown_known, m.unknown);
  j["failed_items_present"] = failed;
  j["degraded_hint"] = failed;
  j["source_count_bucket"] = SmallCountBucket(sources);
  j["unavailable_source_count_bucket"] = SmallCountBucket(m.unavailable);
  j["confidence"] = confidence;
  SetFalse(j,
           {"service_details_included", "manager_labels_included", "filesystem_locations_included",
            "account_details_included", "command_output_included", "source_contents_included",
            "upstream_error_text_included"});
  if (!m.error.empty()) j["error"] = m.error;
  return j;
}

tools::ToolResult ServiceManagerSnapshot(const Readers& r, std::string_view args,
                                         const std::string&) {
  return RunProbe("service_manager_snapshot", args, [&] {
    return BuildServiceManagerSnapshot(ServiceManagerFrom(r.service_units()));
  });
}

}  // namespace fenwyr::probes
