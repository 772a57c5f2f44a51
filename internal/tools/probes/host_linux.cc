// The host probes' readings on Linux: uname's release for the kernel's family, os-release for the
// distribution's, /proc/self/cmdline for the argument count.

#include <algorithm>
#include <charconv>
#include <vector>

#include "internal/base/strings.h"
#include "internal/tools/probes/host.h"

namespace fenwyr::probes {
namespace {

// A value of os-release: unquoted, or in single or double quotes with backslash escapes.
std::string OSReleaseValue(std::string_view v) {
  v = base::TrimSpace(v);
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) ++i;
    out += v[i];
  }
  return base::ToLowerASCII(out);
}

std::string_view FamilyOf(std::string_view id) {
  struct Family {
    std::string_view word;
    std::initializer_list<std::string_view> ids;
  };
  static const Family kFamilies[] = {
      {"debian_family",
       {"debian", "ubuntu", "linuxmint", "raspbian", "kali", "pop", "elementary", "deepin", "uos",
        "kylin"}},
      {"fedora_family", {"fedora", "rhel", "centos", "rocky", "almalinux", "ol", "amzn"}},
      {"suse_family", {"suse", "opensuse", "sles", "opensuse-leap", "opensuse-tumbleweed"}},
      {"arch_family", {"arch", "manjaro", "endeavouros"}},
      {"alpine_family", {"alpine"}},
      {"gentoo_family", {"gentoo"}},
      {"nixos_family", {"nixos"}},
  };
  for (const Family& f : kFamilies) {
    if (std::find(f.ids.begin(), f.ids.end(), id) != f.ids.end()) return f.word;
  }
  return "";
}

}  // namespace

std::string KernelVersionFamily(std::string_view release) {
  release = base::TrimSpace(release);
  uint64_t major = 0;
  const auto r = std::from_chars(release.data(), release.data() + release.size(), major);
  if (r.ec != std::errc() || major == 0) return "";
  if (major < 3) return "linux_kernel_legacy_family";
  if (major > 20) return "linux_kernel_after_20_family";
  return "linux_kernel_" + std::to_string(major) + "_family";
}

std::string DistroFamily(std::string_view os_release) {
  std::string id;
  std::vector<std::string> like;
  bool any = false;
  for (const std::string& line : base::Split(os_release, '\n')) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string_view key = base::TrimSpace(std::string_view(line).substr(0, eq));
    if (key == "ID") {
      id = OSReleaseValue(std::string_view(line).substr(eq + 1));
      any = true;
    } else if (key == "ID_LIKE") {
      for (std::string& w :
           base::Split(OSReleaseValue(std::string_view(line).substr(eq + 1)), ' ')) {
        if (!w.empty()) like.push_back(std::move(w));
      }
      any = true;
    }
  }
  if (!any) return "";
  if (std::string_view f = FamilyOf(id); !f.empty()) return std::string(f);
  for (const std::string& w : like) {
    if (std::string_view f = FamilyOf(w); !f.empty()) return std::string(f);
  }
  return "other_linux";
}

OSReading ReadSystemOS(const Readers& r) {
  OSReading out;
  if (auto release = r.kernel_release()) out.version_family = KernelVersionFamily(*release);
  out.version_supported = !out.version_family.empty();
  if (!out.version_supported) out.error = "os_version_unavailable";
  // The file's documented places, in their order.
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    if (auto text = r.read_file(path)) {
      out.distro_family = DistroFamily(*text);
      break;
    }
  }
  return out;
}

int64_t ArgumentCount(const Readers& r) {
  auto cmdline = r.read_file("/proc/self/cmdline");
  if (!cmdline || cmdline->empty()) return 0;
  // Each argument ends with a NUL; a program that rewrote its arguments may leave the last open.
  auto n = static_cast<int64_t>(std::count(cmdline->begin(), cmdline->end(), '\0'));
  if (cmdline->back() != '\0') ++n;
  return n;
}

}  // namespace fenwyr::probes
