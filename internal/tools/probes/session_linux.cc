// The session, permission, limit and container readings on Linux: the session's variables and
// the login manager, the process's status in /proc (capabilities, no-new-privileges, system call
// filter), its descriptors and resource limits, and the traces a container engine or a
// hypervisor leaves.

#include <algorithm>

#include "internal/base/strings.h"
#include "internal/tools/probes/session.h"
#include "internal/tools/probes/sysfs.h"
#include "internal/tools/probes/text.h"

namespace fenwyr::probes {
namespace {

// A "Key:\tvalue" line of /proc/self/status.
std::optional<std::string_view> StatusField(std::string_view status, std::string_view key) {
  std::optional<std::string_view> out;
  ForEachLine(status, [&](std::string_view line) {
    if (out || !line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') {
      return;
    }
    out = base::TrimSpace(line.substr(key.size() + 1));
  });
  return out;
}

constexpr unsigned kCapSysAdmin = 21;

bool AnyOf(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

}  // namespace

SessionReading ReadSession(const Readers& r) {
  SessionReading s;
  s.environment_checked = true;
  const std::string type = base::ToLowerASCII(r.env("XDG_SESSION_TYPE"));
  s.wayland = type == "wayland" || !r.env("WAYLAND_DISPLAY").empty();
  // A Wayland session also offers X clients a display of its own.
  s.x11 = type == "x11" || (!r.env("DISPLAY").empty() && !s.wayland);
  s.ssh =
      !r.env("SSH_CONNECTION").empty() || !r.env("SSH_CLIENT").empty() || !r.env("SSH_TTY").empty();
  s.stdin_checked = true;
  s.tty = r.stdin_is_terminal();
  const LoginSession login = r.login_session();
  if (login.status == BusStatus::kOk) {
    s.os_session_api_checked = true;
    if (login.found) {
      s.wayland = s.wayland || login.type == "wayland";
      s.x11 = s.x11 || login.type == "x11";
      s.gui = login.type == "mir";
      s.remote = login.remote;
      s.local_console = !login.remote;
    }
  }
  return s;
}

PermissionReading ReadPermission(const Readers& r) {
  PermissionReading p{.elevation_checked = true, .basic_checked = true, .can_query = true};
  const int64_t euid = r.effective_uid();
  p.elevated = euid == 0;
  const auto status = r.read_file("/proc/self/status");
  if (!status) {
    p.error = "permission_status_partial";
    return p;
  }
  uint64_t caps = 0;
  const auto cap_text = StatusField(*status, "CapEff");
  const bool caps_read = cap_text && ParseU64(*cap_text, &caps, 16);
  p.elevated = p.elevated || (caps_read && ((caps >> kCapSysAdmin) & 1) != 0);
  const auto nnp = StatusField(*status, "NoNewPrivs");
  if (nnp && caps_read) {
    p.restricted_checked = true;
    p.restricted = *nnp != "0";
    // Root in a container keeps the name but not every capability.
    uint64_t last = 0;
    const auto last_text = Attribute(r, "/proc/sys/kernel/cap_last_cap");
    if (euid == 0 && last_text && ParseU64(*last_text, &last) && last < 64) {
      const uint64_t full = last == 63 ? ~uint64_t{0} : (uint64_t{1} << (last + 1)) - 1;
      p.restricted = p.restricted || (caps & full) != full;
    }
  }
  if (const auto seccomp = StatusField(*status, "Seccomp")) {
    p.sandbox_checked = true;
    p.sandboxed = *seccomp != "0";
  }
  if (!p.restricted_checked) p.error = "permission_status_partial";
  return p;
}

ResourceLimitsReading ReadResourceLimits(const Readers& r) {
  ResourceLimitsReading out;
  if (const auto n = r.open_fd_count()) {
    out.count_supported = true;
    out.count = *n;
  } else {
    out.error = "open_resource_count_unavailable";
  }
  if (const auto l = r.resource_limit(LimitKind::kOpenFiles)) {
    out.open_files_supported = true;
    out.open_files = *l;
  }
  if (const auto l = r.resource_limit(LimitKind::kProcesses)) {
    out.processes_supported = true;
    out.processes = *l;
  }
  out.limits_checked = out.open_files_supported || out.processes_supported;
  return out;
}

ContainerReading ReadContainer(const Readers& r) {
  ContainerReading c{.container_checked = true};
  // The first that is set decides, even set to nothing.
  for (const char* v :
       {"CONTAINER", "container", "CONTAINER_SANDBOX_MOUNT_POINT", "KUBERNETES_SERVICE_HOST"}) {
    if (r.env_defined(v)) {
      c.containerized = true;
      break;
    }
  }
  if (!c.containerized) {
    c.wsl_like = r.env_defined("WSL_INTEROP") || r.env_defined("WSL_DISTRO_NAME");
  }
  // Docker's and Podman's marker files, and the init process placed in an engine's group.
  for (const char* marker : {"/.dockerenv", "/run/.containerenv"}) {
    const auto there = r.exists(marker);
    c.containerized = c.containerized || (there && *there);
  }
  if (const auto cgroup = r.read_file("/proc/1/cgroup")) {
    c.containerized = c.containerized || AnyOf(*cgroup, {"/docker", "/kubepods", "/lxc", "libpod",
                                                         "/containerd", "/buildkit"});
  }
  // A kernel built for a Windows host says so in its release.
  if (const auto release = r.kernel_release()) {
    c.wsl_like = c.wsl_like || base::ToLowerASCII(*release).find("microsoft") != std::string::npos;
  }

  if (const auto cpuinfo = r.read_file("/proc/cpuinfo")) {
    c.virtualization_checked = true;
    ForEachLine(*cpuinfo, [&](std::string_view line) {
      if (c.virtualized || !line.starts_with("flags")) return;
      const auto f = Fields(line);
      c.virtualized = std::find(f.begin(), f.end(), "hypervisor") != f.end();
    });
  }
  // Virtual firmware names its maker; the name is compared here and goes nowhere.
  for (const char* attr : {"sys_vendor", "product_name", "board_vendor"}) {
    const auto v = Attribute(r, std::string("/sys/class/dmi/id/") + attr);
    if (!v) continue;
    c.virtualization_checked = true;
    const std::string lower = base::ToLowerASCII(*v);
    c.virtualized = c.virtualized ||
                    AnyOf(lower, {"qemu", "kvm", "vmware", "virtualbox", "innotek", "xen", "bochs",
                                  "parallels", "bhyve", "openstack", "amazon ec2", "google compute",
                                  "virtual machine", "cloud hypervisor", "firecracker"});
  }
  return c;
}

}  // namespace fenwyr::probes
