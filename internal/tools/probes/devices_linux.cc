// The device probes' readings on Linux, all from the kernel's own tables: PCI classes and DRM
// cards and connectors (/sys), ALSA's devices (/proc/asound), the input devices' event bits
// (/proc/bus/input/devices), Bluetooth controllers and radio switches, video capture nodes. Only
// attributes are read; no device node is opened.

#include <algorithm>
#include <cctype>

#include "internal/tools/probes/devices.h"
#include "internal/tools/probes/sysfs.h"
#include "internal/tools/probes/text.h"

namespace fenwyr::probes {
namespace {

bool Digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "card0", not its connectors ("card0-HDMI-A-1") nor render nodes.
bool IsCard(std::string_view name) { return name.starts_with("card") && Digits(name.substr(4)); }

// "card0-HDMI-A-1"
bool IsConnector(std::string_view name) {
  if (!name.starts_with("card")) return false;
  const size_t dash = name.find('-');
  return dash != std::string_view::npos && dash + 1 < name.size() &&
         Digits(name.substr(4, dash - 4));
}

// A mode line such as "1920x1080" or "1920x1080i".
bool ParseMode(std::string_view line, int64_t* w, int64_t* h) {
  line = base::TrimSpace(line);
  const size_t x = line.find('x');
  if (x == std::string_view::npos) return false;
  std::string_view hs = line.substr(x + 1);
  while (!hs.empty() && !std::isdigit(static_cast<unsigned char>(hs.back()))) hs.remove_suffix(1);
  uint64_t a = 0;
  uint64_t b = 0;
  if (!ParseU64(line.substr(0, x), &a) || !ParseU64(hs, &b) || a > 1000000 || b > 1000000) {
    return false;
  }
  *w = static_cast<int64_t>(a);
  *h = static_cast<int64_t>(b);
  return true;
}

// An input device's capability bits as the kernel prints them: words of a long each, the most
// significant first.
class Bits {
 public:
  Bits() = default;
  explicit Bits(std::string_view hex) {
    const auto words = Fields(hex);
    for (auto it = words.rbegin(); it != words.rend(); ++it) {
      uint64_t w = 0;
      words_.push_back(ParseU64(*it, &w, 16) ? w : 0);
    }
  }
  bool Has(unsigned bit) const {
    const size_t i = bit / 64;
    return i < words_.size() && ((words_[i] >> (bit % 64)) & 1) != 0;
  }

