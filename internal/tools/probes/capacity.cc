#include "internal/tools/probes/capacity.h"

#include <algorithm>
#include <filesystem>

#include "internal/base/strings.h"
#include "internal/tools/probes/frame.h"

namespace fenwyr::probes {
namespace {

// a × 100 ÷ b in whole numbers, without overflow.
uint64_t PercentOf(uint64_t a, uint64_t b) {
  return static_cast<uint64_t>(static_cast<unsigned __int128>(a) * 100 / b);
}

// Total above 0, available below total, and available at most a tenth of it or under 1 GiB.
bool LowHint(uint64_t total, uint64_t available) {
  return total > 0 && available < total && (PercentOf(available, total) <= 10 || available < kGiB);
}

double RoundToTenth(double value) { return static_cast<double>(RoundHalfAway(value * 10)) / 10; }

}  // namespace

std::optional<double> CpuUsagePercent(const CpuTimes& first, const CpuTimes& second) {
  if (second.total <= first.total || second.idle < first.idle) return std::nullopt;
  const uint64_t total = second.total - first.total;
  const uint64_t idle = second.idle - first.idle;
  if (idle > total) return std::nullopt;
  const double usage = static_cast<double>(total - idle) / static_cast<double>(total) * 100;
  return std::clamp(RoundToTenth(usage), 0.0, 100.0);
}

tools::ToolResult CpuSnapshot(const Readers& r, std::string_view args, const std::string& root) {
  return RunProbe("cpu_snapshot", args, [&] {
    const CpuReading reading = ReadSystemCPU(r, kSampleInterval);
    const int64_t cpus = r.cpu_count();
    base::Json j = base::Json::object();
    j["supported"] = reading.supported;
    j["cpu_logical_count_bucket"] = SmallCountBucket(cpus);
    j["sample_duration_ms"] = kSampleInterval.count();
    if (reading.usage_percent) {
      j["usage_percent_bucket"] = PercentBucket(RoundHalfAway(*reading.usage_percent));
    }
    j["load_average_supported"] = reading.load.has_value();
    j["load_pressure_hint"] = reading.load.has_value() && cpus > 0 &&
                              (reading.load->one >= static_cast<double>(cpus) ||
                               reading.load->five >= static_cast<double>(cpus));
    if (reading.uptime_seconds) j["uptime_bucket"] = UptimeBucket(*reading.uptime_seconds);
    base::Json runtime = base::Json::object();
    runtime["goroutine_count_bucket"] = TaskCountBucket(LiveThreads(r));
    runtime["gomaxprocs_bucket"] = SmallCountBucket(cpus);
    j["runtime"] = std::move(runtime);
    if (!reading.error.empty()) j["error"] = reading.error;
    return j;
  });
}

tools::ToolResult MemorySnapshot(const Readers& r, std::string_view args, const std::string& root) {
  return RunProbe("memory_snapshot", args, [&] {
    const SystemMemoryReading m = ReadSystemMemory(r);
    base::Json system = base::Json::object();
    system["supported"] = m.supported;
    if (m.supported) {
      system["total_physical_gib_bucket"] = GiBBucket(m.total_bytes);
      system["available_physical_gib_bucket"] = GiBBucket(m.available_bytes);
      system["used_physical_percent_bucket"] = PercentBucket(m.used_percent);
    }
    system["memory_pressure_hint"] = m.supported && LowHint(m.total_bytes, m.available_bytes);
    if (m.supported) {
      system["total_swap_gib_bucket"] = GiBBucket(m.swap_total_bytes);
      system["available_swap_gib_bucket"] = GiBBucket(m.swap_free_bytes);
    }
    if (!m.error.empty()) system["error"] = m.error;

    const RuntimeReading rt = ReadRuntime(r);
    base::Json runtime = base::Json::object();
    runtime["heap_alloc_mib_bucket"] = MiBBucket(rt.heap_alloc_bytes);
    runtime["heap_sys_mib_bucket"] = MiBBucket(rt.heap_sys_bytes);
    runtime["stack_inuse_mib_bucket"] = MiBBucket(rt.stack_bytes);
    runtime["sys_mib_bucket"] = MiBBucket(rt.sys_bytes);
    runtime["mallocs_bucket"] = EventCountBucket(rt.mallocs);
    runtime["frees_bucket"] = EventCountBucket(rt.frees);
    runtime["num_gc_bucket"] = EventCountBucket(rt.gc_cycles);
    runtime["goroutine_count_bucket"] = TaskCountBucket(rt.threads);
    runtime["gomaxprocs_bucket"] = SmallCountBucket(rt.cpus);
    runtime["cpu_logical_count_bucket"] = SmallCountBucket(rt.cpus);
    runtime["runtime_memory_pressure_hint"] =
        rt.heap_alloc_bytes >= 512 * kMiB || rt.sys_bytes >= kGiB;

    base::Json j = base::Json::object();
    j["system"] = std::move(system);
    j["runtime"] = std::move(runtime);
    return j;
  });
}

std::optional<std::string> AbsolutePath(const Readers& r, const std::string& path) {
  std::filesystem::path p(path);
  if (!p.is_absolute()) {
    auto wd = r.working_dir();
    if (!wd || wd->empty() || (*wd)[0] != '/') return std::nullopt;
    p = std::filesystem::path(*wd) / p;
  }
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

base::Json StorageLocationRecord(const StorageLocation& loc) {
  base::Json j = base::Json::object();
  j["provided"] = loc.provided;
  j["exists"] = loc.exists;
  j["is_dir"] = loc.is_dir;
  if (!loc.volume.empty()) j["volume"] = loc.volume;
  bool low = false;
  if (loc.space) {
    const SpaceStatus& s = *loc.space;
    j["total_gib_bucket"] = GiBBucket(s.total_bytes);
    j["free_gib_bucket"] = GiBBucket(s.free_bytes);
    j["available_gib_bucket"] = GiBBucket(s.available_bytes);
    uint64_t percent = 0;
    if (s.total_bytes > 0) {
      percent =
          s.available_bytes >= s.total_bytes ? 100 : PercentOf(s.available_bytes, s.total_bytes);
    }
    j["available_percent_bucket"] = PercentBucket(static_cast<int64_t>(percent));
    low = LowHint(s.total_bytes, s.available_bytes);
  }
  j["low_space_hint"] = low;
  if (!loc.error.empty()) j["error"] = loc.error;
  return j;
}

tools::ToolResult StorageSnapshot(const Readers& r, std::string_view args,
                                  const std::string& root) {
  return RunProbe("storage_snapshot", args, [&] {
    base::Json j = base::Json::object();
    j["project_root"] = StorageLocationRecord(ReadStorageLocation(r, root));
    j["temp_dir"] = StorageLocationRecord(ReadStorageLocation(r, TempDir(r)));
    return j;
  });
}

std::string_view NormalizeFilesystemType(std::string_view name) {
  const std::string n = base::ToLowerASCII(base::TrimSpace(name));
  struct Entry {
    std::string_view result;
    std::initializer_list<std::string_view> names;
  };
  static const Entry kTable[] = {
      {"ntfs", {"ntfs"}},
      {"refs", {"refs"}},
      {"exfat", {"exfat"}},
      {"fat", {"fat", "vfat", "fat12", "fat16", "fat32", "msdos"}},
      {"apfs", {"apfs"}},
      {"hfs", {"hfs", "hfs+", "hfsplus"}},
      {"ext", {"ext", "ext2", "ext3", "ext4"}},
      {"btrfs", {"btrfs"}},
      {"xfs", {"xfs"}},
      {"tmpfs", {"tmpfs"}},
      {"nfs", {"nfs"}},
      {"smb", {"smb", "smbfs", "cifs"}},
      {"overlay", {"overlay"}},
  };
  for (const Entry& e : kTable) {
    if (std::find(e.names.begin(), e.names.end(), n) != e.names.end()) return e.result;
  }
  return "unknown";
}

std::string_view MaxNameLengthBucket(uint64_t length) {
  if (length == 0) return "unknown";
  if (length <= 143) return "<=143";
  if (length <= 255) return "144-255";
  return ">255";
}

base::Json FilesystemLocationRecord(const FilesystemLocation& loc) {
  base::Json j = base::Json::object();
  j["provided"] = loc.provided;
  j["exists"] = loc.exists;
  j["is_dir"] = loc.is_dir;
  j["supported"] = loc.supported;
  if (loc.supported) {
    j["filesystem_kind"] = loc.kind;
    j["filesystem_type"] = loc.type;
    if (!loc.case_sensitive.empty()) j["case_sensitive_hint"] = loc.case_sensitive;
    if (!loc.case_preserving.empty()) j["case_preserving_hint"] = loc.case_preserving;
  }
  j["read_only_hint"] = loc.read_only;
  j["no_exec_hint"] = loc.no_exec;
  if (loc.supported) {
    j["max_name_length_bucket"] = MaxNameLengthBucket(loc.max_name_length);
    // No file system tells its timestamp resolution.
    j["timestamp_resolution_bucket"] = "unknown";
  }
  if (!loc.error.empty()) j["error"] = loc.error;
  return j;
}

tools::ToolResult FilesystemSnapshot(const Readers& r, std::string_view args,
                                     const std::string& root) {
  return RunProbe("filesystem_snapshot", args, [&] {
    const FilesystemLocation project = ReadFilesystemLocation(r, root);
    const FilesystemLocation temp = ReadFilesystemLocation(r, TempDir(r));
    base::Json j = base::Json::object();
    j["project_root"] = FilesystemLocationRecord(project);
    j["temp_dir"] = FilesystemLocationRecord(temp);
    if (project.identity && temp.identity) {
      j["temp_same_filesystem_as_project_root"] = *project.identity == *temp.identity;
    }
    return j;
  });
}

std::string_view ThroughputBucket(int64_t bytes_per_second) {
  const auto b = static_cast<double>(bytes_per_second);
  if (bytes_per_second <= 0) return "0";
  if (b < static_cast<double>(kMiB)) return "under_1MiB_s";
  if (b < 10.0 * kMiB) return "1_to_10MiB_s";
  if (b < 100.0 * kMiB) return "10_to_100MiB_s";
  if (b < 500.0 * kMiB) return "100_to_500MiB_s";
  return "over_500MiB_s";
}

std::string_view OperationsBucket(double per_second) {
  if (per_second <= 0) return "0";
  if (per_second < 100) return "under_100_s";
  if (per_second < 1000) return "100_to_1k_s";
  if (per_second < 10000) return "1k_to_10k_s";
  return "over_10k_s";
}

DiskIOReading BuildDiskIO(std::string_view scope, int64_t disks, const DiskSample& first,
                          const DiskSample& second) {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(second.at - first.at).count();
  if (elapsed <= 0) return DiskIOReading{.error = "disk_io_sample_failed"};
  const double seconds = static_cast<double>(elapsed) / 1e9;
  auto diff = [](uint64_t a, uint64_t b) -> double {
    return b > a ? static_cast<double>(b - a) : 0.0;
  };
  DiskIOReading out{.supported = true, .scope = std::string(scope), .disks = disks};
  out.read_bytes_per_second = RoundHalfAway(diff(first.read_bytes, second.read_bytes) / seconds);
  out.write_bytes_per_second = RoundHalfAway(diff(first.write_bytes, second.write_bytes) / seconds);
  out.read_ops_per_second = RoundToTenth(diff(first.read_ops, second.read_ops) / seconds);
  out.write_ops_per_second = RoundToTenth(diff(first.write_ops, second.write_ops) / seconds);
  if (first.busy_ms.size() == second.busy_ms.size() && !first.busy_ms.empty()) {
    double busiest = 0;
    for (size_t i = 0; i < first.busy_ms.size(); ++i) {
      busiest = std::max(busiest, diff(first.busy_ms[i], second.busy_ms[i]));
    }
    out.busy_percent = std::min<int64_t>(100, RoundHalfAway(busiest / (seconds * 1000) * 100));
  }
  return out;
}

tools::ToolResult DiskIOSnapshot(const Readers& r, std::string_view args, const std::string& root) {
  return RunProbe("disk_io_snapshot", args, [&] {
    const DiskIOReading d = ReadSystemDiskIO(r, kSampleInterval);
    base::Json j = base::Json::object();
    j["supported"] = d.supported;
    j["sample_duration_ms"] = kSampleInterval.count();
    if (d.supported) {
      j["scope"] = d.scope;
      j["device_count_bucket"] = SmallCountBucket(d.disks);
      j["read_throughput_bucket"] = ThroughputBucket(d.read_bytes_per_second);
      j["write_throughput_bucket"] = ThroughputBucket(d.write_bytes_per_second);
      j["read_ops_bucket"] = OperationsBucket(d.read_ops_per_second);
      j["write_ops_bucket"] = OperationsBucket(d.write_ops_per_second);
      if (d.busy_percent) j["busy_percent_bucket"] = PercentBucket(*d.busy_percent);
    }
    j["io_pressure_hint"] = d.supported && (static_cast<double>(d.read_bytes_per_second) +
                                                    static_cast<double>(d.write_bytes_per_second) >=
                                                100.0 * kMiB ||
                                            d.read_ops_per_second + d.write_ops_per_second >= 1000);
    if (!d.error.empty()) j["error"] = d.error;
    return j;
  });
}

}  // namespace fenwyr::probes
