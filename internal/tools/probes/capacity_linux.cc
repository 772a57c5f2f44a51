// The capacity probes' readings on Linux: /proc/stat, /proc/uptime and the load averages for the
// processor; /proc/meminfo, the allocator and /proc/self/status for memory; statvfs, statfs and
// /proc/self/mountinfo for the volumes; /proc/diskstats over the physical disks of /sys/block.

#include <sys/sysmacros.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_map>

#include "internal/base/strings.h"
#include "internal/tools/probes/capacity.h"
#include "internal/tools/probes/text.h"

namespace fenwyr::probes {
namespace {

// Statfs magic numbers (linux/magic.h and the file systems' own headers).
constexpr int64_t kExtMagic = 0xEF53;
constexpr int64_t kBtrfsMagic = 0x9123683E;
constexpr int64_t kXfsMagic = 0x58465342;
constexpr int64_t kTmpfsMagic = 0x01021994;
constexpr int64_t kOverlayMagic = 0x794C7630;
constexpr int64_t kFatMagic = 0x4d44;
constexpr int64_t kExfatMagic = 0x2011BAB0;
constexpr int64_t kNtfsMagic = 0x5346544e;
constexpr int64_t kHfsMagic = 0x4244;
constexpr int64_t kHfsPlusMagic = 0x482b;
constexpr int64_t kNfsMagic = 0x6969;
constexpr int64_t kSmbMagic = 0x517B;
constexpr int64_t kCifsMagic = 0xFF534D42;
constexpr int64_t kSmb2Magic = 0xFE534D42;
constexpr int64_t kF2fsMagic = 0xF2F52010;
constexpr int64_t kZfsMagic = 0x2fc12fc1;

// Mount points are written with \ooo escapes for blanks, tabs, new lines and backslashes.
std::string UnescapeMount(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      const std::string_view oct = s.substr(i + 1, 3);
      if (std::all_of(oct.begin(), oct.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out += static_cast<char>((oct[0] - '0') * 64 + (oct[1] - '0') * 8 + (oct[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

bool PathUnder(std::string_view path, std::string_view mount_point) {
  if (mount_point == "/") return !path.empty() && path[0] == '/';
  return path == mount_point ||
         (path.size() > mount_point.size() && path.substr(0, mount_point.size()) == mount_point &&
          path[mount_point.size()] == '/');
}

std::vector<MountEntry> ReadMounts(const Readers& r) {
  auto text = r.read_file("/proc/self/mountinfo");
  if (!text) return {};
  return ParseMountInfo(*text);
}

bool Contains(std::initializer_list<std::string_view> set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

}  // namespace

std::optional<CpuTimes> ParseProcStat(std::string_view text) {
  std::optional<CpuTimes> out;
  ForEachLine(text, [&](std::string_view line) {
    if (out) return;
    const auto f = Fields(line);
    if (f.size() < 5 || f[0] != "cpu") return;
    // user nice system idle iowait irq softirq steal; older kernels stop earlier.
    uint64_t v[8] = {};
    for (size_t i = 0; i < 8 && i + 1 < f.size(); ++i) {
      if (!ParseU64(f[i + 1], &v[i])) return;
    }
    CpuTimes t;
    t.idle = v[3] + v[4];
    for (uint64_t x : v) t.total += x;
    out = t;
  });
  return out;
}

CpuReading ReadSystemCPU(const Readers& r, std::chrono::milliseconds interval) {
  auto failed = [] { return CpuReading{.error = "cpu_stat_failed"}; };
  auto sample = [&]() -> std::optional<CpuTimes> {
    auto text = r.read_file("/proc/stat");
    if (!text) return std::nullopt;
    return ParseProcStat(*text);
  };
  const std::optional<CpuTimes> first = sample();
  if (!first) return failed();
  r.sleep(interval);
  const std::optional<CpuTimes> second = sample();
  if (!second) return failed();

  CpuReading out;
  out.usage_percent = CpuUsagePercent(*first, *second);
  out.supported = out.usage_percent.has_value();
  out.load = r.load_averages();
  if (auto up = r.read_file("/proc/uptime")) {
    const auto f = Fields(*up);
    double seconds = 0;
    if (!f.empty()) {
      const auto res = std::from_chars(f[0].data(), f[0].data() + f[0].size(), seconds);
      if (res.ec == std::errc() && std::isfinite(seconds) && seconds >= 0 && seconds < 1e15) {
        out.uptime_seconds = static_cast<uint64_t>(seconds);
      }
    }
  }
  return out;
}

std::optional<uint64_t> ProcField(std::string_view text, std::string_view key) {
  std::optional<uint64_t> out;
  ForEachLine(text, [&](std::string_view line) {
    if (out || line.size() <= key.size() || line.substr(0, key.size()) != key ||
        line[key.size()] != ':') {
      return;
    }
    const auto f = Fields(line.substr(key.size() + 1));
    uint64_t v = 0;
    if (f.empty() || !ParseU64(f[0], &v)) return;
    if (f.size() > 1 && f[1] == "kB") {
      if (v > UINT64_MAX / 1024) return;
      v *= 1024;
    }
    out = v;
  });
  return out;
}

SystemMemoryReading ReadSystemMemory(const Readers& r) {
  auto failed = [] { return SystemMemoryReading{.error = "memory_status_failed"}; };
  auto text = r.read_file("/proc/meminfo");
  if (!text) return failed();
  const auto total = ProcField(*text, "MemTotal");
  const auto available = ProcField(*text, "MemAvailable");
  if (!total || !available) return failed();
  SystemMemoryReading out{.supported = true,
                          .total_bytes = *total,
                          .available_bytes = *available,
                          .swap_total_bytes = ProcField(*text, "SwapTotal").value_or(0),
                          .swap_free_bytes = ProcField(*text, "SwapFree").value_or(0)};
  if (*total > 0) {
    const uint64_t used = *total - std::min(*available, *total);
    out.used_percent = static_cast<int64_t>(static_cast<unsigned __int128>(used) * 100 / *total);
  }
  return out;
}

RuntimeReading ReadRuntime(const Readers& r) {
  const AllocatorFigures a = r.allocator();
  RuntimeReading out{.heap_alloc_bytes = a.in_use_bytes,
                     .heap_sys_bytes = a.obtained_bytes,
                     .cpus = r.cpu_count()};
  if (auto status = r.read_file("/proc/self/status")) {
    // The main thread's stack; the other threads' stacks are mappings like any other.
    out.stack_bytes = ProcField(*status, "VmStk").value_or(0);
    out.sys_bytes = ProcField(*status, "VmRSS").value_or(0);
    out.threads = static_cast<int64_t>(ProcField(*status, "Threads").value_or(0));
  }
  return out;
}

int64_t LiveThreads(const Readers& r) {
  auto status = r.read_file("/proc/self/status");
  if (!status) return 0;
  return static_cast<int64_t>(ProcField(*status, "Threads").value_or(0));
}

std::vector<MountEntry> ParseMountInfo(std::string_view text) {
  std::vector<MountEntry> out;
  ForEachLine(text, [&](std::string_view line) {
    // id parent major:minor root mount-point options [optional...] - type source super-options
    const auto f = Fields(line);
    if (f.size() < 7) return;
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (dash + 1 >= f.size()) return;
    const std::string_view dev = f[2];
    const size_t colon = dev.find(':');
    uint64_t major = 0;
    uint64_t minor = 0;
    if (colon == std::string_view::npos || !ParseU64(dev.substr(0, colon), &major) ||
        !ParseU64(dev.substr(colon + 1), &minor)) {
      return;
    }
    MountEntry m;
    m.major = static_cast<uint32_t>(major);
    m.minor = static_cast<uint32_t>(minor);
    m.mount_point = UnescapeMount(f[4]);
    m.type = std::string(f[dash + 1]);
    if (dash + 2 < f.size()) m.source = UnescapeMount(f[dash + 2]);
    out.push_back(std::move(m));
  });
  return out;
}

const MountEntry* FindMount(const std::vector<MountEntry>& mounts, std::string_view abs_path,
                            uint64_t device) {
  const MountEntry* on_device = nullptr;
  const MountEntry* any_device = nullptr;
  const MountEntry* longest = nullptr;
  for (const MountEntry& m : mounts) {
    const bool same = m.major == major(device) && m.minor == minor(device);
    const bool under = PathUnder(abs_path, m.mount_point);
    if (same && under &&
        (on_device == nullptr || m.mount_point.size() >= on_device->mount_point.size())) {
      on_device = &m;
    }
    if (same && any_device == nullptr) any_device = &m;
    if (under && (longest == nullptr || m.mount_point.size() >= longest->mount_point.size())) {
      longest = &m;
    }
  }
  if (on_device != nullptr) return on_device;
  if (any_device != nullptr) return any_device;
  return longest;
}

bool IsNetworkFilesystem(std::string_view type, int64_t magic) {
  if (magic == kNfsMagic || magic == kSmbMagic || magic == kCifsMagic || magic == kSmb2Magic) {
    return true;
  }
  if (Contains({"nfs", "nfs4", "cifs", "smb3", "smbfs", "ceph", "glusterfs", "9p", "afs", "lustre",
                "davfs", "ncpfs", "coda", "fuse.sshfs", "fuse.glusterfs", "fuse.rclone",
                "fuse.s3fs", "fuse.gcsfuse", "fuse.ceph-fuse"},
               type)) {
    return true;
  }
  return false;
}

std::string_view VolumeClass(const MountEntry& m) {
  if (IsNetworkFilesystem(m.type, 0)) return "network_share";
  if (m.source.starts_with("/dev/") ||
      Contains({"ext2", "ext3", "ext4", "xfs", "btrfs", "zfs", "f2fs", "vfat", "msdos", "exfat",
                "ntfs", "ntfs3", "fuseblk", "jfs", "reiserfs", "bcachefs", "hfsplus", "udf"},
               m.type)) {
    return "local_volume";
  }
  return "mounted_volume";
}

std::string TempDir(const Readers& r) {
  std::string dir = r.env("TMPDIR");
  if (dir.empty()) return "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

namespace {

// The first steps of both location probes: provided, made absolute, examined.
struct Examined {
  bool provided = false;
  bool exists = false;
  bool is_dir = false;
  std::string path;
  FileStatus status;
  std::string error;
  // Examined without a failure.
  bool ok() const { return exists && error.empty(); }
};

Examined Examine(const Readers& r, const std::string& path) {
  Examined e;
  if (path.empty()) return e;
  e.provided = true;
  const auto abs = AbsolutePath(r, path);
  if (!abs) {
    e.error = "resolve_failed";
    return e;
  }
  e.path = *abs;
  const auto st = r.stat(e.path);
  if (!st) {
    e.error = "stat_failed";
    return e;
  }
  e.exists = true;
  e.is_dir = st->is_dir;
  e.status = *st;
  return e;
}

}  // namespace

StorageLocation ReadStorageLocation(const Readers& r, const std::string& path) {
  const Examined e = Examine(r, path);
  StorageLocation loc{
      .provided = e.provided, .exists = e.exists, .is_dir = e.is_dir, .error = e.error};
  if (!e.ok()) return loc;
  auto space = r.statvfs(e.path);
  if (!space) {
    loc.error = "capacity_failed";
    return loc;
  }
  loc.space = *space;
  const auto mounts = ReadMounts(r);
  if (const MountEntry* m = FindMount(mounts, e.path, e.status.device)) {
    loc.volume = VolumeClass(*m);
  }
  return loc;
}

std::string_view FilesystemMagicName(int64_t magic) {
  switch (magic) {
    case kExtMagic:
      return "ext4";
    case kBtrfsMagic:
      return "btrfs";
    case kXfsMagic:
      return "xfs";
    case kTmpfsMagic:
      return "tmpfs";
    case kOverlayMagic:
      return "overlay";
    case kFatMagic:
      return "vfat";
    case kExfatMagic:
      return "exfat";
    case kNtfsMagic:
      return "ntfs";
    case kHfsMagic:
      return "hfs";
    case kHfsPlusMagic:
      return "hfsplus";
    case kNfsMagic:
      return "nfs";
    case kSmbMagic:
      return "smbfs";
    case kCifsMagic:
    case kSmb2Magic:
      return "cifs";
    case kF2fsMagic:
      return "f2fs";
    case kZfsMagic:
      return "zfs";
    default:
      return "";
  }
}

FilesystemLocation ReadFilesystemLocation(const Readers& r, const std::string& path) {
  const Examined e = Examine(r, path);
  FilesystemLocation loc{
      .provided = e.provided, .exists = e.exists, .is_dir = e.is_dir, .error = e.error};
  if (!e.ok()) return loc;
  if (!e.is_dir) {
    loc.error = "not_directory";
    return loc;
  }
  const auto fs = r.statfs(e.path);
  if (!fs) {
    loc.error = "filesystem_status_failed";
    return loc;
  }
  loc.supported = true;
  const auto mounts = ReadMounts(r);
  const MountEntry* m = FindMount(mounts, e.path, e.status.device);
  const std::string_view mount_type = m != nullptr ? std::string_view(m->type) : "";
  loc.kind = IsNetworkFilesystem(mount_type, fs->type) ? "network_share" : "local_disk";
  std::string_view name = FilesystemMagicName(fs->type);
  if (name.empty()) name = mount_type;
  loc.type = NormalizeFilesystemType(name);
  // Case rules that the file system's kind settles; the others (shares, whose server decides,
  // and file systems with a mount option for it) are left unsaid.
  if (fs->case_folded) {
    loc.case_sensitive = "insensitive";
    loc.case_preserving = "yes";
  } else if (Contains({"ext4", "btrfs", "xfs", "tmpfs", "overlay", "f2fs", "zfs"}, name)) {
    loc.case_sensitive = "sensitive";
    loc.case_preserving = "yes";
  } else if (name == "exfat" || name == "vfat") {
    loc.case_sensitive = "insensitive";
    // A "msdos" mount keeps short upper-case names; "vfat" keeps the case as written.
    if (mount_type == "vfat" || name == "exfat") loc.case_preserving = "yes";
    if (mount_type == "msdos") loc.case_preserving = "no";
  }
  loc.read_only = fs->read_only;
  loc.no_exec = fs->no_exec;
  loc.max_name_length = fs->max_name_length;
  loc.identity = e.status.device;
  return loc;
}

std::optional<DiskSample> ParseDiskStats(std::string_view text,
                                         const std::vector<std::string>& disks) {
  std::unordered_map<std::string_view, size_t> index;
  for (size_t i = 0; i < disks.size(); ++i) index.emplace(disks[i], i);
  DiskSample s;
  s.busy_ms.assign(disks.size(), 0);
  bool any = false;
  ForEachLine(text, [&](std::string_view line) {
    // major minor name reads merged sectors ms writes merged sectors ms in-flight io-ms ...
    const auto f = Fields(line);
    if (f.size() < 14) return;
    uint64_t v[11] = {};
    for (size_t i = 0; i < 11; ++i) {
      if (!ParseU64(f[i + 3], &v[i])) return;
    }
    any = true;
    auto it = index.find(f[2]);
    if (it == index.end()) return;
    // Sectors of /proc/diskstats are 512 bytes whatever the device's own sector size.
    s.read_ops += v[0];
    s.read_bytes += v[2] * 512;
    s.write_ops += v[4];
    s.write_bytes += v[6] * 512;
    s.busy_ms[it->second] = v[9];
  });
  if (!any) return std::nullopt;
  return s;
}

base::Result<std::vector<std::string>> PhysicalDisks(const Readers& r) {
  auto names = r.list_dir("/sys/block");
  if (!names) return base::Fail(names.error());
  std::vector<std::string> disks;
  for (const std::string& name : *names) {
    // Loop, memory and mapped devices have no hardware behind them.
    if (!r.stat("/sys/block/" + name + "/device")) continue;
    std::string stat_name = name;
    std::replace(stat_name.begin(), stat_name.end(), '!', '/');
    disks.push_back(std::move(stat_name));
  }
  return disks;
}

DiskIOReading ReadSystemDiskIO(const Readers& r, std::chrono::milliseconds interval) {
  auto failed = [] { return DiskIOReading{.error = "disk_io_sample_failed"}; };
  const auto disks = PhysicalDisks(r);
  if (!disks) return failed();
  auto sample = [&]() -> std::optional<DiskSample> {
    auto text = r.read_file("/proc/diskstats");
    if (!text) return std::nullopt;
    auto s = ParseDiskStats(*text, *disks);
    if (s) s->at = r.now();
    return s;
  };
  const auto first = sample();
  if (!first) return failed();
  r.sleep(interval);
  const auto second = sample();
  if (!second) return failed();
  return BuildDiskIO("system_block_device_aggregate", static_cast<int64_t>(disks->size()), *first,
                     *second);
}

}  // namespace fenwyr::probes
