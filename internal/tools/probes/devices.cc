#include "internal/tools/probes/devices.h"

#include <algorithm>

#include "internal/tools/probes/frame.h"

namespace fenwyr::probes {
std::string_view DeviceCountBucket(int64_t count) {
  if (count <= 0) return "0";
  if (count == 1) return "1";
  if (count == 2) return "2";
  if (count <= 4) return "3-4";
  return ">4";
}

std::string_view CategoryCountBucket(int64_t count) {
  if (count <= 0) return "0";
  if (count == 1) return "1";
  if (count <= 3) return "2-3";
  return "4+";
}

std::string_view AdapterCountBucket(int64_t count) {
  if (count <= 4) return "1-4";
  if (count <= 8) return "5-8";
  if (count <= 16) return "9-16";
  return ">16";
}

std::string_view ResolutionClass(int64_t width, int64_t height) {
  if (width < 1 || height < 1) return "unknown";
  const int64_t large = std::max(width, height);
  const int64_t small = std::min(width, height);
  if (large >= 7680 || small >= 4320) return "8k_or_larger_class";
  if (large >= 3840 || small >= 2160) return "4k_class";
  if (large >= 2560 || small >= 1440) return "1440p_class";
  if (large >= 1920 || small >= 1080) return "1080p_class";
  return "below_1080p_class";
}

tools::ToolResult GpuSnapshot(const Readers& r, std::string_view args, const std::string&) {
  return RunProbe("gpu_snapshot", args, [&] {
    const GpuReading g = ReadGpu(r);
    const bool supported = g.listed && g.adapters > 0;
    base::Json j = base::Json::object();
    j["supported"] = supported;
    if (supported) j["device_count_bucket"] = AdapterCountBucket(g.adapters);
    j["vram_pressure_hint"] = false;
    j["temperature_hot_hint"] = false;
    j["gpu_pressure_hint"] = false;
    // Utilisation, memory and temperature have no common source across drivers.
    j["error"] = supported ? "gpu_pressure_metrics_unavailable" : "gpu_status_unavailable";
    return j;
  });
}

base::Json BuildDisplaySnapshot(const DisplayReading& d) {
  base::Json j = base::Json::object();
  j["supported"] = d.supported;
  j["display_presence_checked"] = d.presence_checked;
  j["display_present_hint"] = d.presence_checked && d.present;
  j["headless_hint"] = d.presence_checked && !d.present;
  if (d.count_checked) j["display_count_bucket"] = DeviceCountBucket(d.count);
  if (d.resolution_checked) j["max_resolution_bucket"] = ResolutionClass(d.width, d.height);
  j["graphical_session_hint"] = d.graphical_checked && d.graphical;
  j["remote_display_hint"] = d.remote_checked && d.remote;
  const int64_t sources = (d.presence_checked ? 1 : 0) + (d.count_checked ? 1 : 0) +
                          (d.resolution_checked ? 1 : 0) + (d.graphical_checked ? 1 : 0) +
                          (d.remote_checked ? 1 : 0);
  j["source_count_bucket"] = SmallCountBucket(sources);
  SetFalse(j, {"display_details_included", "edid_included", "exact_resolution_included",
               "command_output_included", "source_contents_included"});
  if (!d.error.empty()) j["error"] = d.error;
  return j;
}

tools::ToolResult DisplaySnapshot(const Readers& r, std::string_view args, const std::string&) {
  return RunProbe("display_snapshot", args, [&] { return BuildDisplaySnapshot(ReadDisplay(r)); });
}

base::Json BuildAudioSnapshot(const AudioReading& a) {
  base::Json j = base::Json::object();
  j["supported"] = true;
  j["output_presence_checked"] = a.output_checked;
  j["input_presence_checked"] = a.input_checked;
  j["output_present_hint"] = a.output_checked && a.outputs > 0;
  j["input_present_hint"] = a.input_checked && a.inputs > 0;
  if (a.output_checked) j["output_endpoint_count_bucket"] = DeviceCountBucket(a.outputs);
  if (a.input_checked) j["input_endpoint_count_bucket"] = DeviceCountBucket(a.inputs);
  j["source_count_bucket"] =
      SmallCountBucket((a.output_checked ? 1 : 0) + (a.input_checked ? 1 : 0));
  SetFalse(j, {"endpoint_details_included", "hardware_identifiers_included", "exact_level_included",
               "session_details_included", "command_output_included", "source_contents_included"});
  if (!a.error.empty()) j["error"] = a.error;
  return j;
}

tools::ToolResult AudioSnapshot(const Readers& r, std::string_view args, const std::string&) {
  return RunProbe("audio_snapshot", args, [&] { return BuildAudioSnapshot(ReadAudio(r)); });
}

base::Json BuildInputSnapshot(const InputReading& in) {
  const bool checked[] = {in.keyboard_checked, in.pointer_checked, in.touch_checked,
                          in.touchpad_checked};
  const bool present[] = {in.keyboard, in.pointer, in.touch, in.touchpad};
  int64_t n_checked = 0;
  int64_t n_present = 0;
  for (size_t i = 0; i < 4; ++i) {
    n_checked += checked[i] ? 1 : 0;
    n_present += checked[i] && present[i] ? 1 : 0;
  }
  std::string_view confidence = "medium";
  if (n_checked == 0) {
    confidence = "none";
  } else if (!in.error.empty()) {
    confidence = "low";
  } else if (n_checked >= 4) {
    confidence = "high";
  }
  base::Json j = base::Json::object();
  j["supported"] = true;
  j["keyboard_presence_checked"] = in.keyboard_checked;
  j["pointer_presence_checked"] = in.pointer_checked;
  j["touch_presence_checked"] = in.touch_checked;
  j["touchpad_presence_checked"] = in.touchpad_checked;
  j["keyboard_present_hint"] = in.keyboard_checked && in.keyboard;
  j["pointer_present_hint"] = in.pointer_checked && in.pointer;
  j["touch_present_hint"] = in.touch_checked && in.touch;
  j["touchpad_present_hint"] = in.touchpad_checked && in.touchpad;
  j["category_count_bucket"] = CategoryCountBucket(n_present);
  j["source_count_bucket"] = SmallCountBucket(n_checked);
  j["confidence"] = confidence;
  SetFalse(j, {"input_details_included", "hardware_identifiers_included", "layout_details_included",
               "event_contents_included", "command_output_included", "source_contents_included"});
  if (!in.error.empty()) j["error"] = in.error;
  return j;
}

tools::ToolResult InputSnapshot(const Readers& r, std::string_view args, const std::string&) {
  return RunProbe("input_snapshot", args, [&] { return BuildInputSnapshot(ReadInput(r)); });
}

base::Json BuildBluetoothSnapshot(const BluetoothReading& b) {
  const int64_t sources = (b.adapter_checked ? 1 : 0) + (b.radio_checked ? 1 : 0) +
                          (b.pairing_checked ? 1 : 0) + (b.connectivity_checked ? 1 : 0);
  std::string_view confidence = "medium";
  if (sources == 0) {
    confidence = "none";
  } else if (!b.error.empty()) {
    confidence = "low";
  } else if (b.adapter_checked && b.adapter_count_known && b.radio_checked && b.radio_known) {
    confidence = "high";
  }
  base::Json j = base::Json::object();
  j["supported"] = true;
  j["adapter_presence_checked"] = b.adapter_checked;
  j["adapter_present_hint"] = b.adapter_checked && b.adapter_count_known && b.adapters > 0;
  j["radio_state_checked"] = b.radio_checked;
  j["radio_enabled_hint"] = b.radio_checked && b.radio_known && b.radio_enabled;
  j["pairing_state_checked"] = b.pairing_checked;
  j["paired_item_count_bucket"] = b.paired_known ? DeviceCountBucket(b.paired) : "unknown";
  j["connectivity_state_checked"] = b.connectivity_checked;
  j["connected_item_count_bucket"] = b.connected_known ? DeviceCountBucket(b.connected) : "unknown";
  j["source_count_bucket"] = SmallCountBucket(sources);
  j["unavailable_source_count_bucket"] = SmallCountBucket(b.unavailable);
  j["confidence"] = confidence;
  SetFalse(j, {"details_included", "hardware_identifiers_included", "paired_item_details_included",
               "scan_performed", "command_output_included", "source_contents_included"});
  if (!b.error.empty()) j["error"] = b.error;
  return j;
}

tools::ToolResult BluetoothSnapshot(const Readers& r, std::string_view args, const std::string&) {
  return RunProbe("bluetooth_snapshot", args,
                  [&] { return BuildBluetoothSnapshot(ReadBluetooth(r)); });
}

base::Json BuildCameraSnapshot(const CameraReading& c) {
  std::string_view confidence = "low";
  if (!c.presence_checked) {
    confidence = "none";
  } else if (c.error.empty() && c.count_known) {
    confidence = "medium";
  }
  base::Json j = base::Json::object();
  j["supported"] = true;
  j["presence_checked"] = c.presence_checked;
  j["present_hint"] = c.presence_checked && c.count_known && c.devices > 0;
  j["item_count_bucket"] = c.count_known ? DeviceCountBucket(c.devices) : "unknown";
  j["capture_capability_checked"] = false;
  j["usable_hint"] = false;
  j["source_count_bucket"] = c.presence_checked ? "1-4" : "0";
  j["unavailable_source_count_bucket"] = SmallCountBucket(c.unavailable);
  j["confidence"] = confidence;
  SetFalse(j, {"details_included", "hardware_identifiers_included", "permission_state_included",
               "permission_check_performed", "capture_attempted", "media_sample_included",
               "command_output_included", "source_contents_included"});
  if (!c.error.empty()) j["error"] = c.error;
  return j;
}

tools::ToolResult CameraSnapshot(const Readers& r, std::string_view args, const std::string&) {
  return RunProbe("camera_snapshot", args, [&] { return BuildCameraSnapshot(ReadCamera(r)); });
}

}  // namespace fenwyr::probes
