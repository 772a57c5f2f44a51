#pragma once

// The machine's graphics adapters, displays, audio endpoints, input devices, Bluetooth radios
// and cameras, as presence hints and count buckets. No device is opened and no name, model,
// identifier or exact figure leaves a probe.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/json.h"
#include "internal/tools/probes/readers.h"
#include "internal/tools/tool_result.h"

namespace fenwyr::probes {

tools::ToolResult GpuSnapshot(const Readers& readers, std::string_view args,
                              const std::string& root);
tools::ToolResult DisplaySnapshot(const Readers& readers, std::string_view args,
                                  const std::string& root);
tools::ToolResult AudioSnapshot(const Readers& readers, std::string_view args,
                                const std::string& root);
tools::ToolResult InputSnapshot(const Readers& readers, std::string_view args,
                                const std::string& root);
tools::ToolResult BluetoothSnapshot(const Readers& readers, std::string_view args,
                                    const std::string& root);
tools::ToolResult CameraSnapshot(const Readers& readers, std::string_view args,
                                 const std::string& root);

// --- Scales, readings and builders, reachable by tests. ---

// "0", "1", "2", "3-4", ">4".
std::string_view DeviceCountBucket(int64_t count);
// "0", "1", "2-3", "4+".
std::string_view CategoryCountBucket(int64_t count);
// "1-4", "5-8", "9-16", ">16" for one or more.
std::string_view AdapterCountBucket(int64_t count);
// The class of a screen size from its larger and smaller side; "unknown" below 1 pixel.
std::string_view ResolutionClass(int64_t width, int64_t height);

// What the graphics probe found: how many display adapters there are.
struct GpuReading {
  // The adapter list could be read.
  bool listed = false;
  int64_t adapters = 0;
};
// Display controllers on the PCI bus (class 0x03); on a machine without them, the DRM cards.
GpuReading ReadGpu(const Readers& readers);

// What the display probe found. Each `*_checked` says its source was read: the value beside it
// means something only then, here and in the readings below.
struct DisplayReading {
  bool supported = true;
  bool presence_checked = false;
  bool present = false;
  bool count_checked = false;
  int64_t count = 0;
  bool resolution_checked = false;
  int64_t width = 0;
  int64_t height = 0;
  bool graphical_checked = false;
  bool graphical = false;
  bool remote_checked = false;
  bool remote = false;
  std::string error;
};
// The DRM connectors that report a monitor, their largest mode, and the session's display
// variables.
DisplayReading ReadDisplay(const Readers& readers);
base::Json BuildDisplaySnapshot(const DisplayReading& reading);

// What the audio probe found: the playback and capture devices.
struct AudioReading {
  bool output_checked = false;
  int64_t outputs = 0;
  bool input_checked = false;
  int64_t inputs = 0;
  std::string error;
};
// The sound cards' playback and capture devices (/proc/asound).
AudioReading ReadAudio(const Readers& readers);
base::Json BuildAudioSnapshot(const AudioReading& reading);

// What the input probe found: which kinds of input device are attached.
struct InputReading {
  bool keyboard_checked = false;
  bool keyboard = false;
  bool pointer_checked = false;
  bool pointer = false;
  bool touch_checked = false;
  bool touch = false;
  bool touchpad_checked = false;
  bool touchpad = false;
  std::string error;
};
// The kernel's input devices (/proc/bus/input/devices) classed by the events they can send.
InputReading ReadInput(const Readers& readers);
InputReading ClassifyInputDevices(std::string_view devices);
base::Json BuildInputSnapshot(const InputReading& reading);

// What the Bluetooth probe found: adapters, whether a radio is on, paired and connected
// devices. `*_known`: that count could be read; `unavailable` counts the sources that could not.
struct BluetoothReading {
  bool adapter_checked = false;
  bool adapter_count_known = false;
  int64_t adapters = 0;
  bool radio_checked = false;
  bool radio_known = false;
  bool radio_enabled = false;
  bool pairing_checked = false;
  bool paired_known = false;
  int64_t paired = 0;
  bool connectivity_checked = false;
  bool connected_known = false;
  int64_t connected = 0;
  int64_t unavailable = 0;
  std::string error;
};
// The kernel's Bluetooth controllers and their links (/sys/class/bluetooth) and their radio
// switches (/sys/class/rfkill).
BluetoothReading ReadBluetooth(const Readers& readers);
base::Json BuildBluetoothSnapshot(const BluetoothReading& reading);

// What the camera probe found: the video capture devices.
struct CameraReading {
  bool presence_checked = false;
  bool count_known = false;
  int64_t devices = 0;
  int64_t unavailable = 0;
  std::string error;
};
// Video capture devices (/sys/class/video4linux), one per device however many nodes it has.
CameraReading ReadCamera(const Readers& readers);
base::Json BuildCameraSnapshot(const CameraReading& reading);

}  // namespace fenwyr::probes
