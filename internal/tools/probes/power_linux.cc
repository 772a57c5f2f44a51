// The power, thermal and device-health readings on Linux: the power-supply class and the ACPI
// platform profile, the thermal class and CPU frequency scaling, the PCI devices' drivers and
// enable counts. The kernel's device problem codes have no counterpart here.

#include <algorithm>
#include <cmath>

#include "internal/tools/probes/frame.h"
#include "internal/tools/probes/power.h"
#include "internal/tools/probes/sysfs.h"
#include "internal/tools/probes/text.h"

namespace fenwyr::probes {
namespace {

std::optional<uint64_t> Number(const Readers& r, const std::string& path) {
  const auto text = Attribute(r, path);
  uint64_t v = 0;
  if (!text || !ParseU64(*text, &v)) return std::nullopt;
  return v;
}

struct Battery {
  std::string status;
  std::string level;
  std::optional<uint64_t> capacity;
  // Energy in µWh and power in µW, or charge in µAh and current in µA: the driver gives one pair.
  std::optional<uint64_t> now;
  std::optional<uint64_t> full;
  std::optional<uint64_t> rate;
};

Battery ReadBattery(const Readers& r, const std::string& dir) {
  Battery b;
  b.status = Attribute(r, dir + "/status").value_or("");
  b.level = Attribute(r, dir + "/capacity_level").value_or("");
  b.capacity = Number(r, dir + "/capacity");
  if (auto energy = Number(r, dir + "/energy_now")) {
    b.now = energy;
    b.full = Number(r, dir + "/energy_full");
    b.rate = Number(r, dir + "/power_now");
  } else if (auto charge = Number(r, dir + "/charge_now")) {
    b.now = charge;
    b.full = Number(r, dir + "/charge_full");
    b.rate = Number(r, dir + "/current_now");
  }
  return b;
}

bool IsAdapter(std::string_view type) {
  return type == "Mains" || type.starts_with("USB") || type == "Wireless";
}

// The charge of all batteries together: from their contents when every one gives them, else the
// mean of their own percentages.
std::optional<int64_t> Percent(const std::vector<Battery>& batteries) {
  uint64_t now = 0;
  uint64_t full = 0;
  bool contents = !batteries.empty();
  for (const Battery& b : batteries) {
    contents = contents && b.now && b.full && *b.full > 0;
    if (contents) {
      now += *b.now;
      full += *b.full;
    }
  }
  double percent = 0;
  if (contents && full > 0) {
    percent = static_cast<double>(now) * 100 / static_cast<double>(full);
  } else {
    uint64_t sum = 0;
    int64_t n = 0;
    for (const Battery& b : batteries) {
      if (b.capacity) {
        sum += *b.capacity;
        ++n;
      }
    }
    if (n == 0) return std::nullopt;
    percent = static_cast<double>(sum) / static_cast<double>(n);
  }
  return std::min<int64_t>(RoundHalfAway(percent), 100);
}

std::string TimeRemaining(const std::vector<Battery>& batteries) {
  uint64_t now = 0;
  uint64_t rate = 0;
  bool discharging = false;
  for (const Battery& b : batteries) {
    if (b.status == "Charging") return "";
    discharging = discharging || b.status == "Discharging";
    if (b.now && b.rate) {
      now += *b.now;
      rate += *b.rate;
    }
  }
  if (!discharging || rate == 0) return "";
  const double hours = static_cast<double>(now) / static_cast<double>(rate);
  return std::string(RemainingTimeBucket(static_cast<uint64_t>(std::llround(hours * 3600))));
}

}  // namespace

PowerReading ReadPower(const Readers& r) {
  const std::string dir = "/sys/class/power_supply";
  const auto supplies = ListOrNone(r, dir);
  if (!supplies) return PowerReading{.error = "power_status_failed"};
  PowerReading p{.supported = true};
  std::vector<Battery> batteries;
  for (const std::string& s : *supplies) {
    const std::string base = Under(dir, s);
    const std::string type = Attribute(r, base + "/type").value_or("");
    if (IsAdapter(type)) {
      if (const auto online = Attribute(r, base + "/online")) {
        p.ac_online = p.ac_online.value_or(false) || *online == "1";
      }
      continue;
    }
    // A peripheral's battery reports the scope "Device"; an empty bay is not present.
    if (type != "Battery" || Attribute(r, base + "/scope") == "Device" ||
        Attribute(r, base + "/present") == "0") {
      continue;
    }
    batteries.push_back(ReadBattery(r, base));
  }
  p.battery_count = static_cast<int64_t>(batteries.size());
  p.battery_present = !batteries.empty();
  if (batteries.empty()) {
    p.battery_state = "not_present";
  } else {
    p.battery_percent = Percent(batteries);
    const auto has = [&](auto pred) {
      return std::any_of(batteries.begin(), batteries.end(), pred);
    };
    const bool charging = has([](const Battery& b) { return b.status == "Charging"; });
    if (charging || has([](const Battery& b) {
          return b.status == "Discharging" || b.status == "Full" || b.status == "Not charging";
        })) {
      p.battery_charging = charging;
    }
    if (charging) {
      p.battery_state = "charging";
    } else if (has([](const Battery& b) { return b.level == "Critical"; })) {
      p.battery_state = "critical";
    } else if (has([](const Battery& b) { return b.level == "Low"; })) {
      p.battery_state = "low";
    } else {
      p.battery_state = "unknown";
    }
    p.time_remaining = TimeRemaining(batteries);
  }
  if (const auto profile = Attribute(r, "/sys/firmware/acpi/platform_profile")) {
    p.power_saver = *profile == "low-power";
  }
  return p;
}

ThermalReading ReadThermal(const Readers& r) {
  const std::string dir = "/sys/class/thermal";
  const auto entries = ListOrNone(r, dir);
  if (!entries) return ThermalReading{.error = "thermal_status_unavailable"};
  bool control = false;
  bool throttle = false;
  for (const std::string& e : *entries) {
    const std::string base = Under(dir, e);
    if (e.starts_with("cooling_device")) {
      const std::string type = Attribute(r, base + "/type").value_or("");
      control = control || type == "Fan";
      throttle = throttle || type == "Processor" || type.starts_with("cpufreq");
    } else if (e.starts_with("thermal_zone") && !control) {
      // A zone that switches cooling on at a temperature of its own has an active trip point.
      const auto files = r.list_dir(base);
      if (!files) continue;
      for (const std::string& f : *files) {
        if (f.starts_with("trip_point_") && f.ends_with("_type") &&
            Attribute(r, Under(base, f)) == "active") {
          control = true;
          break;
        }
      }
    }
  }
  const auto scaling = r.exists("/sys/devices/system/cpu/cpu0/cpufreq");
  throttle = throttle || (scaling && *scaling);
  return ThermalReading{.supported = true,
                        .thermal_control = control,
                        .processor_throttle = throttle,
                        .error = "thermal_temperature_metrics_unavailable"};
}

DeviceHealthReading ReadDeviceHealth(const Readers& r) {
  const std::string dir = "/sys/bus/pci/devices";
  // A machine without PCI has no inventory here.
  const auto devices = r.list_dir(dir);
  if (!devices) {
    return DeviceHealthReading{.unavailable = 1, .error = "device_health_status_unavailable"};
  }
  DeviceHealthReading d{.inventory_checked = true,
                        .status_checked = true,
                        .total_known = true,
                        .problem_known = true,
                        .disabled_known = true,
                        .unknown_known = true};
  for (const std::string& name : *devices) {
    const std::string base = Under(dir, name);
    ++d.total;
    uint64_t cls = 0;
    const auto cls_text = Attribute(r, base + "/class");
    const auto driver = r.exists(base + "/driver");
    const auto enable = Attribute(r, base + "/enable");
    if (!cls_text || !cls_text->starts_with("0x") || !ParseU64(cls_text->substr(2), &cls, 16) ||
        !driver || !enable) {
      ++d.unknown;
      continue;
    }
    const uint64_t base_class = cls >> 16;
    const bool disabled = *driver && *enable == "0";
    const bool no_driver = !*driver && base_class != 0x05 && base_class != 0x06;
    d.disabled += disabled ? 1 : 0;
    d.problem += disabled || no_driver ? 1 : 0;
  }
  return d;
}

}  // namespace fenwyr::probes
