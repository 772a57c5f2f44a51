#pragma once

// The machine's power supply and batteries, its thermal management and the health of its
// devices, as buckets, fixed labels and hints: never a battery's or a device's name, capacity,
// exact charge, temperature or identifier.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/json.h"
#include "internal/tools/probes/readers.h"
#include "internal/tools/tool_result.h"

namespace fenwyr::probes {

tools::ToolResult PowerSnapshot(const Readers& readers, std::string_view args,
                                const std::string& root);
tools::ToolResult ThermalSnapshot(const Readers& readers, std::string_view args,
                                  const std::string& root);
tools::ToolResult DeviceHealthSnapshot(const Readers& readers, std::string_view args,
                                       const std::string& root);

// --- Scales, readings and builders, reachable by tests. ---

// "under_15m", "15m_to_1h", "1h_to_3h", "3h_to_8h", "over_8h".
std::string_view RemainingTimeBucket(uint64_t seconds);
// "0", "1-4", "5-16", "17-64", "65-256", ">256".
std::string_view UnitCountBucket(int64_t count);

// What the power probe found: mains power, the system's batteries and power saving; unset
// when unknown.
struct PowerReading {
  bool supported = false;
  std::optional<bool> ac_online;
  bool battery_present = false;
  int64_t battery_count = 0;
  std::optional<int64_t> battery_percent;
  std::optional<bool> battery_charging;
  // "charging", "critical", "low", "unknown" or "not_present".
  std::string battery_state;
  // A remaining-time bucket; empty when unknown.
  std::string time_remaining;
  std::optional<bool> power_saver;
  std::string error;
};
// The power supplies the kernel knows (/sys/class/power_supply): mains and USB adapters, the
// system's batteries (a mouse's or a headset's battery is no system battery), and the firmware's
// platform profile for power saving.
PowerReading ReadPower(const Readers& readers);
base::Json BuildPowerSnapshot(const PowerReading& reading);

// What the thermal probe found: whether cooling is under control and whether the processor
// is throttled; unset when unknown.
struct ThermalReading {
  bool supported = false;
  std::optional<bool> thermal_control;
  std::optional<bool> processor_throttle;
  std::string error;
};
// Thermal zones with active cooling trip points or fans, and processor throttling (cooling
// devices of the processor, frequency scaling) from /sys.
ThermalReading ReadThermal(const Readers& readers);

// What the device-health probe found: the PCI devices counted by state.
struct DeviceHealthReading {
  bool supported = true;
  bool inventory_checked = false;
  bool status_checked = false;
  bool total_known = false;
  bool problem_known = false;
  bool disabled_known = false;
  bool unknown_known = false;
  int64_t total = 0;
  int64_t problem = 0;
  int64_t disabled = 0;
  int64_t unknown = 0;
  int64_t unavailable = 0;
  std::string error;
};
// The PCI devices: one without a driver (bridges and memory controllers need none) has a
// problem; one whose driver is bound but which is not enabled is disabled, which is a problem
// too.
DeviceHealthReading ReadDeviceHealth(const Readers& readers);
base::Json BuildDeviceHealthSnapshot(const DeviceHealthReading& reading);

}  // namespace fenwyr::probes
