#pragma once

// The machine's capacity and load: processor, memory, storage, disk activity and the file
// systems of the project root and the temporary directory.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/tools/probes/readers.h"
#include "internal/tools/tool_result.h"

namespace fenwyr::probes {

tools::ToolResult CpuSnapshot(const Readers& readers, std::string_view args,
                              const std::string& root);
tools::ToolResult MemorySnapshot(const Readers& readers, std::string_view args,
                                 const std::string& root);
tools::ToolResult StorageSnapshot(const Readers& readers, std::string_view args,
                                  const std::string& root);
tools::ToolResult DiskIOSnapshot(const Readers& readers, std::string_view args,
                                 const std::string& root);
tools::ToolResult FilesystemSnapshot(const Readers& readers, std::string_view args,
                                     const std::string& root);

// Both samples are this far apart.
inline constexpr std::chrono::milliseconds kSampleInterval{100};

// --- Readings and the steps that make them, reachable by tests. ---

// Clock ticks of the first "cpu" line of /proc/stat.
struct CpuTimes {
  uint64_t idle = 0;
  uint64_t total = 0;
};

// What the processor probe found: the busy share over one sample interval, the load
// averages and the uptime, each unset when its source could not be read.
struct CpuReading {
  bool supported = false;
  std::optional<double> usage_percent;
  std::optional<LoadAverages> load;
  std::optional<uint64_t> uptime_seconds;
  std::string error;
};

// The first "cpu" line of /proc/stat: idle counts idle and I/O wait, total every state up to
// steal (guest time is already inside user time).
std::optional<CpuTimes> ParseProcStat(std::string_view text);
// Busy share between two samples, to one decimal, within 0..100; nullopt when the samples do not
// move forward consistently.
std::optional<double> CpuUsagePercent(const CpuTimes& first, const CpuTimes& second);
CpuReading ReadSystemCPU(const Readers& readers, std::chrono::milliseconds interval);

// What the memory probe found in /proc/meminfo: physical memory and swap, in bytes.
struct SystemMemoryReading {
  bool supported = false;
  uint64_t total_bytes = 0;
  uint64_t available_bytes = 0;
  int64_t used_percent = 0;
  uint64_t swap_total_bytes = 0;
  uint64_t swap_free_bytes = 0;
  std::string error;
};
SystemMemoryReading ReadSystemMemory(const Readers& readers);

// The client's own figures. The C allocator counts neither allocations nor frees and nothing is
// garbage-collected: those read 0.
struct RuntimeReading {
  uint64_t heap_alloc_bytes = 0;
  uint64_t heap_sys_bytes = 0;
  uint64_t stack_bytes = 0;
  uint64_t sys_bytes = 0;
  uint64_t mallocs = 0;
  uint64_t frees = 0;
  uint64_t gc_cycles = 0;
  int64_t threads = 0;
  int64_t cpus = 0;
};
RuntimeReading ReadRuntime(const Readers& readers);
// The client's threads; 0 when unknown.
int64_t LiveThreads(const Readers& readers);

// A "Key:   123 kB" field of /proc/meminfo or /proc/self/status, in bytes when the unit is kB,
// as written otherwise.
std::optional<uint64_t> ProcField(std::string_view text, std::string_view key);

// One line of /proc/self/mountinfo.
struct MountEntry {
  uint32_t major = 0;
  uint32_t minor = 0;
  std::string mount_point;
  std::string type;
  // Used only to tell a disk from other mounts; never written anywhere.
  std::string source;
};
std::vector<MountEntry> ParseMountInfo(std::string_view text);
// The mount that holds `abs_path`: among the mounts of its device the one whose mount point is
// the longest prefix (the last listed wins a tie), else the longest prefix of all.
const MountEntry* FindMount(const std::vector<MountEntry>& mounts, std::string_view abs_path,
                            uint64_t device);
bool IsNetworkFilesystem(std::string_view mount_type, int64_t magic);
// "network_share", "local_volume" (a disk) or "mounted_volume" (memory, overlay, other).
std::string_view VolumeClass(const MountEntry& mount);

// The path made absolute against the working directory and cleaned; nullopt when that fails.
std::optional<std::string> AbsolutePath(const Readers& readers, const std::string& path);

// What the storage probe found for one location: whether it is there and a folder, the
// class of its volume and the volume's space.
struct StorageLocation {
  bool provided = false;
  bool exists = false;
  bool is_dir = false;
  std::string volume;
  std::optional<SpaceStatus> space;
  std::string error;
};
StorageLocation ReadStorageLocation(const Readers& readers, const std::string& path);
base::Json StorageLocationRecord(const StorageLocation& location);

// What the file-system probe found for one location: the file system's class and name, how
// it treats the case of names, its mount flags and the longest name it takes.
struct FilesystemLocation {
  bool provided = false;
  bool exists = false;
  bool is_dir = false;
  bool supported = false;
  std::string kind;
  std::string type;
  std::string case_sensitive;
  std::string case_preserving;
  bool read_only = false;
  bool no_exec = false;
  uint64_t max_name_length = 0;
  std::string error;
  // The file system's device: two locations on one file system share it.
  std::optional<uint64_t> identity;
};
FilesystemLocation ReadFilesystemLocation(const Readers& readers, const std::string& path);
base::Json FilesystemLocationRecord(const FilesystemLocation& location);
// A statfs magic number's file-system name, "" when it is not one we name.
std::string_view FilesystemMagicName(int64_t magic);
// The name table: "ext4" gives "ext", "cifs" "smb", anything unlisted "unknown".
std::string_view NormalizeFilesystemType(std::string_view name);
std::string_view MaxNameLengthBucket(uint64_t length);

// The temporary directory: $TMPDIR, else /tmp, without a trailing slash.
std::string TempDir(const Readers& readers);

// The physical disks' counters at one moment.
struct DiskSample {
  uint64_t read_bytes = 0;
  uint64_t write_bytes = 0;
  uint64_t read_ops = 0;
  uint64_t write_ops = 0;
  // Milliseconds each disk spent doing I/O, in the order of the disk list.
  std::vector<uint64_t> busy_ms;
  base::Clock::time_point at;
};
// Sums the /proc/diskstats lines of the named disks (whole physical disks, so a partition or a
// mapped device does not count its I/O twice).
std::optional<DiskSample> ParseDiskStats(std::string_view text,
                                         const std::vector<std::string>& disks);
// The whole physical disks: block devices backed by hardware, by their /proc/diskstats name.
base::Result<std::vector<std::string>> PhysicalDisks(const Readers& readers);

// What the disk-activity probe found between two samples: rates summed over the physical
// disks and the busiest disk's share of time.
struct DiskIOReading {
  bool supported = false;
  std::string scope;
  int64_t disks = 0;
  int64_t read_bytes_per_second = 0;
  int64_t write_bytes_per_second = 0;
  double read_ops_per_second = 0;
  double write_ops_per_second = 0;
  std::optional<int64_t> busy_percent;
  std::string error;
};
DiskIOReading BuildDiskIO(std::string_view scope, int64_t disks, const DiskSample& first,
                          const DiskSample& second);
DiskIOReading ReadSystemDiskIO(const Readers& readers, std::chrono::milliseconds interval);
std::string_view ThroughputBucket(int64_t bytes_per_second);
std::string_view OperationsBucket(double per_second);

}  // namespace fenwyr::probes
