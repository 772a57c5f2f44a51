#include "internal/tools/probes/devices.h"

#include <gtest/gtest.h>

#include "internal/tools/probes/probes_testing.h"

namespace fenwyr::probes {
namespace {

using testing::FakeMachine;
using testing::OutputOf;

void PciDevice(FakeMachine& m, const std::string& slot, const std::string& cls) {
  m.Attr("/sys/bus/pci/devices/" + slot + "/class", cls);
}

TEST(DevicesTest, Scales) {
  const std::pair<int64_t, std::string_view> device[] = {
      {-1, "0"}, {0, "0"}, {1, "1"}, {2, "2"}, {3, "3-4"}, {4, "3-4"}, {5, ">4"}, {7, ">4"}};
  for (const auto& [n, want] : device) EXPECT_EQ(DeviceCountBucket(n), want) << n;
  const std::pair<int64_t, std::string_view> category[] = {
      {0, "0"}, {1, "1"}, {2, "2-3"}, {3, "2-3"}, {4, "4+"}};
  for (const auto& [n, want] : category) EXPECT_EQ(CategoryCountBucket(n), want) << n;
  const std::pair<int64_t, std::string_view> adapter[] = {{1, "1-4"},  {4, "1-4"},   {5, "5-8"},
                                                          {9, "9-16"}, {16, "9-16"}, {17, ">16"}};
  for (const auto& [n, want] : adapter) EXPECT_EQ(AdapterCountBucket(n), want) << n;
}

TEST(DevicesTest, ResolutionClasses) {
  const struct {
    int64_t w, h;
    std::string_view want;
  } cases[] = {
      {7680, 4320, "8k_or_larger_class"},
      {3840, 2160, "4k_class"},
      {2560, 1080, "1440p_class"},
      {1920, 1200, "1080p_class"},
      {1366, 768, "below_1080p_class"},
      {1080, 1920, "1080p_class"},
      {0, 1080, "unknown"},
      {1920, -1, "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolutionClass(c.w, c.h), c.want) << c.w << "x" << c.h;
}

TEST(DevicesTest, GraphicsAdapters) {
  // A display controller and a network card on the bus: one adapter.
  FakeMachine one;
  PciDevice(one, "0000:00:02.0", "0x030000");
  PciDevice(one, "0000:00:1f.6", "0x020000");
  EXPECT_EQ(OutputOf(GpuSnapshot(one.MakeReaders(), "", "")),
            base::ParseJSON(R"({"supported":true,"device_count_bucket":"1-4",)"
                            R"("vram_pressure_hint":false,"temperature_hot_hint":false,)"
                            R"("gpu_pressure_hint":false,)"
                            R"("error":"gpu_pressure_metrics_unavailable"})")
                .value());
  // Five controllers of the display class, whatever their subclass.
  FakeMachine five;
  for (int i = 0; i < 5; ++i) PciDevice(five, "0000:0" + std::to_string(i) + ":00.0", "0x038000");
  EXPECT_EQ(OutputOf(GpuSnapshot(five.MakeReaders(), "", ""))["device_count_bucket"], "5-8");
  // Graphics of a system on a chip: no PCI, a DRM card and its connector.
  FakeMachine soc;
  soc.Attr("/sys/class/drm/card0/dev", "226:0");
  soc.Attr("/sys/class/drm/card0-HDMI-A-1/status", "connected");
  soc.Attr("/sys/class/drm/renderD128/dev", "226:128");
  EXPECT_EQ(OutputOf(GpuSnapshot(soc.MakeReaders(), "", ""))["device_count_bucket"], "1-4");
  // None at all.
  FakeMachine none;
  PciDevice(none, "0000:00:03.0", "0x020000");
  EXPECT_EQ(OutputOf(GpuSnapshot(none.MakeReaders(), "", "")),
            base::ParseJSON(R"({"supported":false,"vram_pressure_hint":false,)"
                            R"("temperature_hot_hint":false,"gpu_pressure_hint":false,)"
                            R"("error":"gpu_status_unavailable"})")
                .value());
}

void Connector(FakeMachine& m, const std::string& name, const std::string& status,
               const std::string& modes) {
  m.Attr("/sys/class/drm/" + name + "/status", status);
  m.File("/sys/class/drm/" + name + "/modes", {modes});
}

TEST(DevicesTest, DisplaysFromConnectorsAndTheSession) {
  FakeMachine m;
  Connector(m, "card0-eDP-1", "connected", "1920x1080\n1600x900\n");
  Connector(m, "card0-DP-1", "connected", "3840x2160\n2560x1440\n1920x1080i\n");
  Connector(m, "card0-HDMI-A-1", "disconnected", "");
  m.Attr("/sys/class/drm/card0/dev", "226:0");
  m.Env("WAYLAND_DISPLAY", "wayland-0");
  EXPECT_EQ(OutputOf(DisplaySnapshot(m.MakeReaders(), "", "")),
            base::ParseJSON(R"({"supported":true,"display_presence_checked":true,)"
                            R"("display_present_hint":true,"headless_hint":false,)"
                            R"("display_count_bucket":"2","max_resolution_bucket":"4k_class",)"
                            R"("graphical_session_hint":true,"remote_display_hint":false,)"
                            R"("source_count_bucket":"5-8","display_details_included":false,)"
                            R"("edid_included":false,"exact_resolution_included":false,)"
                            R"("command_output_included":false,"source_contents_included":false})")
                .value());
}

TEST(DevicesTest, HeadlessRemoteAndUnreadableDisplays) {
  // No DRM at all and no session display: headless; the resolution is not known.
  FakeMachine headless;
  const base::Json h = OutputOf(DisplaySnapshot(headless.MakeReaders(), "", ""));
  EXPECT_EQ(h["headless_hint"], true);
  EXPECT_EQ(h["display_count_bucket"], "0");
  EXPECT_FALSE(h.contains("max_resolution_bucket"));
  EXPECT_EQ(h["source_count_bucket"], "1-4");
  // A forwarded display over a remote shell: present, though no monitor is connected here.
  FakeMachine remote;
  remote.Env("DISPLAY", "localhost:10.0");
  remote.Env("SSH_CONNECTION", "x");
  const base::Json r = OutputOf(DisplaySnapshot(remote.MakeReaders(), "", ""));
  EXPECT_EQ(r["display_present_hint"], true);
  EXPECT_EQ(r["headless_hint"], false);
  EXPECT_EQ(r["display_count_bucket"], "0");
  EXPECT_EQ(r["remote_display_hint"], true);
  // Connectors that cannot be listed.
  FakeMachine broken;
  broken.Unreadable("/sys/class/drm");
  const base::Json b = OutputOf(DisplaySnapshot(broken.MakeReaders(), "", ""));
  EXPECT_EQ(b["display_presence_checked"], false);
  EXPECT_EQ(b["headless_hint"], false);
  EXPECT_FALSE(b.contains("display_count_bucket"));
  EXPECT_EQ(b["error"], "display_status_partial");
}

TEST(DevicesTest, AudioEndpoints) {
  FakeMachine m;
  m.Attr("/proc/asound/cards", " 0 [PCH            ]: HDA-Intel - HDA Intel PCH");
  std::string pcm = "00-00: ALC3246 Analog : ALC3246 Analog : playback 1 : capture 1\n";
  for (int i = 3; i <= 8; ++i) {
    pcm += "00-0" + std::to_string(i) + ": HDMI " + std::to_string(i) + " : HDMI : playback 1\n";
  }
  m.File("/proc/asound/pcm", {pcm});
  const base::Json j = OutputOf(AudioSnapshot(m.MakeReaders(), "", ""));
  EXPECT_EQ(j["output_endpoint_count_bucket"], ">4");
  EXPECT_EQ(j["input_endpoint_count_bucket"], "1");
  EXPECT_EQ(j["output_present_hint"], true);
  EXPECT_EQ(j["source_count_bucket"], "1-4");
  EXPECT_FALSE(j.contains("error"));

  // No sound card registered: both sides read, nothing there.
  FakeMachine none;
  const base::Json n = OutputOf(AudioSnapshot(none.MakeReaders(), "", ""));
  EXPECT_EQ(n["output_presence_checked"], true);
  EXPECT_EQ(n["input_endpoint_count_bucket"], "0");
  EXPECT_EQ(n["output_present_hint"], false);

  FakeMachine broken;
  broken.Unreadable("/proc/asound");
  const base::Json b = OutputOf(AudioSnapshot(broken.MakeReaders(), "", ""));
  EXPECT_EQ(b["output_presence_checked"], false);
  EXPECT_FALSE(b.contains("output_endpoint_count_bucket"));
  EXPECT_EQ(b["source_count_bucket"], "0");
  EXPECT_EQ(b["error"], "audio_status_partial");
}

// Devices as a laptop's kernel lists them.
constexpr const char* kKeyboard =
    "I: Bus=0011 Vendor=0001 Product=0001 Version=ab83\n"
    "N: Name=\"AT Translated Set 2 keyboard\"\n"
    "H: Handlers=sysrq kbd event0 leds\n"
    "B: PROP=0\nB: EV=120013\n"
    "B: KEY=402000000 3803078f800d001 feffffdfffefffff fffffffffffffffe\n"
    "B: MSC=10\nB: LED=7\n\n";
constexpr const char* kPowerButton =
    "N: Name=\"Power Button\"\nH: Handlers=kbd event1\n"
    "B: PROP=0\nB: EV=3\nB: KEY=10000000000000 0\n\n";
constexpr const char* kMouse =
    "N: Name=\"ImPS/2 Logitech Wheel Mouse\"\nH: Handlers=mouse0 event2\n"
    "B: PROP=0\nB: EV=7\nB: KEY=70000 0 0 0 0\nB: REL=103\n\n";
constexpr const char* kTouchpad =
    "N: Name=\"SynPS/2 Synaptics TouchPad\"\nH: Handlers=mouse1 event3\n"
    "B: PROP=5\nB: EV=b\nB: KEY=e520 10000 0 0 0 0\nB: ABS=660800011000003\n\n";
constexpr const char* kTouchscreen =
    "N: Name=\"ELAN Touchscreen\"\nH: Handlers=mouse2 event4\n"
    "B: PROP=2\nB: EV=b\nB: KEY=400 0 0 0 0 0\nB: ABS=3273800000000003\n\n";
constexpr const char* kVmTablet =
    "N: Name=\"QEMU QEMU USB Tablet\"\nH: Handlers=mouse3 event5\n"
    "B: PROP=0\nB: EV=1f\nB: KEY=1f0000 0 0 0 0\nB: REL=1940\nB: ABS=3\nB: MSC=10\n\n";
constexpr const char* kLidSwitch =
    "N: Name=\"Lid Switch\"\nH: Handlers=event6\nB: PROP=0\nB: EV=21\nB: SW=1\n\n";

TEST(DevicesTest, InputDeviceClasses) {
  const struct {
    const char* name;
    std::string devices;
    bool keyboard, pointer, touch, touchpad;
    std::string_view categories;
  } cases[] = {
      {"a laptop", std::string(kKeyboard) + kPowerButton + kTouchpad + kTouchscreen + kLidSwitch,
       true, true, true, true, "4+"},
      {"a desktop", std::string(kKeyboard) + kMouse, true, true, false, false, "2-3"},
      {"buttons and switches only", std::string(kPowerButton) + kLidSwitch, false, false, false,
       false, "0"},
      {"a virtual machine's tablet", kVmTablet, false, true, false, false, "1"},
      {"no devices", "", false, false, false, false, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine m;
    m.File("/proc/bus/input/devices", {c.devices});
    const base::Json j = OutputOf(InputSnapshot(m.MakeReaders(), "", ""));
    EXPECT_EQ(j["keyboard_present_hint"], c.keyboard);
    EXPECT_EQ(j["pointer_present_hint"], c.pointer);
    EXPECT_EQ(j["touch_present_hint"], c.touch);
    EXPECT_EQ(j["touchpad_present_hint"], c.touchpad);
    EXPECT_EQ(j["category_count_bucket"], c.categories);
    // All four categories come from one table the kernel keeps.
    EXPECT_EQ(j["touchpad_presence_checked"], true);
    EXPECT_EQ(j["source_count_bucket"], "1-4");
    EXPECT_EQ(j["confidence"], "high");
    EXPECT_FALSE(j.contains("error"));
  }
  FakeMachine unreadable;
  const base::Json u = OutputOf(InputSnapshot(unreadable.MakeReaders(), "", ""));
  EXPECT_EQ(u["keyboard_presence_checked"], false);
  EXPECT_EQ(u["source_count_bucket"], "0");
  EXPECT_EQ(u["confidence"], "none");
  EXPECT_EQ(u["error"], "input_status_partial");
  // A reading with an error but some category checked is of low confidence.
  EXPECT_EQ(
      BuildInputSnapshot({.keyboard_checked = true, .error = "input_status_partial"})["confidence"],
      "low");
  EXPECT_EQ(
      BuildInputSnapshot(
          {.keyboard_checked = true, .pointer_checked = true, .touch_checked = true})["confidence"],
      "medium");
}

TEST(DevicesTest, BluetoothControllersLinksAndRadios) {
  FakeMachine m;
  m.Attr("/sys/class/bluetooth/hci0/type", "Primary");
  m.Attr("/sys/class/bluetooth/hci0:3585/type", "ACL");
  m.Attr("/sys/class/bluetooth/hci0:3586/type", "LE");
  m.Attr("/sys/class/rfkill/rfkill0/type", "wlan");
  m.Attr("/sys/class/rfkill/rfkill0/state", "0");
  m.Attr("/sys/class/rfkill/rfkill1/type", "bluetooth");
  m.Attr("/sys/class/rfkill/rfkill1/state", "1");
  EXPECT_EQ(OutputOf(BluetoothSnapshot(m.MakeReaders(), "", "")),
            base::ParseJSON(R"({"supported":true,"adapter_presence_checked":true,)"
                            R"("adapter_present_hint":true,"radio_state_checked":true,)"
                            R"("radio_enabled_hint":true,"pairing_state_checked":false,)"
                            R"("paired_item_count_bucket":"unknown",)"
                            R"("connectivity_state_checked":true,)"
                            R"("connected_item_count_bucket":"2","source_count_bucket":"1-4",)"
                            R"("unavailable_source_count_bucket":"0","confidence":"high",)"
                            R"("details_included":false,"hardware_identifiers_included":false,)"
                            R"("paired_item_details_included":false,"scan_performed":false,)"
                            R"("command_output_included":false,"source_contents_included":false})")
                .value());

  // The radio blocked by its switch.
  m.Attr("/sys/class/rfkill/rfkill1/state", "2");
  EXPECT_EQ(OutputOf(BluetoothSnapshot(m.MakeReaders(), "", ""))["radio_enabled_hint"], false);

  // No controller was ever registered: none there, known.
  FakeMachine none;
  const base::Json n = OutputOf(BluetoothSnapshot(none.MakeReaders(), "", ""));
  EXPECT_EQ(n["adapter_presence_checked"], true);
  EXPECT_EQ(n["adapter_present_hint"], false);
  EXPECT_EQ(n["radio_state_checked"], false);
  EXPECT_EQ(n["unavailable_source_count_bucket"], "0");
  EXPECT_EQ(n["confidence"], "medium");
  EXPECT_FALSE(n.contains("error"));

  FakeMachine broken;
  broken.Unreadable("/sys/class/bluetooth");
  const base::Json b = OutputOf(BluetoothSnapshot(broken.MakeReaders(), "", ""));
  EXPECT_EQ(b["adapter_presence_checked"], false);
  EXPECT_EQ(b["connected_item_count_bucket"], "unknown");
  EXPECT_EQ(b["unavailable_source_count_bucket"], "1-4");
  EXPECT_EQ(b["confidence"], "none");
  EXPECT_EQ(b["error"], "bluetooth_status_unavailable");
}

TEST(DevicesTest, CamerasCountOncePerDevice) {
  FakeMachine m;
  // Two webcams, each with a picture node and a metadata node, and a capture card.
  const std::pair<const char*, const char*> nodes[] = {
      {"video0", "0"}, {"video1", "1"}, {"video2", "0"}, {"video3", "1"}, {"video4", "0"}};
  for (const auto& [node, index] : nodes) {
    m.Attr(std::string("/sys/class/video4linux/") + node + "/index", index);
  }
  m.Attr("/sys/class/video4linux/v4l-subdev0/name", "sensor");
  const base::Json j = OutputOf(CameraSnapshot(m.MakeReaders(), "", ""));
  EXPECT_EQ(j["item_count_bucket"], "3-4");
  EXPECT_EQ(j["present_hint"], true);
  EXPECT_EQ(j["confidence"], "medium");
  EXPECT_EQ(j["capture_attempted"], false);
  EXPECT_EQ(j["source_count_bucket"], "1-4");

  FakeMachine none;
  const base::Json n = OutputOf(CameraSnapshot(none.MakeReaders(), "", ""));
  EXPECT_EQ(n["item_count_bucket"], "0");
  EXPECT_EQ(n["present_hint"], false);
  EXPECT_EQ(n["confidence"], "medium");

  FakeMachine broken;
  broken.Unreadable("/sys/class/video4linux");
  const base::Json b = OutputOf(CameraSnapshot(broken.MakeReaders(), "", ""));
  EXPECT_EQ(b["presence_checked"], false);
  EXPECT_EQ(b["item_count_bucket"], "unknown");
  EXPECT_EQ(b["source_count_bucket"], "0");
  EXPECT_EQ(b["unavailable_source_count_bucket"], "1-4");
  EXPECT_EQ(b["confidence"], "none");
  EXPECT_EQ(b["error"], "camera_status_unavailable");
}

TEST(DevicesTest, ArgumentsAreRefused) {
  FakeMachine m;
  const Readers r = m.MakeReaders();
  for (auto* probe : {GpuSnapshot, DisplaySnapshot, AudioSnapshot, InputSnapshot, BluetoothSnapshot,
                      CameraSnapshot}) {
    const tools::ToolResult res = probe(r, R"({"verbose":true})", "");
    EXPECT_EQ(res.error_code, "INVALID_ARGUMENT");
    EXPECT_TRUE(res.output.ends_with("_snapshot does not accept arguments")) << res.output;
    EXPECT_TRUE(probe(r, " null ", "").ok);
  }
}

}  // namespace
}  // namespace fenwyr::probes
