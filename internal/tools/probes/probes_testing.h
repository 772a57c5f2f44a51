/*
 * Tests fill a FakeMachine, pass the table from MakeReaders to a snapshot function and read the
 * result with OutputOf. Paths are looked up as exact strings in separate tables for contents,
 * listings, stat and space, so planting in one does not show in another unless the method says so;
 * Attr and EmptyDir keep the listings above them in step. The tables and clocks are guarded by a
 * mutex, but the public figures are not, so set those before a probe runs on another thread.
 * RunInner stands apart: it starts this test executable again under another program.
 */
#pragma once

// A fake machine for the probe tests: tables of files, paths and figures behind the reader seams.
// Nothing in it touches the real machine; its clock moves only when a probe sleeps.

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/tools/probes/frame.h"
#include "internal/tools/probes/readers.h"
#include "internal/tools/tool_result.h"
#include "tests/support/support.h"

namespace fenwyr::probes::testing {

inline constexpr uint64_t kKiB = uint64_t{1} << 10;

// The source tree: a real project root on this machine.
inline const std::string kSourceRoot = FENWYR_SOURCE_ROOT;

// Gives an empty string when the link cannot be read, since the error_code overload does not
// throw.
inline std::string SelfExe() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

// Runs one disabled case of this executable under `wrapper` and returns what it printed; the
// case must pass.
inline std::string RunInner(std::vector<std::string> wrapper, const std::string& test) {
  std::vector<std::string> argv = std::move(wrapper);
  // The wrapper's words come first, so it receives this executable and its flags as arguments; an
  // empty wrapper runs the executable directly. Disabled cases are skipped without the first flag.
  argv.insert(argv.end(), {SelfExe(), "--gtest_also_run_disabled_tests", "--gtest_filter=" + test});
  auto run = testsupport::RunProgram(argv);
  EXPECT_TRUE(run) << (run ? "" : run.error().message());
  // EXPECT_TRUE records the failure but does not stop, so return before `run` is dereferenced.
  if (!run) return "";
  EXPECT_EQ(run->exit_status, 0) << run->out << run->err;
  // An exit status of 0 is not enough: a case that skips itself also ends with 0. This line shows
  // that one test really passed.
  EXPECT_NE(run->out.find("[  PASSED  ] 1 test."), std::string::npos) << run->out << run->err;
  return run->out;
}

// A probe's output, which must be a JSON document of a successful call.
inline base::Json OutputOf(const tools::ToolResult& r) {
  // EXPECT, not ASSERT, because gtest's fatal assertions need a function returning void.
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
// Must agree with the 254:0 of the root line in kRootMountInfo, and kTmpDevice with the 0:24 of
// /tmp, so that a path's stat leads to its mount.
inline const uint64_t kRootDevice = makedev(254, 0);
inline const uint64_t kTmpDevice = makedev(0, 24);

class FakeMachine {
 public:
  // A small working machine that a test then changes. No directory listing is planted, so list_dir
  // fails for each path until Dir, Attr or EmptyDir adds it.
  FakeMachine() {
    files_["/proc/self/mountinfo"] = {kRootMountInfo};
    files_["/proc/self/status"] = {
        "Name:\tfenwyr\nVmStk:\t     132 kB\nVmRSS:\t   20480 kB\n"
        "Threads:\t7\n"};
    files_["/proc/uptime"] = {"7200.50 1000.00\n"};
    // The length is given because the arguments are separated by NUL bytes: 6 + 1 + 6 + 1 = 14.
    // Without it the string would end after the first word.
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
  // Leaves listings alone: a file planted by Attr is still named in its directory, but reading it
  // fails.
  void NoFile(const std::string& path) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    files_.erase(path);
  }
  // Replaces the whole listing, including names that Attr added before; a later Attr adds to it.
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
  // Asking whether anything is at `path` fails (a permission denied on the way there).
  void Unreadable(const std::string& path) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    unreadable_.insert(path);
  }
  // Adds a sysfs-like attribute file, its directory listed in the directory above it.
  void Attr(const std::string& path, const std::string& value) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    // A single entry, so each read gives the same text; it ends in a newline as sysfs files do.
    files_[path] = {value + "\n"};
    AddToParentLocked(path);
  }
  // A directory with nothing in it yet, listed in the directory above it.
  void EmptyDir(const std::string& path) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    // Keeps a listing that is already there, so the call never empties a directory.
    dirs_.try_emplace(path);
    AddToParentLocked(path);
  }

  // Figures read as they are when the probe runs.
  std::optional<LoadAverages> load = LoadAverages{0.5, 0.4, 0.3};
  int64_t cpus = 8;
  AllocatorFigures allocator{.in_use_bytes = 3 * kMiB, .obtained_bytes = 8 * kMiB};
  // Figures of type Result can be given an error instead, to make their reader fail.
  base::Result<std::string> host_name = std::string("planted-host");
  base::Result<std::string> working_dir = std::string("/work");
  base::Result<std::string> release = std::string("6.1.0-18-amd64");
  int64_t pid = 4242;
  int64_t parent_pid = 1;
  base::Result<std::vector<NetInterface>> interfaces = std::vector<NetInterface>{};
  bool stdin_tty = false;
  int64_t euid = 1000;
  base::Result<int64_t> open_fds = int64_t{12};
  base::Result<ResourceLimit> open_files_limit = ResourceLimit{.soft = 1024, .hard = 524288};
  base::Result<ResourceLimit> process_limit = ResourceLimit{.soft = 63000, .hard = 63000};
  base::Result<ClockDiscipline> discipline = ClockDiscipline{};
  // How far the wall clock jumps while a probe sleeps.
  std::chrono::milliseconds wall_jump{0};
  ServiceUnits units;
  LoginSession login;

  // Readers over this machine; it must outlive them.
  Readers MakeReaders() {
    // The functions hold `this`, not copies, so tables made by several calls share one clock and
    // one position in each file's successive contents, and changes made afterwards are seen. Give
    // each new member of Readers a function here: calling an empty std::function throws.
    Readers r;
    r.read_file = [this](const std::string& path) -> base::Result<std::string> {
      base::MutexLock lock(mu_);
      auto it = files_.find(path);
      if (it == files_.end() || it->second.empty()) return base::Fail("no such file " + path);
      std::string text = it->second.front();
      // The last text stays in place: contents A, B are read as A, B, B.
      if (it->second.size() > 1) it->second.pop_front();
      return text;
    };
    r.list_dir = [this](const std::string& path) -> base::Result<std::vector<std::string>> {
      base::MutexLock lock(mu_);
      auto it = dirs_.find(path);
      // Only list_dir and exists heed unreadable_; read_file and stat still answer for that path
      // and for those below it.
      if (it == dirs_.end() || unreadable_.contains(path)) {
        return base::Fail("no such directory " + path);
      }
      return it->second;
    };
    r.exists = [this](const std::string& path) -> base::Result<bool> {
      base::MutexLock lock(mu_);
      if (unreadable_.contains(path)) return base::Fail("permission denied " + path);
      return files_.contains(path) || dirs_.contains(path) || stats_.contains(path);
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
      // find, not operator[], which would insert the name and make env_defined true for it.
      auto it = env_.find(name);
      return it == env_.end() ? std::string() : it->second;
    };
    r.env_defined = [this](const char* name) {
      base::MutexLock lock(mu_);
      return env_.contains(name);
    };
    r.kernel_release = [this] { return release; };
    r.pid = [this] { return pid; };
    r.parent_pid = [this] { return parent_pid; };
    r.sleep = [this](std::chrono::milliseconds d) {
      base::MutexLock lock(mu_);
      // Returns at once. With a wall_jump of 5 s, a pause of 100 ms moves now_ by 100 ms and wall_
      // by 5.1 s, and each further pause jumps again.
      now_ += d;
      wall_ += d + wall_jump;
    };
    r.now = [this] {
      base::MutexLock lock(mu_);
      return now_;
    };
    r.wall_now = [this] {
      base::MutexLock lock(mu_);
      return wall_;
    };
    r.interfaces = [this] { return interfaces; };
    r.stdin_is_terminal = [this] { return stdin_tty; };
    r.effective_uid = [this] { return euid; };
    r.open_fd_count = [this] { return open_fds; };
    r.resource_limit = [this](LimitKind k) {
      return k == LimitKind::kOpenFiles ? open_files_limit : process_limit;
    };
    r.clock_discipline = [this] { return discipline; };
    r.service_units = [this] { return units; };
    r.login_session = [this] { return login; };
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
  // Starts away from the epoch, so a reading differs from a default time_point.
  base::Clock::time_point now_ GUARDED_BY(mu_) = base::Clock::time_point() + std::chrono::hours(1);
  std::chrono::system_clock::time_point wall_ GUARDED_BY(mu_) =
      std::chrono::system_clock::time_point() + std::chrono::hours(24 * 365 * 50);
  std::set<std::string> unreadable_ GUARDED_BY(mu_);

  // Climbs towards the root: /sys/class/thermal lists thermal in /sys/class and class in /sys,
  // then stops, so "/" itself gets no listing.
  void AddToParentLocked(const std::string& path) REQUIRES(mu_) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return;
    const std::string parent = path.substr(0, slash);
    std::vector<std::string>& names = dirs_[parent];
    const std::string name = path.substr(slash + 1);
    // Attributes of one device share their parents. Without this check BAT0 would be listed once
    // for each attribute, and a probe would count it several times.
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    AddToParentLocked(parent);
  }
};

}  // namespace fenwyr::probes::testing
