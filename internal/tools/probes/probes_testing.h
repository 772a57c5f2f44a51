#pragma once

// A fake machine for the probe tests: tables of files, paths and figures behind the reader seams.
// Nothing in it touches the real machine; its clock moves only when a probe sleeps.

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/tools/probes/frame.h"
#include "internal/tools/probes/readers.h"
#include "internal/tools/tool_result.h"

namespace fenwyr::probes::testing {

inline constexpr uint64_t kKiB = uint64_t{1} << 10;

// The source tree: a real project root on this machine.
inline const std::string kSourceRoot = FENWYR_SOURCE_ROOT;

// A probe's output, which must be a JSON document of a successful call.
inline base::Json OutputOf(const tools::ToolResult& r) {
  EXPECT_TRUE(r.ok) << r.output;
  auto j = base::ParseJSON(r.output);
  EXPECT_TRUE(j) << r.output;
  return j ? *j : base::Json();
}

// A root file system on a disk, as most machines have it.
inline constexpr const char* kRootMountInfo =
    "28 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
    "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
    "26 28 0:24 / /tmp rw,relatime - tmpfs tmpfs rw\n";
inline const uint64_t kRootDevice = makedev(254, 0);
inline const uint64_t kTmpDevice = makedev(0, 24);

class FakeMachine {
 public:
  FakeMachine() {
    files_["/proc/self/mountinfo"] = {kRootMountInfo};
    files_["/proc/self/status"] = {
        "Name:\tfenwyr\nVmStk:\t     132 kB\nVmRSS:\t   20480 kB\n"
        "Threads:\t7\n"};
    files_["/proc/uptime"] = {"7200.50 1000.00\n"};
    files_["/proc/self/cmdline"] = {std::string("fenwyr\0--flag\0", 14)};
    stats_["/"] = FileStatus{.device = kRootDevice, .is_dir = true};
    stats_["/tmp"] = FileStatus{.device = kTmpDevice, .is_dir = true};
    space_["/tmp"] =
        SpaceStatus{.total_bytes = 8 * kGiB, .free_bytes = 7 * kGiB, .available_bytes = 7 * kGiB};
    fs_["/tmp"] = FilesystemStatus{.type = 0x01021994, .max_name_length = 255};
  }

  // Successive reads of `path` give `contents` in turn, the last one again and again.
  void File(const std::string& path, std::vector<std::string> contents) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    files_[path] = std::deque<std::string>(contents.begin(), contents.end());
  }
  void NoFile(const std::string& path) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    files_.erase(path);
  }
  void Dir(const std::string& path, std::vector<std::string> names) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    dirs_[path] = std::move(names);
  }
  void Path(const std::string& path, FileStatus st) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    stats_[path] = st;
  }
  void Space(const std::string& path, SpaceStatus s) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    space_[path] = s;
  }
  void Fs(const std::string& path, FilesystemStatus s) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    fs_[path] = s;
  }
  void Env(const std::string& name, std::string value) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    env_[name] = std::move(value);
  }

  // Figures read as they are when the probe runs.
  std::optional<LoadAverages> load = LoadAverages{0.5, 0.4, 0.3};
  int64_t cpus = 8;
  AllocatorFigures allocator{.in_use_bytes = 3 * kMiB, .obtained_bytes = 8 * kMiB};
  base::Result<std::string> host_name = std::string("planted-host");
  base::Result<std::string> working_dir = std::string("/work");
  base::Result<std::string> release = std::string("6.1.0-18-amd64");
  int64_t pid = 4242;
  int64_t parent_pid = 1;

  // Readers over this machine; it must outlive them.
  Readers MakeReaders() {
    Readers r;
    r.read_file = [this](const std::string& path) -> base::Result<std::string> {
      base::MutexLock lock(mu_);
      auto it = files_.find(path);
      if (it == files_.end() || it->second.empty()) return base::Fail("no such file " + path);
      std::string text = it->second.front();
      if (it->second.size() > 1) it->second.pop_front();
      return text;
    };
    r.list_dir = [this](const std::string& path) -> base::Result<std::vector<std::string>> {
      base::MutexLock lock(mu_);
      auto it = dirs_.find(path);
      if (it == dirs_.end()) return base::Fail("no such directory " + path);
      return it->second;
    };
    r.stat = [this](const std::string& path) -> base::Result<FileStatus> {
      base::MutexLock lock(mu_);
      auto it = stats_.find(path);
      if (it == stats_.end()) return base::Fail("no such path " + path);
      return it->second;
    };
    r.statvfs = [this](const std::string& path) -> base::Result<SpaceStatus> {
      base::MutexLock lock(mu_);
      auto it = space_.find(path);
      if (it == space_.end()) return base::Fail("statvfs failed");
      return it->second;
    };
    r.statfs = [this](const std::string& path) -> base::Result<FilesystemStatus> {
      base::MutexLock lock(mu_);
      auto it = fs_.find(path);
      if (it == fs_.end()) return base::Fail("statfs failed");
      return it->second;
    };
    r.load_averages = [this] { return load; };
    r.cpu_count = [this] { return cpus; };
    r.allocator = [this] { return allocator; };
    r.host_name = [this] { return host_name; };
    r.working_dir = [this] { return working_dir; };
    r.env = [this](const char* name) {
      base::MutexLock lock(mu_);
      auto it = env_.find(name);
      return it == env_.end() ? std::string() : it->second;
    };
    r.kernel_release = [this] { return release; };
    r.pid = [this] { return pid; };
    r.parent_pid = [this] { return parent_pid; };
    r.sleep = [this](std::chrono::milliseconds d) {
      base::MutexLock lock(mu_);
      now_ += d;
    };
    r.now = [this] {
      base::MutexLock lock(mu_);
      return now_;
    };
    return r;
  }

 private:
  base::Mutex mu_;
  std::map<std::string, std::deque<std::string>> files_ GUARDED_BY(mu_);
  std::map<std::string, std::vector<std::string>> dirs_ GUARDED_BY(mu_);
  std::map<std::string, FileStatus> stats_ GUARDED_BY(mu_);
  std::map<std::string, SpaceStatus> space_ GUARDED_BY(mu_);
  std::map<std::string, FilesystemStatus> fs_ GUARDED_BY(mu_);
  std::map<std::string, std::string> env_ GUARDED_BY(mu_);
  base::Clock::time_point now_ GUARDED_BY(mu_) = base::Clock::time_point() + std::chrono::hours(1);
};

}  // namespace fenwyr::probes::testing
