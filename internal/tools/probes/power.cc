#include "internal/tools/probes/power.h"

#include "internal/tools/probes/frame.h"

namespace fenwyr::probes {
std::string_view RemainingTimeBucket(uint64_t seconds) {
  if (seconds < 900) return "under_15m";
  if (seconds < 3600) return "15m_to_1h";
  if (seconds < 10800) return "1h_to_3h";
  if (seconds < 28800) return "3h_to_8h";
  return "over_8h";
}

std::string_view UnitCountBucket(int64_t count) {
  if (count <= 0) return "0";
  if (count <= 4) return "1-4";
  if (count <= 16) return "5-16";
  if (count <= 64) return "17-64";
  if (count <= 256) return "65-256";
  return ">256";
}

base::Json BuildPowerSnapshot(const PowerReading& p) {
  base::Json j = base::Json::object();
  j["supported"] = p.supported;
  SetIfKnown(j, "ac_online", p.ac_online);
  j["battery_present"] = p.battery_present;
  j["battery_count_bucket"] = SmallCountBucket(p.battery_count);
  if (p.battery_percent) j["battery_percent_bucket"] = PercentBucket(*p.battery_percent);
  SetIfKnown(j, "battery_charging", p.battery_charging);
  if (!p.battery_state.empty()) j["battery_state"] = p.battery_state;
  if (!p.time_remaining.empty()) j["time_remaining_bucket"] = p.time_remaining;
  SetIfKnown(j, "power_saver_hint", p.power_saver);
  if (!p.error.empty()) {
    j["error"] = p.error == "unsupported_platform" ? p.error : "power_status_failed";
  }
  return j;
}

tools::ToolResult PowerSnapshot(const Readers& r, std::string_view args, const std::string&) {
  return RunProbe("power_snapshot", args, [&] { return BuildPowerSnapshot(ReadPower(r)); },
                  {.invalid_json_output = "invalid_arguments"});
}

tools::ToolResult ThermalSnapshot(const Readers& r, std::string_view args, const std::string&) {
  return RunProbe("thermal_snapshot", args, [&] {
    const ThermalReading t = ReadThermal(r);
    base::Json j = base::Json::object();
    j["supported"] = t.supported;
    SetIfKnown(j, "thermal_control_available", t.thermal_control);
    SetIfKnown(j, "processor_throttle_available", t.processor_throttle);
    // The record has no scale for temperatures: they are not reported.
    j["temperature_metrics_available"] = false;
    j["critical_present"] = false;
    j["hot_hint"] = false;
    if (!t.error.empty()) j["error"] = t.error;
    return j;
  });
}

base::Json BuildDeviceHealthSnapshot(const DeviceHealthReading& d) {
  auto bucket = [](bool known, int64_t n) { return known ? UnitCountBucket(n) : "unknown"; };
  const bool problem = d.problem_known && d.problem > 0;
  const bool disabled = d.disabled_known && d.disabled > 0;
  const int64_t sources = (d.inventory_checked ? 1 : 0) + (d.status_checked ? 1 : 0);
  std::string_view confidence = "medium";
  if (!d.supported || sources == 0) {
    confidence = "none";
  } else if (!d.error.empty()) {
    confidence = "low";
  } else if (d.inventory_checked && d.status_checked) {
    confidence = "high";
  }
  base::Json j = base::Json::object();
  j["supported"] = d.supported;
  j["inventory_checked"] = d.inventory_checked;
  j["status_checked"] = d.status_checked;
  j["total_unit_count_bucket"] = bucket(d.total_known, d.total);
  j["problem_unit_count_bucket"] = bucket(d.problem_known, d.problem);
  j["disabled_unit_count_bucket"] = bucket(d.disabled_known, d.disabled);
  j["unknown_unit_count_bucket"] = bucket(d.unknown_known, d.unknown);
  j["problem_present_hint"] = problem;
  j["disabled_present_hint"] = disabled;
  j["attention_needed_hint"] = problem || disabled || (d.unknown_known && d.unknown > 0);
  j["source_count_bucket"] = SmallCountBucket(sources);
  j["unavailable_source_count_bucket"] = SmallCountBucket(d.unavailable);
  j["confidence"] = confidence;
  SetFalse(j,
           {"details_included", "hardware_values_included", "software_layer_values_included",
            "command_output_included", "source_contents_included", "upstream_error_text_included"});
  if (!d.error.empty()) j["error"] = d.error;
  return j;
}

tools::ToolResult DeviceHealthSnapshot(const Readers& r, std::string_view args,
                                       const std::string&) {
  return RunProbe("device_health_snapshot", args,
                  [&] { return BuildDeviceHealthSnapshot(ReadDeviceHealth(r)); });
}

}  // namespace fenwyr::probes