 private:
  std::vector<uint64_t> words_;
};

struct InputDevice {
  Bits prop;
  Bits ev;
  Bits key;
  Bits rel;
  Bits abs;
};

// Event types, codes and properties of linux/input-event-codes.h.
constexpr unsigned kEvKey = 1;
constexpr unsigned kEvRel = 2;
constexpr unsigned kEvAbs = 3;
constexpr unsigned kRelX = 0;
constexpr unsigned kRelY = 1;
constexpr unsigned kAbsX = 0;
constexpr unsigned kAbsY = 1;
constexpr unsigned kAbsMtPositionX = 0x35;
constexpr unsigned kAbsMtPositionY = 0x36;
constexpr unsigned kBtnLeft = 0x110;
constexpr unsigned kBtnToolPen = 0x140;
constexpr unsigned kBtnToolFinger = 0x145;
constexpr unsigned kBtnTouch = 0x14a;
constexpr unsigned kBtnStylus = 0x14b;
constexpr unsigned kPropDirect = 1;

void Classify(const InputDevice& d, InputReading& out) {
  const bool keys = d.ev.Has(kEvKey);
  // A keyboard has the first row of keys, escape to D; a power button or a media remote has not.
  bool keyboard = keys;
  for (unsigned k = 1; keyboard && k < 32; ++k) keyboard = d.key.Has(k);
  out.keyboard = out.keyboard || keyboard;

  const bool mouse_button = keys && d.key.Has(kBtnLeft);
  const bool relative = d.ev.Has(kEvRel) && d.rel.Has(kRelX) && d.rel.Has(kRelY);
  const bool absolute =
      d.ev.Has(kEvAbs) && ((d.abs.Has(kAbsX) && d.abs.Has(kAbsY)) ||
                           (d.abs.Has(kAbsMtPositionX) && d.abs.Has(kAbsMtPositionY)));
  const bool direct = d.prop.Has(kPropDirect);
  if (absolute) {
    const bool pen = keys && (d.key.Has(kBtnToolPen) || d.key.Has(kBtnStylus));
    const bool finger = keys && d.key.Has(kBtnToolFinger);
    if (!pen && finger && !direct) {
      out.touchpad = true;
      out.pointer = true;
    } else if (pen || mouse_button) {
      // A drawing tablet moves the pointer, as does the absolute pointer of a virtual machine.
      out.pointer = true;
    } else if ((keys && d.key.Has(kBtnTouch)) || direct) {
      out.touch = true;
    }
  } else if (relative && mouse_button) {
    out.pointer = true;
  }
}

}  // namespace

GpuReading ReadGpu(const Readers& r) {
  GpuReading g;
  const std::string pci = "/sys/bus/pci/devices";
  const auto devices = ListOrNone(r, pci);
  if (devices) {
    g.listed = true;
    for (const std::string& d : *devices) {
      uint64_t cls = 0;
      const auto text = Attribute(r, Under(pci, d, "/class"));
      if (text && text->starts_with("0x") && ParseU64(text->substr(2), &cls, 16) &&
          (cls >> 16) == 0x03) {
        ++g.adapters;
      }
    }
  }
  if (g.adapters > 0) return g;
  // Graphics built into a system on a chip is no PCI device; its DRM card counts.
  if (const auto drm = ListOrNone(r, "/sys/class/drm")) {
    g.listed = true;
    g.adapters = std::count_if(drm->begin(), drm->end(), [](const auto& e) { return IsCard(e); });
  }
  return g;
}

DisplayReading ReadDisplay(const Readers& r) {
  DisplayReading d;
  d.graphical_checked = true;
  d.graphical = !r.env("DISPLAY").empty() || !r.env("WAYLAND_DISPLAY").empty();
  d.remote_checked = true;
  d.remote = !r.env("SSH_CONNECTION").empty() || !r.env("SSH_CLIENT").empty();
  const std::string drm = "/sys/class/drm";
  const auto entries = ListOrNone(r, drm);
  if (!entries) {
    d.error = "display_status_partial";
    d.present = d.graphical;
    return d;
  }
  d.presence_checked = true;
  d.count_checked = true;
  int64_t best_w = 0;
  int64_t best_h = 0;
  for (const std::string& e : *entries) {
    if (!IsConnector(e) || Attribute(r, Under(drm, e, "/status")) != "connected") continue;
    ++d.count;
    const auto modes = r.read_file(Under(drm, e, "/modes"));
    if (!modes) continue;
    ForEachLine(*modes, [&](std::string_view line) {
      int64_t w = 0;
      int64_t h = 0;
      if (ParseMode(line, &w, &h) && w * h > best_w * best_h) {
        best_w = w;
        best_h = h;
      }
    });
  }
  if (best_w > 0 && best_h > 0) {
    d.resolution_checked = true;
    d.width = best_w;
    d.height = best_h;
  }
  d.present = d.count > 0 || d.graphical;
  return d;
}

AudioReading ReadAudio(const Readers& r) {
  AudioReading a;
  // No sound card was ever registered: the kernel has no table at all.
  const auto cards = r.exists("/proc/asound");
  const auto pcm_there = cards && *cards ? r.exists("/proc/asound/pcm") : cards;
  if (pcm_there && !*pcm_there) {
    a.output_checked = a.input_checked = true;
  } else if (pcm_there) {
    // "00-00: name : name : playback 1 : capture 1", one line per device.
    if (const auto pcm = r.read_file("/proc/asound/pcm")) {
      a.output_checked = a.input_checked = true;
      ForEachLine(*pcm, [&](std::string_view line) {
        bool first = true;
        while (!line.empty()) {
          const size_t colon = line.find(':');
          const std::string_view part = base::TrimSpace(line.substr(0, colon));
          line = colon == std::string_view::npos ? "" : line.substr(colon + 1);
          if (first) {
            first = false;
            continue;
          }
          if (part.starts_with("playback ")) ++a.outputs;
          if (part.starts_with("capture ")) ++a.inputs;
        }
      });
    }
  }
  if (!a.output_checked || !a.input_checked) a.error = "audio_status_partial";
  return a;
}

InputReading ClassifyInputDevices(std::string_view text) {
  InputReading out;
  out.keyboard_checked = out.pointer_checked = out.touch_checked = out.touchpad_checked = true;
  InputDevice dev;
  bool any = false;
  auto flush = [&] {
    if (any) Classify(dev, out);
    dev = InputDevice();
    any = false;
  };
  ForEachLine(text, [&](std::string_view line) {
    if (base::TrimSpace(line).empty()) {
      flush();
      return;
    }
    if (!line.starts_with("B: ")) return;
    line.remove_prefix(3);
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return;
    const std::string_view name = line.substr(0, eq);
    const Bits bits(line.substr(eq + 1));
    any = true;
    if (name == "PROP") dev.prop = bits;
    if (name == "EV") dev.ev = bits;
    if (name == "KEY") dev.key = bits;
    if (name == "REL") dev.rel = bits;
    if (name == "ABS") dev.abs = bits;
  });
  flush();
  return out;
}

InputReading ReadInput(const Readers& r) {
  const auto devices = r.read_file("/proc/bus/input/devices");
  if (!devices) return InputReading{.error = "input_status_partial"};
  return ClassifyInputDevices(*devices);
}

BluetoothReading ReadBluetooth(const Readers& r) {
  BluetoothReading b;
  const auto entries = ListOrNone(r, "/sys/class/bluetooth");
  if (!entries) {
    b.unavailable = 1;
    b.error = "bluetooth_status_unavailable";
    return b;
  }
  b.adapter_checked = b.adapter_count_known = true;
  // A controller's links to other devices are listed beside it as "hci0:<handle>".
  b.connectivity_checked = b.connected_known = true;
  for (const std::string& e : *entries) {
    if (!e.starts_with("hci")) continue;
    if (e.find(':') != std::string::npos) {
      ++b.connected;
    } else {
      ++b.adapters;
    }
  }
  const std::string rfkill = "/sys/class/rfkill";
  const auto switches = ListOrNone(r, rfkill);
  if (!switches) {
    ++b.unavailable;
    return b;
  }
  for (const std::string& s : *switches) {
    if (Attribute(r, Under(rfkill, s, "/type")) != "bluetooth") continue;
    b.radio_checked = b.radio_known = true;
    // 1: neither blocked by software nor by a switch.
    if (Attribute(r, Under(rfkill, s, "/state")) == "1") b.radio_enabled = true;
  }
  return b;
}

CameraReading ReadCamera(const Readers& r) {
  CameraReading c;
  const std::string v4l = "/sys/class/video4linux";
  const auto nodes = ListOrNone(r, v4l);
  if (!nodes) {
    c.unavailable = 1;
    c.error = "camera_status_unavailable";
    return c;
  }
  c.presence_checked = c.count_known = true;
  for (const std::string& n : *nodes) {
    if (!n.starts_with("video")) continue;
    // A camera has a node for its pictures and another for their metadata; the first is 0.
    const auto index = Attribute(r, Under(v4l, n, "/index"));
    if (!index || *index == "0") ++c.devices;
  }
  return c;
}

}  // namespace fenwyr::probes
