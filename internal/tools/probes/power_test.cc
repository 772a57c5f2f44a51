/*
 * Plants sysfs attributes in a FakeMachine, runs the power, thermal and device-health snapshots
 * through its readers, and compares the JSON they give with expected documents. OutputOf insists
 * on a successful call, so a machine that cannot be read shows up as an error member inside the
 * document, while refused arguments are compared on the tool result itself. Many checks compare
 * the whole document, so a member that should be absent fails them as surely as a wrong value.
 */
#include "internal/tools/probes/power.h"

#include <gtest/gtest.h>

#include "internal/tools/probes/probes_testing.h"

namespace fenwyr::probes {
namespace {

using testing::FakeMachine;
using testing::OutputOf;

// The trailing slash lets a supply's name be appended. The directory itself is planted without it,
// since FakeMachine matches paths as exact strings.
const std::string kSupplies = "/sys/class/power_supply/";

// Attr also lists `name` in the power_supply directory, so a probe can find the supply by listing,
// and it adds the closing newline to each value.
void Supply(FakeMachine& m, const std::string& name,
            std::initializer_list<std::pair<const char*, const char*>> attrs) {
  for (const auto& [k, v] : attrs) m.Attr(kSupplies + name + "/" + k, v);
}

// Both sides of the bucket edges. Time buckets leave out their upper end (899 is under_15m, 900 is
// 15m_to_1h); unit buckets include it (4 is still 1-4, 5 begins 5-16).
TEST(PowerTest, Scales) {
  const std::pair<uint64_t, std::string_view> remaining[] = {
      {0, "under_15m"},   {899, "under_15m"},  {900, "15m_to_1h"},  {3599, "15m_to_1h"},
      {3600, "1h_to_3h"}, {10800, "3h_to_8h"}, {28799, "3h_to_8h"}, {28800, "over_8h"}};
  for (const auto& [s, want] : remaining) EXPECT_EQ(RemainingTimeBucket(s), want) << s;
  const std::pair<int64_t, std::string_view> units[] = {
      {0, "0"},      {1, "1-4"},    {4, "1-4"},     {5, "5-16"},     {16, "5-16"},
      {17, "17-64"}, {64, "17-64"}, {65, "65-256"}, {256, "65-256"}, {257, ">256"}};
  for (const auto& [n, want] : units) EXPECT_EQ(UnitCountBucket(n), want) << n;
}

// The Device scope must keep the second supply out of everything: counted, it would turn
// battery_present true and the count to 1-4.
TEST(PowerTest, ADesktopOnMainsWithoutABattery) {
  FakeMachine m;
  Supply(m, "AC", {{"type", "Mains"}, {"online", "1"}});
  // A wireless mouse's battery is the mouse's, not the system's.
  Supply(m, "hidpp_battery_0",
         {{"type", "Battery"}, {"scope", "Device"}, {"status", "Discharging"}, {"capacity", "5"}});
  EXPECT_EQ(OutputOf(PowerSnapshot(m.MakeReaders(), "", "")),
            base::ParseJSON(R"({"supported":true,"ac_online":true,"battery_present":false,)"
                            R"("battery_count_bucket":"0","battery_state":"not_present"})")
                .value());
}

// The first case has 22.5 Wh left at 15 W, which is 1.5 h or 5400 s, hence 1h_to_3h. It plants no
// capacity_level, and its state is expected to be unknown although the status is Discharging; in
// the later cases Critical and Low give the state, but Charging wins over Full.
TEST(PowerTest, Batteries) {
  const struct Case {
    const char* name;
    // One inner list of attributes for each battery, so the table's opening braces are the list,
    // the battery and its first attribute.
    std::vector<std::vector<std::pair<const char*, const char*>>> batteries;
    const char* ac;  // nullptr: no adapter listed
    // With nullptr no platform_profile file is planted, and the expected document has no
    // power_saver_hint at all, rather than false.
    const char* profile;
    const char* want;
  } cases[] = {
      {"a laptop discharging at 45 percent with 5400 s left, saving power",
       {{{"status", "Discharging"},
         {"capacity", "45"},
         {"energy_now", "22500000"},
         {"energy_full", "50000000"},
         {"power_now", "15000000"}}},
       "0",
       "low-power",
       R"({"supported":true,"ac_online":false,"battery_present":true,)"
       R"("battery_count_bucket":"1-4","battery_percent_bucket":"31-70",)"
       R"("battery_charging":false,"battery_state":"unknown",)"
       R"("time_remaining_bucket":"1h_to_3h","power_saver_hint":true})"},
      {"charging at 100 percent",
       {{{"status", "Charging"}, {"capacity", "100"}, {"capacity_level", "Full"}}},
       "1",
       "balanced",
       R"({"supported":true,"ac_online":true,"battery_present":true,)"
       R"("battery_count_bucket":"1-4","battery_percent_bucket":">90",)"
       R"("battery_charging":true,"battery_state":"charging","power_saver_hint":false})"},
      {"two batteries, one nearly empty: their charge together, their time together",
       {{{"status", "Discharging"},
         {"capacity", "4"},
         {"capacity_level", "Critical"},
         {"charge_now", "200000"},
         {"charge_full", "5000000"},
         {"current_now", "1000000"}},
        {{"status", "Discharging"},
         {"capacity", "93"},
         {"charge_now", "14000000"},
         {"charge_full", "15000000"},
         {"current_now", "2000000"}}},
       nullptr,
       nullptr,
       // 14.2 of 20 Ah is 71 percent (their own figures average 48); 14.2 Ah at 3 A is 4.7 h.
       R"({"supported":true,"battery_present":true,"battery_count_bucket":"1-4",)"
       R"("battery_percent_bucket":"71-90","battery_charging":false,)"
       R"("battery_state":"critical","time_remaining_bucket":"3h_to_8h"})"},
      {"a battery that knows little",
       {{{"status", "Unknown"}, {"capacity_level", "Low"}}},
       nullptr,
       nullptr,
       R"({"supported":true,"battery_present":true,"battery_count_bucket":"1-4",)"
       R"("battery_state":"low"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new machine for each case, so supplies planted for one are not counted in the next.
    FakeMachine m;
    int i = 0;
    for (const auto& attrs : c.batteries) {
      // Names must differ (BAT0, BAT1), or the second battery's attributes would replace the
      // first's.
      const std::string name = "BAT" + std::to_string(i++);
      m.Attr(kSupplies + name + "/type", "Battery");
      m.Attr(kSupplies + name + "/present", "1");
      for (const auto& [k, v] : attrs) m.Attr(kSupplies + name + "/" + k, v);
    }
    // This tests the pointer, not the text: "0" still plants an adapter, one that is offline.
    if (c.ac) Supply(m, "ACAD", {{"type", "Mains"}, {"online", c.ac}});
    if (c.profile) m.Attr("/sys/firmware/acpi/platform_profile", c.profile);
    EXPECT_EQ(OutputOf(PowerSnapshot(m.MakeReaders(), "", "")), base::ParseJSON(c.want).value());
  }
}

// A bay with present 0 is no battery, and one online USB supply is enough for ac_online although
// the Mains adapter is offline.
TEST(PowerTest, AnEmptyBayAndUSBPower) {
  FakeMachine m;
  Supply(m, "BAT1", {{"type", "Battery"}, {"present", "0"}});
  Supply(m, "AC", {{"type", "Mains"}, {"online", "0"}});
  Supply(m, "ucsi-source-psy-USBC000:001", {{"type", "USB"}, {"online", "1"}});
  const base::Json j = OutputOf(PowerSnapshot(m.MakeReaders(), "", ""));
  EXPECT_EQ(j["battery_present"], false);
  EXPECT_EQ(j["ac_online"], true);
  // No adapter and no battery listed: nothing known of the mains.
  FakeMachine vm;
  // The directory has to exist, if empty: without it, listing would fail, which is another
  // situation than a machine with no supplies.
  vm.EmptyDir("/sys/class/power_supply");
  const base::Json v = OutputOf(PowerSnapshot(vm.MakeReaders(), "", ""));
  EXPECT_FALSE(v.contains("ac_online"));
  EXPECT_EQ(v["battery_state"], "not_present");
}

// An unreadable directory still gives a successful call, with supported false and the error in the
// document. Bad arguments fail the call, even though this machine's supplies are unreadable too.
TEST(PowerTest, FailuresAndArguments) {
  FakeMachine m;
  m.Unreadable("/sys/class/power_supply");
  EXPECT_EQ(OutputOf(PowerSnapshot(m.MakeReaders(), "", "")),
            base::ParseJSON(R"({"supported":false,"battery_present":false,)"
                            R"("battery_count_bucket":"0","error":"power_status_failed"})")
                .value());
  EXPECT_EQ(PowerSnapshot(m.MakeReaders(), "{oops", ""),
            tools::Failure("INVALID_ARGUMENT", "invalid_arguments"));
  EXPECT_EQ(PowerSnapshot(m.MakeReaders(), R"({"a":1})", "").output,
            "power_snapshot does not accept arguments");
  // An error of another wording becomes the probe's own word.
  EXPECT_EQ(BuildPowerSnapshot({.error = "something odd"})["error"], "power_status_failed");
  // This wording passes through unchanged, unlike the one above.
  EXPECT_EQ(BuildPowerSnapshot({.error = "unsupported_platform"})["error"], "unsupported_platform");
}

// Control is expected from a Fan device in the first case and from an active trip point in the
// second; a passive trip point alone does not give it. Temperatures are reported as unavailable in
// each case, so that error goes together with supported true.
TEST(ThermalTest, CoolingAndThrottling) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> attrs;
    bool cpufreq;
    // Holds just the two answers that differ between cases, under short keys of its own; it is not
    // the probe's document.
    const char* want;
  } cases[] = {
      {"a fan and processor cooling",
       {{"cooling_device0/type", "Processor"},
        {"cooling_device1/type", "Fan"},
        {"thermal_zone0/type", "acpitz"}},
       false,
       R"({"control":true,"throttle":true})"},
      {"a zone that switches cooling on",
       {{"thermal_zone0/trip_point_0_type", "critical"},
        {"thermal_zone0/trip_point_1_type", "active"}},
       false,
       R"({"control":true,"throttle":false})"},
      {"frequency scaling only",
       {{"thermal_zone0/trip_point_0_type", "passive"},
        {"cooling_device0/type", "intel_powerclamp"}},
       true,
       R"({"control":false,"throttle":true})"},
      {"a virtual machine", {}, false, R"({"control":false,"throttle":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine m;
    // Needed for the virtual machine, which plants no attributes: its thermal directory must be
    // there and empty. For the other cases Attr adds to the same listing.
    m.EmptyDir("/sys/class/thermal");
    for (const auto& [k, v] : c.attrs) m.Attr("/sys/class/thermal/" + k, v);
    if (c.cpufreq) m.Attr("/sys/devices/system/cpu/cpu0/cpufreq/scaling_governor", "powersave");
    const base::Json j = OutputOf(ThermalSnapshot(m.MakeReaders(), "", ""));
    const base::Json want = base::ParseJSON(c.want).value();
    EXPECT_EQ(j["supported"], true);
    // Known either way, so written either way.
    EXPECT_EQ(j["thermal_control_available"], want["control"]);
    EXPECT_EQ(j["processor_throttle_available"], want["throttle"]);
    EXPECT_EQ(j["temperature_metrics_available"], false);
    EXPECT_EQ(j["error"], "thermal_temperature_metrics_unavailable");
  }
  // When the directory cannot be read, the control and throttle members are left out instead of
  // being written as false.
  FakeMachine broken;
  broken.Unreadable("/sys/class/thermal");
  EXPECT_EQ(OutputOf(ThermalSnapshot(broken.MakeReaders(), "", "")),
            base::ParseJSON(R"({"supported":false,"temperature_metrics_available":false,)"
                            R"("critical_present":false,"hot_hint":false,)"
                            R"("error":"thermal_status_unavailable"})")
                .value());
}

// A null argument leaves that file out: no class stands for a device that cannot be identified, no
// driver for one that is unbound. Planting driver/module also makes the driver directory exist.
void Pci(FakeMachine& m, const std::string& slot, const char* cls, const char* driver,
         const char* enable) {
  const std::string d = "/sys/bus/pci/devices/" + slot;
  if (cls) m.Attr(d + "/class", cls);
  if (driver) m.Attr(d + "/driver/module", driver);
  if (enable) m.Attr(d + "/enable", enable);
}

// The total is 2 + 145 + 3 = 150 devices, in the bucket 65-256. Five have enable 0, which would be
// 5-16 if each counted as disabled; the expected 1-4 shows that enable alone does not decide it.
TEST(DeviceHealthTest, DevicesWithoutADriverAndDisabledOnes) {
  FakeMachine m;
  int n = 0;
  // Each call must give a new name, or a device would overwrite an earlier one and lower the
  // total. The names need not look like real PCI slots.
  auto slot = [&] { return "0000:" + std::to_string(n++); };
  // A host bridge and a memory controller work without a driver.
  Pci(m, slot(), "0x060000", nullptr, "0");
  Pci(m, slot(), "0x050000", nullptr, "0");
  for (int i = 0; i < 145; ++i) Pci(m, slot(), "0x0c0330", "xhci_hcd", "1");
  // Two without the driver they need, one whose driver left it disabled.
  Pci(m, slot(), "0x028000", nullptr, "0");
  Pci(m, slot(), "0x040300", nullptr, "0");
  Pci(m, slot(), "0x030000", "vfio-pci", "0");
  EXPECT_EQ(OutputOf(DeviceHealthSnapshot(m.MakeReaders(), "", "")),
            base::ParseJSON(R"({"supported":true,"inventory_checked":true,"status_checked":true,)"
                            R"("total_unit_count_bucket":"65-256",)"
                            R"("problem_unit_count_bucket":"1-4",)"
                            R"("disabled_unit_count_bucket":"1-4",)"
                            R"("unknown_unit_count_bucket":"0","problem_present_hint":true,)"
                            R"("disabled_present_hint":true,"attention_needed_hint":true,)"
                            R"("source_count_bucket":"1-4",)"
                            R"("unavailable_source_count_bucket":"0","confidence":"high",)"
                            R"("details_included":false,"hardware_values_included":false,)"
                            R"("software_layer_values_included":false,)"
                            R"("command_output_included":false,"source_contents_included":false,)"
                            R"("upstream_error_text_included":false})")
                .value());
}

// A device without a readable class counts as unknown, not as a problem, yet it is enough to ask
// for attention.
TEST(DeviceHealthTest, UnreadableDevicesAndNoInventory) {
  FakeMachine m;
  Pci(m, "0000:00:00.0", "0x060000", nullptr, "0");
  Pci(m, "0000:00:02.0", nullptr, "i915", "1");  // its class cannot be read
  const base::Json j = OutputOf(DeviceHealthSnapshot(m.MakeReaders(), "", ""));
  EXPECT_EQ(j["unknown_unit_count_bucket"], "1-4");
  EXPECT_EQ(j["problem_present_hint"], false);
  EXPECT_EQ(j["attention_needed_hint"], true);
  EXPECT_EQ(j["confidence"], "high");

  // With no PCI directory the counts read "unknown" instead of "0", because nothing was counted.
  FakeMachine none;
  const base::Json n = OutputOf(DeviceHealthSnapshot(none.MakeReaders(), "", ""));
  for (const char* k : {"total_unit_count_bucket", "problem_unit_count_bucket",
                        "disabled_unit_count_bucket", "unknown_unit_count_bucket"}) {
    EXPECT_EQ(n[k], "unknown") << k;
  }
  EXPECT_EQ(n["source_count_bucket"], "0");
  EXPECT_EQ(n["unavailable_source_count_bucket"], "1-4");
  EXPECT_EQ(n["confidence"], "none");
  EXPECT_EQ(n["error"], "device_health_status_unavailable");
  // A partial reading is of low confidence.
  EXPECT_EQ(BuildDeviceHealthSnapshot({.inventory_checked = true,
                                       .status_checked = true,
                                       .error = "device_health_status_partial"})["confidence"],
            "low");
}

}  // namespace
}  // namespace fenwyr::probes
