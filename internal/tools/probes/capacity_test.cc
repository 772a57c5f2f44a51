#include "internal/tools/probes/capacity.h"

#include <gtest/gtest.h>

#include "internal/tools/probes/probes_testing.h"

namespace fenwyr::probes {
namespace {

using testing::FakeMachine;
using testing::kKiB;
using testing::OutputOf;

// A /proc/stat whose first line puts `busy` ticks in user time and `idle` in idle time.
std::string Stat(uint64_t busy, uint64_t idle) {
  return "cpu  " + std::to_string(busy) + " 0 0 " + std::to_string(idle) +
         " 0 0 0 0 0 0\ncpu0 1 2 3 4 5 6 7 8 9 10\nintr 1\n";
}

TEST(CpuProbeTest, UsageBuckets) {
  struct Case {
    uint64_t busy;  // of 1000 ticks
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {104, "0-10"},   // 10.4 %
      {105, "11-30"},  // 10.5 %
      {904, "71-90"},  // 90.4 %
      {905, ">90"},    // 90.5 %
      {0, "0-10"},    {1000, ">90"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.busy);
    FakeMachine m;
    m.File("/proc/stat", {Stat(1000, 5000), Stat(1000 + c.busy, 5000 + 1000 - c.busy)});
    const base::Json j = OutputOf(CpuSnapshot(m.MakeReaders(), "", ""));
    EXPECT_EQ(j["supported"], true);
    EXPECT_EQ(j["usage_percent_bucket"], *c.want);
  }
}

TEST(CpuProbeTest, RecordAndItsFailures) {
  {
    FakeMachine m;
    m.File("/proc/stat", {Stat(100, 900), Stat(150, 950)});
    m.cpus = 4;
    m.load = LoadAverages{1.0, 4.0, 9.0};  // the five-minute average reaches the count
    EXPECT_EQ(CpuSnapshot(m.MakeReaders(), "{}", "").output,
              R"({"supported":true,"cpu_logical_count_bucket":"1-4","sample_duration_ms":100,)"
              R"("usage_percent_bucket":"31-70","load_average_supported":true,)"
              R"("load_pressure_hint":true,"uptime_bucket":"1-6h",)"
              R"("runtime":{"goroutine_count_bucket":"1-16","gomaxprocs_bucket":"1-4"}})");
  }
  {
    // Equal totals give no usage and no error; the uptime is still written.
    FakeMachine m;
    m.File("/proc/stat", {Stat(100, 900)});
    m.load = std::nullopt;
    const base::Json j = OutputOf(CpuSnapshot(m.MakeReaders(), "", ""));
    EXPECT_EQ(j["supported"], false);
    EXPECT_FALSE(j.contains("usage_percent_bucket"));
    EXPECT_FALSE(j.contains("error"));
    EXPECT_EQ(j["uptime_bucket"], "1-6h");
    EXPECT_EQ(j["load_average_supported"], false);
    EXPECT_EQ(j["load_pressure_hint"], false);
  }
  // No /proc/stat, a second sample that fails, one that cannot be read as a cpu line: each
  // reports the step; the processor count and the run-time figures are still filled.
  for (const std::vector<std::string>& stats :
       std::vector<std::vector<std::string>>{{}, {Stat(1, 1), ""}, {"cpu x y z w\n"}}) {
    FakeMachine m;
    if (stats.empty()) {
      m.NoFile("/proc/stat");
    } else {
      m.File("/proc/stat", stats);
    }
    EXPECT_EQ(CpuSnapshot(m.MakeReaders(), "", "").output,
              R"({"supported":false,"cpu_logical_count_bucket":"5-8","sample_duration_ms":100,)"
              R"("load_average_supported":false,"load_pressure_hint":false,)"
              R"("runtime":{"goroutine_count_bucket":"1-16","gomaxprocs_bucket":"5-8"},)"
              R"("error":"cpu_stat_failed"})");
  }
}

TEST(CpuProbeTest, SamplesThatDoNotMoveForward) {
  EXPECT_EQ(CpuUsagePercent({.idle = 10, .total = 100}, {.idle = 10, .total = 100}), std::nullopt);
  EXPECT_EQ(CpuUsagePercent({.idle = 10, .total = 100}, {.idle = 5, .total = 200}), std::nullopt);
  // More idle time than time at all.
  EXPECT_EQ(CpuUsagePercent({.idle = 10, .total = 100}, {.idle = 200, .total = 150}), std::nullopt);
  EXPECT_EQ(CpuUsagePercent({.idle = 0, .total = 0}, {.idle = 1, .total = 3}), 66.7);
  // I/O wait counts as idle, guest time is already inside user time.
  const auto t = ParseProcStat("cpu  10 1 2 100 7 1 1 1 50 50\n");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->idle, 107u);
  EXPECT_EQ(t->total, 123u);
  EXPECT_FALSE(ParseProcStat("cpu0 1 2 3 4 5\n"));
  EXPECT_FALSE(ParseProcStat(""));
}

std::string MemInfo(uint64_t total_kb, uint64_t available_kb, uint64_t swap_total_kb = 0,
                    uint64_t swap_free_kb = 0) {
  return "MemTotal:       " + std::to_string(total_kb) +
         " kB\nMemFree:   1 kB\nMemAvailable: " + std::to_string(available_kb) +
         " kB\nSwapTotal: " + std::to_string(swap_total_kb) +
         " kB\nSwapFree: " + std::to_string(swap_free_kb) + " kB\n";
}

TEST(MemoryProbeTest, SystemBuckets) {
  struct Case {
    uint64_t total;
    uint64_t available;
    std::string total_bucket;
    std::string used_bucket;
    bool pressure;
  };
  const std::vector<Case> cases = {
      // 15.5 GiB counts as 16 whole GiB.
      {31 * kGiB / 2, 8 * kGiB, "16-64GiB", "31-70", false},
      // 9 % available.
      {12 * kGiB, 11 * kGiB / 10, "<16GiB", "71-90", true},
      // 15 % available, but more than 1 GiB.
      {200 * kGiB, 30 * kGiB, "128-256GiB", "71-90", false},
      // Plenty in per cent, under 1 GiB absolute.
      {2 * kGiB, 900 * kMiB, "<16GiB", "31-70", true},
      // Nothing used.
      {4 * kGiB, 4 * kGiB, "<16GiB", "0-10", false},
      // More available than total (an absurd reading): no pressure, nothing used.
      {4 * kGiB, 5 * kGiB, "<16GiB", "0-10", false},
      {0, 0, "0GiB", "0-10", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.total);
    FakeMachine m;
    m.File("/proc/meminfo", {MemInfo(c.total / kKiB, c.available / kKiB, 2 * kGiB / kKiB, 0)});
    const base::Json s = OutputOf(MemorySnapshot(m.MakeReaders(), "", ""))["system"];
    EXPECT_EQ(s["supported"], true);
    EXPECT_EQ(s["total_physical_gib_bucket"], c.total_bucket);
    EXPECT_EQ(s["used_physical_percent_bucket"], c.used_bucket);
    EXPECT_EQ(s["memory_pressure_hint"], c.pressure);
    EXPECT_EQ(s["total_swap_gib_bucket"], "<16GiB");
    EXPECT_EQ(s["available_swap_gib_bucket"], "0GiB");
  }
}

TEST(MemoryProbeTest, RecordFailureAndRuntime) {
  FakeMachine m;
  m.File("/proc/meminfo", {MemInfo(16 * kGiB / kKiB, 8 * kGiB / kKiB)});
  m.allocator = {.in_use_bytes = 512 * kMiB, .obtained_bytes = 600 * kMiB};
  EXPECT_EQ(
      MemorySnapshot(m.MakeReaders(), "", "").output,
      R"({"system":{"supported":true,"total_physical_gib_bucket":"16-64GiB",)"
      R"("available_physical_gib_bucket":"\u003c16GiB","used_physical_percent_bucket":"31-70",)"
      R"("memory_pressure_hint":false,"total_swap_gib_bucket":"0GiB",)"
      R"("available_swap_gib_bucket":"0GiB"},)"
      R"("runtime":{"heap_alloc_mib_bucket":"256MiB-1GiB","heap_sys_mib_bucket":"256MiB-1GiB",)"
      R"("stack_inuse_mib_bucket":"\u003c64MiB","sys_mib_bucket":"\u003c64MiB",)"
      R"("mallocs_bucket":"0","frees_bucket":"0","num_gc_bucket":"0",)"
      R"("goroutine_count_bucket":"1-16","gomaxprocs_bucket":"5-8",)"
      R"("cpu_logical_count_bucket":"5-8","runtime_memory_pressure_hint":true}})");

  // No meminfo, or one without the available figure: the system record says so alone.
  for (const std::optional<std::string>& text :
       {std::optional<std::string>(), std::optional<std::string>("MemTotal: 100 kB\n")}) {
    FakeMachine f;
    if (text) {
      f.File("/proc/meminfo", {*text});
    }
    f.NoFile("/proc/self/status");
    const base::Json j = OutputOf(MemorySnapshot(f.MakeReaders(), "", ""));
    EXPECT_EQ(base::WriteJSON(j["system"]),
              R"({"supported":false,"memory_pressure_hint":false,"error":"memory_status_failed"})");
    // Without the process status the thread count is unknown: the task scale's floor.
    EXPECT_EQ(j["runtime"]["goroutine_count_bucket"], "1-16");
    EXPECT_EQ(j["runtime"]["sys_mib_bucket"], "0MiB");
  }
}

TEST(ProcFieldTest, ReadsKilobytesAndPlainCounts) {
  const std::string text = "MemTotal:  2048 kB\nThreads:\t12\nHuge: 18446744073709551615 kB\n";
  EXPECT_EQ(ProcField(text, "MemTotal"), 2048 * kKiB);
  EXPECT_EQ(ProcField(text, "Threads"), 12u);
  EXPECT_EQ(ProcField(text, "Huge"), std::nullopt);  // overflows in bytes
  EXPECT_EQ(ProcField(text, "Mem"), std::nullopt);
  EXPECT_EQ(ProcField("", "Threads"), std::nullopt);
}

TEST(MountTest, ParsesAndFindsTheMountOfAPath) {
  const std::string info =
      "28 1 254:0 / / rw - ext4 /dev/vda rw\n"
      "40 28 0:44 / /srv/nfs rw shared:7 - nfs4 server:/export rw\n"
      "41 28 0:45 / /mnt/my\\040disk rw - fuse.sshfs me@host: rw\n"
      "42 28 0:46 / /run/user rw - tmpfs tmpfs rw\n"
      "43 28 254:0 /data /bind rw - ext4 /dev/vda rw\n"
      "44 28 0:47 / /mnt/pool rw - zfs tank/data rw\n"
      "garbage line\n";
  const auto mounts = ParseMountInfo(info);
  ASSERT_EQ(mounts.size(), 6u);
  EXPECT_EQ(mounts[1].type, "nfs4");
  EXPECT_EQ(mounts[1].source, "server:/export");
  EXPECT_EQ(mounts[2].mount_point, "/mnt/my disk");
  struct Case {
    std::string path;
    uint64_t device;
    std::string mount_point;
    std::string volume;
  };
  const std::vector<Case> cases = {
      {"/home/u/project", makedev(254, 0), "/", "local_volume"},
      {"/srv/nfs/a", makedev(0, 44), "/srv/nfs", "network_share"},
      // A prefix that is not a whole component does not count.
      {"/srv/nfsx", makedev(254, 0), "/", "local_volume"},
      {"/mnt/my disk/x", makedev(0, 45), "/mnt/my disk", "network_share"},
      {"/run/user/1000", makedev(0, 46), "/run/user", "mounted_volume"},
      // The device picks the bind mount over the longer path of another file system.
      {"/bind/x", makedev(254, 0), "/bind", "local_volume"},
      {"/mnt/pool/a", makedev(0, 47), "/mnt/pool", "local_volume"},
      // An unknown device (a subvolume, say): the longest prefix.
      {"/srv/nfs/b", makedev(0, 99), "/srv/nfs", "network_share"},
  };
  for (const Case& c : cases) {
    const MountEntry* m = FindMount(mounts, c.path, c.device);
    ASSERT_NE(m, nullptr) << c.path;
    EXPECT_EQ(m->mount_point, c.mount_point) << c.path;
    EXPECT_EQ(VolumeClass(*m), c.volume) << c.path;
  }
  EXPECT_EQ(FindMount({}, "/x", 0), nullptr);
}

TEST(StorageProbeTest, Locations) {
  FakeMachine m;
  m.Path("/work/repo", {.device = testing::kRootDevice, .is_dir = true});
  m.Path("/work/file.txt", {.device = testing::kRootDevice, .is_dir = false});
  m.Path("/work/gone", {.device = testing::kRootDevice, .is_dir = true});
  const SpaceStatus disk{
      .total_bytes = 100 * kGiB, .free_bytes = 12 * kGiB, .available_bytes = 10 * kGiB};
  m.Space("/work/repo", disk);
  m.Space("/work/file.txt", disk);
  struct Case {
    std::string root;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", R"({"provided":false,"exists":false,"is_dir":false,"low_space_hint":false})"},
      {"/work/repo", R"({"provided":true,"exists":true,"is_dir":true,"volume":"local_volume",)"
                     R"("total_gib_bucket":"64-128GiB","free_gib_bucket":"\u003c16GiB",)"
                     R"("available_gib_bucket":"\u003c16GiB","available_percent_bucket":"0-10",)"
                     R"("low_space_hint":true})"},
      // Relative to the working directory, cleaned.
      {"repo/./", R"({"provided":true,"exists":true,"is_dir":true,"volume":"local_volume",)"
                  R"("total_gib_bucket":"64-128GiB","free_gib_bucket":"\u003c16GiB",)"
                  R"("available_gib_bucket":"\u003c16GiB","available_percent_bucket":"0-10",)"
                  R"("low_space_hint":true})"},
      // A file still reports its volume.
      {"/work/file.txt",
       R"({"provided":true,"exists":true,"is_dir":false,"volume":"local_volume",)"
       R"("total_gib_bucket":"64-128GiB","free_gib_bucket":"\u003c16GiB",)"
       R"("available_gib_bucket":"\u003c16GiB","available_percent_bucket":"0-10",)"
       R"("low_space_hint":true})"},
      {"/nowhere", R"({"provided":true,"exists":false,"is_dir":false,"low_space_hint":false,)"
                   R"("error":"stat_failed"})"},
      {"/work/gone", R"({"provided":true,"exists":true,"is_dir":true,"low_space_hint":false,)"
                     R"("error":"capacity_failed"})"},
  };
  const Readers r = m.MakeReaders();
  for (const Case& c : cases) {
    EXPECT_EQ(base::WriteJSON(StorageLocationRecord(ReadStorageLocation(r, c.root))), c.want)
        << c.root;
  }
  // With no working directory a relative root cannot be resolved.
  m.working_dir = base::Fail("getcwd: no such file or directory");
  EXPECT_EQ(ReadStorageLocation(m.MakeReaders(), "repo").error, "resolve_failed");
}

TEST(StorageProbeTest, SpaceEdges) {
  struct Case {
    SpaceStatus s;
    std::string percent;
    bool low;
  };
  const std::vector<Case> cases = {
      {{.total_bytes = 0, .free_bytes = 0, .available_bytes = 0}, "0-10", false},
      // Available above total (quota tricks): 100 %.
      {{.total_bytes = 10 * kGiB, .free_bytes = 20 * kGiB, .available_bytes = 20 * kGiB},
       ">90",
       false},
      {{.total_bytes = 100 * kGiB, .free_bytes = 11 * kGiB, .available_bytes = 11 * kGiB},
       "11-30",
       false},
      {{.total_bytes = 4 * kGiB, .free_bytes = 2 * kGiB, .available_bytes = kGiB - 1},
       "11-30",
       true},
      // Sizes near the top of the range do not overflow the percentage.
      {{.total_bytes = UINT64_MAX, .free_bytes = UINT64_MAX / 2, .available_bytes = UINT64_MAX / 2},
       "31-70",
       false},
  };
  for (const Case& c : cases) {
    StorageLocation loc{.provided = true, .exists = true, .is_dir = true, .space = c.s};
    const base::Json j = StorageLocationRecord(loc);
    EXPECT_EQ(j["available_percent_bucket"], c.percent) << c.s.total_bytes;
    EXPECT_EQ(j["low_space_hint"], c.low) << c.s.total_bytes;
  }
}

TEST(StorageProbeTest, TheTemporaryDirectoryFollowsTMPDIR) {
  FakeMachine m;
  EXPECT_EQ(TempDir(m.MakeReaders()), "/tmp");
  m.Env("TMPDIR", "/var/tmp//");
  EXPECT_EQ(TempDir(m.MakeReaders()), "/var/tmp");
  m.Env("TMPDIR", "/");
  EXPECT_EQ(TempDir(m.MakeReaders()), "/");
  // The probe reads the location TMPDIR names.
  m.Env("TMPDIR", "/scratch");
  const base::Json j = OutputOf(StorageSnapshot(m.MakeReaders(), "", ""));
  EXPECT_EQ(j["temp_dir"]["error"], "stat_failed");
}

TEST(FilesystemProbeTest, Locations) {
  FakeMachine m;
  m.File("/proc/self/mountinfo", {std::string(testing::kRootMountInfo) +
                                  "50 28 0:50 / /mnt/remote rw - fuse.sshfs me@box: rw\n"
                                  "51 28 0:51 / /mnt/usb rw - vfat /dev/sdb1 rw\n"
                                  "52 28 0:52 / /mnt/cifs rw - cifs //nas/share rw\n"});
  m.Path("/work/repo", {.device = testing::kRootDevice, .is_dir = true});
  m.Fs("/work/repo", {.type = 0xEF53, .max_name_length = 255});
  m.Path("/work/file.txt", {.device = testing::kRootDevice, .is_dir = false});
  m.Path("/work/folded", {.device = testing::kRootDevice, .is_dir = true});
  m.Fs("/work/folded", {.type = 0xEF53, .max_name_length = 255, .case_folded = true});
  m.Path("/work/broken", {.device = testing::kRootDevice, .is_dir = true});
  m.Path("/mnt/remote", {.device = makedev(0, 50), .is_dir = true});
  m.Fs("/mnt/remote", {.type = 0x65735546, .max_name_length = 1024, .no_exec = true});
  m.Path("/mnt/usb", {.device = makedev(0, 51), .is_dir = true});
  m.Fs("/mnt/usb", {.type = 0x4d44, .max_name_length = 1530, .read_only = true});
  m.Path("/mnt/cifs", {.device = makedev(0, 52), .is_dir = true});
  m.Fs("/mnt/cifs", {.type = 0xFE534D42, .max_name_length = 0});
  struct Case {
    std::string root;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", R"({"provided":false,"exists":false,"is_dir":false,"supported":false,)"
           R"("read_only_hint":false,"no_exec_hint":false})"},
      {"/work/repo",
       R"({"provided":true,"exists":true,"is_dir":true,"supported":true,)"
       R"("filesystem_kind":"local_disk","filesystem_type":"ext","case_sensitive_hint":"sensitive",)"
       R"("case_preserving_hint":"yes","read_only_hint":false,"no_exec_hint":false,)"
       R"("max_name_length_bucket":"144-255","timestamp_resolution_bucket":"unknown"})"},
      {"/work/file.txt", R"({"provided":true,"exists":true,"is_dir":false,"supported":false,)"
                         R"("read_only_hint":false,"no_exec_hint":false,"error":"not_directory"})"},
      {"/nowhere", R"({"provided":true,"exists":false,"is_dir":false,"supported":false,)"
                   R"("read_only_hint":false,"no_exec_hint":false,"error":"stat_failed"})"},
      {"/work/broken",
       R"({"provided":true,"exists":true,"is_dir":true,"supported":false,"read_only_hint":false,)"
       R"("no_exec_hint":false,"error":"filesystem_status_failed"})"},
      // A directory that folds case.
      {"/work/folded",
       R"({"provided":true,"exists":true,"is_dir":true,"supported":true,)"
       R"("filesystem_kind":"local_disk","filesystem_type":"ext",)"
       R"("case_sensitive_hint":"insensitive","case_preserving_hint":"yes",)"
       R"("read_only_hint":false,"no_exec_hint":false,"max_name_length_bucket":"144-255",)"
       R"("timestamp_resolution_bucket":"unknown"})"},
      // A share over ssh: its kind from the mount table, its case rule left unsaid.
      {"/mnt/remote",
       R"({"provided":true,"exists":true,"is_dir":true,"supported":true,)"
       R"("filesystem_kind":"network_share","filesystem_type":"unknown","read_only_hint":false,)"
       R"("no_exec_hint":true,"max_name_length_bucket":"\u003e255",)"
       R"("timestamp_resolution_bucket":"unknown"})"},
      {"/mnt/usb",
       R"({"provided":true,"exists":true,"is_dir":true,"supported":true,)"
       R"("filesystem_kind":"local_disk","filesystem_type":"fat",)"
       R"("case_sensitive_hint":"insensitive","case_preserving_hint":"yes",)"
       R"("read_only_hint":true,"no_exec_hint":false,"max_name_length_bucket":"\u003e255",)"
       R"("timestamp_resolution_bucket":"unknown"})"},
      {"/mnt/cifs",
       R"({"provided":true,"exists":true,"is_dir":true,"supported":true,)"
       R"("filesystem_kind":"network_share","filesystem_type":"smb","read_only_hint":false,)"
       R"("no_exec_hint":false,"max_name_length_bucket":"unknown",)"
       R"("timestamp_resolution_bucket":"unknown"})"},
  };
  const Readers r = m.MakeReaders();
  for (const Case& c : cases) {
    EXPECT_EQ(base::WriteJSON(FilesystemLocationRecord(ReadFilesystemLocation(r, c.root))), c.want)
        << c.root;
  }
}

TEST(FilesystemProbeTest, SameFilesystemOnlyWhenBothLocationsAnswer) {
  FakeMachine m;
  m.Path("/tmp/project", {.device = testing::kTmpDevice, .is_dir = true});
  m.Fs("/tmp/project", {.type = 0x01021994, .max_name_length = 255});
  m.Path("/work/repo", {.device = testing::kRootDevice, .is_dir = true});
  m.Fs("/work/repo", {.type = 0xEF53, .max_name_length = 255});
  const Readers r = m.MakeReaders();
  EXPECT_EQ(
      OutputOf(FilesystemSnapshot(r, "", "/tmp/project"))["temp_same_filesystem_as_project_root"],
      true);
  EXPECT_EQ(
      OutputOf(FilesystemSnapshot(r, "", "/work/repo"))["temp_same_filesystem_as_project_root"],
      false);
  EXPECT_FALSE(
      OutputOf(FilesystemSnapshot(r, "", "")).contains("temp_same_filesystem_as_project_root"));
  EXPECT_FALSE(OutputOf(FilesystemSnapshot(r, "", "/nowhere"))
                   .contains("temp_same_filesystem_as_project_root"));
}

TEST(FilesystemProbeTest, TypeNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ntfs", "ntfs"},   {" NTFS ", "ntfs"},  {"refs", "refs"},       {"exfat", "exfat"},
      {"vfat", "fat"},    {"msdos", "fat"},    {"fat32", "fat"},       {"apfs", "apfs"},
      {"hfs+", "hfs"},    {"hfsplus", "hfs"},  {"ext2", "ext"},        {"ext4", "ext"},
      {"btrfs", "btrfs"}, {"xfs", "xfs"},      {"tmpfs", "tmpfs"},     {"nfs", "nfs"},
      {"cifs", "smb"},    {"smbfs", "smb"},    {"overlay", "overlay"}, {"zfs", "unknown"},
      {"", "unknown"},    {"nfs4", "unknown"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeFilesystemType(in), want) << in;
  EXPECT_EQ(MaxNameLengthBucket(0), "unknown");
  EXPECT_EQ(MaxNameLengthBucket(143), "<=143");
  EXPECT_EQ(MaxNameLengthBucket(144), "144-255");
  EXPECT_EQ(MaxNameLengthBucket(255), "144-255");
  EXPECT_EQ(MaxNameLengthBucket(256), ">255");
}

// major minor name reads merged sectors ms writes merged sectors ms in-flight io-ms weighted
std::string DiskLine(const std::string& name, uint64_t reads, uint64_t read_sectors,
                     uint64_t writes, uint64_t write_sectors, uint64_t io_ms) {
  return "   8       0 " + name + " " + std::to_string(reads) + " 0 " +
         std::to_string(read_sectors) + " 0 " + std::to_string(writes) + " 0 " +
         std::to_string(write_sectors) + " 0 0 " + std::to_string(io_ms) + " 0 0 0 0 0 0 0\n";
}

TEST(DiskIOProbeTest, PhysicalDisksOnlyAndTheirRates) {
  FakeMachine m;
  m.Dir("/sys/block", {"sda", "nvme0n1", "loop0", "dm-0", "cciss!c0d0"});
  for (const char* d : {"sda", "nvme0n1", "cciss!c0d0"}) {
    m.Path(std::string("/sys/block/") + d + "/device", {.is_dir = true});
  }
  // Over 100 ms: sda reads 1 MiB in 10 operations and is busy 50 ms, nvme0n1 writes 100 times;
  // the partition of sda, the loop device and the mapped device must not count again.
  m.File("/proc/diskstats",
         {DiskLine("sda", 100, 1000, 50, 500, 1000) + DiskLine("sda1", 100, 1000, 50, 500, 900) +
              DiskLine("nvme0n1", 0, 0, 0, 0, 0) + DiskLine("loop0", 5, 5, 5, 5, 5) +
              DiskLine("dm-0", 0, 0, 0, 0, 0) + DiskLine("cciss/c0d0", 0, 0, 0, 0, 0),
          DiskLine("sda", 110, 1000 + 2048, 50, 500, 1050) +
              DiskLine("sda1", 110, 1000 + 2048, 50, 500, 950) +
              DiskLine("nvme0n1", 0, 0, 100, 0, 20) + DiskLine("loop0", 999, 999, 999, 999, 99) +
              DiskLine("dm-0", 9999, 99999, 0, 0, 100) + DiskLine("cciss/c0d0", 0, 0, 0, 0, 0)});
  EXPECT_EQ(DiskIOSnapshot(m.MakeReaders(), "", "").output,
            R"({"supported":true,"sample_duration_ms":100,)"
            R"("scope":"system_block_device_aggregate","device_count_bucket":"1-4",)"
            R"("read_throughput_bucket":"10_to_100MiB_s","write_throughput_bucket":"0",)"
            R"("read_ops_bucket":"100_to_1k_s","write_ops_bucket":"1k_to_10k_s",)"
            R"("busy_percent_bucket":"31-70","io_pressure_hint":true})");
}

TEST(DiskIOProbeTest, Failures) {
  const std::string failed =
      R"({"supported":false,"sample_duration_ms":100,"io_pressure_hint":false,)"
      R"("error":"disk_io_sample_failed"})";
  {
    FakeMachine m;  // no /sys/block
    m.File("/proc/diskstats", {DiskLine("sda", 1, 1, 1, 1, 1)});
    EXPECT_EQ(DiskIOSnapshot(m.MakeReaders(), "", "").output, failed);
  }
  {
    FakeMachine m;  // no /proc/diskstats
    m.Dir("/sys/block", {});
    EXPECT_EQ(DiskIOSnapshot(m.MakeReaders(), "", "").output, failed);
  }
  {
    FakeMachine m;  // the second sample is unreadable
    m.Dir("/sys/block", {});
    m.File("/proc/diskstats", {DiskLine("sda", 1, 1, 1, 1, 1), "not a table\n"});
    EXPECT_EQ(DiskIOSnapshot(m.MakeReaders(), "", "").output, failed);
  }
  // Samples taken at the same moment.
  DiskSample a;
  DiskSample b;
  b.at = a.at;
  EXPECT_EQ(BuildDiskIO("s", 1, a, b).error, "disk_io_sample_failed");
  EXPECT_FALSE(BuildDiskIO("s", 1, a, b).supported);
}

TEST(DiskIOProbeTest, RatesAndBuckets) {
  DiskSample a{
      .read_bytes = 1000, .write_bytes = 5000, .read_ops = 10, .write_ops = 10, .busy_ms = {0, 10}};
  DiskSample b = a;
  b.at = a.at + std::chrono::seconds(1);
  b.read_bytes += 1048576;  // exactly 1 MiB/s
  b.write_bytes = 4000;     // counters that went back count as 0
  b.write_ops += 999;
  b.busy_ms = {2000, 20};  // more busy time than elapsed (rounding of the kernel): 100 %
  const DiskIOReading d = BuildDiskIO("s", 2, a, b);
  EXPECT_TRUE(d.supported);
  EXPECT_EQ(d.read_bytes_per_second, 1048576);
  EXPECT_EQ(d.write_bytes_per_second, 0);
  EXPECT_EQ(d.write_ops_per_second, 999);
  EXPECT_EQ(d.busy_percent, 100);
  EXPECT_EQ(ThroughputBucket(d.read_bytes_per_second), "1_to_10MiB_s");
  // Two equal samples: all zero.
  const DiskIOReading z =
      BuildDiskIO("s", 1, a,
                  DiskSample{a.read_bytes, a.write_bytes, a.read_ops, a.write_ops, a.busy_ms,
                             a.at + std::chrono::seconds(1)});
  EXPECT_EQ(ThroughputBucket(z.read_bytes_per_second), "0");
  EXPECT_EQ(OperationsBucket(z.read_ops_per_second), "0");

  const std::vector<std::pair<int64_t, std::string>> throughput = {
      {0, "0"},
      {1, "under_1MiB_s"},
      {1048575, "under_1MiB_s"},
      {1048576, "1_to_10MiB_s"},
      {10 * 1048576 - 1, "1_to_10MiB_s"},
      {10 * 1048576, "10_to_100MiB_s"},
      {100 * 1048576, "100_to_500MiB_s"},
      {500 * 1048576 - 1, "100_to_500MiB_s"},
      {500 * 1048576, "over_500MiB_s"},
  };
  for (const auto& [v, want] : throughput) EXPECT_EQ(ThroughputBucket(v), want) << v;
  const std::vector<std::pair<double, std::string>> ops = {
      {0, "0"},
      {0.1, "under_100_s"},
      {99.9, "under_100_s"},
      {100, "100_to_1k_s"},
      {999.9, "100_to_1k_s"},
      {1000, "1k_to_10k_s"},
      {10000, "over_10k_s"},
  };
  for (const auto& [v, want] : ops) EXPECT_EQ(OperationsBucket(v), want) << v;
}

}  // namespace
}  // namespace fenwyr::probes
