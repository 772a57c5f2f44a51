#pragma once

// The seams through which the probes read the machine: every file and system call a probe makes
// goes through one of these function values, so a test can put a fake machine in their place.
// The system's table holds the Linux readers. A reader may block (a file system that no longer
// answers); the aggregate's deadline bounds what that costs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace fenwyr::probes {

struct FileStatus {
  uint64_t device = 0;
  bool is_dir = false;
};

struct SpaceStatus {
  uint64_t total_bytes = 0;
  uint64_t free_bytes = 0;
  // Free to an unprivileged user.
  uint64_t available_bytes = 0;
};

struct FilesystemStatus {
  // The file system's magic number (statfs f_type).
  int64_t type = 0;
  uint64_t max_name_length = 0;
  bool read_only = false;
  bool no_exec = false;
  // The directory looks names up ignoring case (its case-folding attribute is set).
  bool case_folded = false;
};

struct LoadAverages {
  double one = 0;
  double five = 0;
  double fifteen = 0;
};

// The C allocator's figures for this process.
struct AllocatorFigures {
  uint64_t in_use_bytes = 0;
  uint64_t obtained_bytes = 0;
};

struct Readers {
  // A small text file of /proc, /sys or /etc, read whole.
  std::function<base::Result<std::string>(const std::string& path)> read_file;
  // The entry names of a directory, "." and ".." left out.
  std::function<base::Result<std::vector<std::string>>(const std::string& dir)> list_dir;
  // stat(2), following links; statvfs(3); statfs(2) with the directory's case-folding attribute.
  std::function<base::Result<FileStatus>(const std::string& path)> stat;
  std::function<base::Result<SpaceStatus>(const std::string& path)> statvfs;
  std::function<base::Result<FilesystemStatus>(const std::string& path)> statfs;
  // getloadavg(3); nullopt when it fails.
  std::function<std::optional<LoadAverages>()> load_averages;
  // Processors this process may run on (sched_getaffinity); 0 when unknown.
  std::function<int64_t()> cpu_count;
  // mallinfo2(3).
  std::function<AllocatorFigures()> allocator;
  std::function<base::Result<std::string>()> host_name;
  std::function<base::Result<std::string>()> working_dir;
  // An environment variable; empty when unset.
  std::function<std::string(const char* name)> env;
  // uname(2)'s release.
  std::function<base::Result<std::string>()> kernel_release;
  std::function<int64_t()> pid;
  std::function<int64_t()> parent_pid;
  // The pause between two samples, and the clock they are timed with.
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<base::Clock::time_point()> now;
};

// The Linux readers.
Readers LinuxReaders();
// The table the tools use: the Linux readers, made once and never freed (a probe that outlives
// its call may still read through it at exit).
std::shared_ptr<const Readers> SystemReaders();

}  // namespace fenwyr::probes
