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

// What stat gives of a path: its device and inode (to tell files apart), and its kind.
struct FileStatus {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool is_dir = false;
};

// What statvfs gives of a volume's space.
struct SpaceStatus {
  uint64_t total_bytes = 0;
  uint64_t free_bytes = 0;
  // Free to an unprivileged user.
  uint64_t available_bytes = 0;
};

// What statfs and the folder's attribute flags give of a file system.
struct FilesystemStatus {
  // The file system's magic number (statfs f_type).
  int64_t type = 0;
  uint64_t max_name_length = 0;
  bool read_only = false;
  bool no_exec = false;
  // The directory looks names up ignoring case (its case-folding attribute is set).
  bool case_folded = false;
};

// The run queue's averages over 1, 5 and 15 minutes (getloadavg).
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

// One address of an interface: 4 bytes for IPv4, 16 for IPv6.
struct NetAddress {
  std::vector<uint8_t> bytes;
  // The on-link prefix length; -1 when the system gave none.
  int prefix = -1;
};

// One network interface as the system lists it (getifaddrs).
struct NetInterface {
  // Only to tell the interfaces apart inside the probes; never reported.
  std::string name;
  // Administratively up and its link running.
  bool up = false;
  bool loopback = false;
  bool broadcast = false;
  bool multicast = false;
  bool point_to_point = false;
  // The system lists an interface and its addresses at once; a fake machine may fail the
  // addresses of one.
  bool addresses_read = true;
  std::vector<NetAddress> addresses;
};

enum class LimitKind { kOpenFiles, kProcesses };

// One resource limit of this process (getrlimit).
struct ResourceLimit {
  uint64_t soft = 0;
  uint64_t hard = 0;
  bool soft_unlimited = false;
  bool hard_unlimited = false;
};

// Whether the kernel's clock is disciplined by a time service (adjtimex).
struct ClockDiscipline {
  bool unsynchronized = false;
};

// What a read-only call on the system bus gave.
enum class BusStatus {
  kOk,
  // No bus to connect to (none runs here, or the library is missing).
  kNoBus,
  // The bus answered, but the service it was asked for is not on it.
  kNoService,
  // The bus did not let us in, or not in time.
  kFailed,
  // Connected, but the call failed, was refused or was not answered in time.
  kCallFailed,
};

// The service manager's units of kind service, by their active state ("active", "inactive",
// "failed", "activating", ...).
struct ServiceUnits {
  BusStatus status = BusStatus::kNoBus;
  std::vector<std::string> active_states;
};

// The login manager's word on the session this process runs in (its own, else its user's
// graphical one).
struct LoginSession {
  BusStatus status = BusStatus::kNoBus;
  // There is such a session; false with kOk when the manager knows of none.
  bool found = false;
  // "x11", "wayland", "mir", "tty", "unspecified".
  std::string type;
  bool remote = false;
};

struct Readers {
  // A small text file of /proc, /sys or /etc, read whole.
  std::function<base::Result<std::string>(const std::string& path)> read_file;
  // The entry names of a directory, "." and ".." left out.
  std::function<base::Result<std::vector<std::string>>(const std::string& dir)> list_dir;
  // Whether something is at `path` (following links): false when nothing is (ENOENT, ENOTDIR),
  // an error when that cannot be told.
  std::function<base::Result<bool>(const std::string& path)> exists;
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
  // Whether it is set, perhaps to nothing.
  std::function<bool(const char* name)> env_defined;
  // uname(2)'s release.
  std::function<base::Result<std::string>()> kernel_release;
  std::function<int64_t()> pid;
  std::function<int64_t()> parent_pid;
  // The pause between two samples, and the clock they are timed with.
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<base::Clock::time_point()> now;
  // The wall clock, which may step.
  std::function<std::chrono::system_clock::time_point()> wall_now;

  // The network interfaces with their flags and addresses (getifaddrs).
  std::function<base::Result<std::vector<NetInterface>>()> interfaces;
  // The process's standard input is a terminal.
  std::function<bool()> stdin_is_terminal;
  std::function<int64_t()> effective_uid;
  // Descriptors this process has open.
  std::function<base::Result<int64_t>()> open_fd_count;
  std::function<base::Result<ResourceLimit>(LimitKind)> resource_limit;
  std::function<base::Result<ClockDiscipline>()> clock_discipline;
  // Read-only calls on the system bus, each bounded by a short timeout of its own.
  std::function<ServiceUnits()> service_units;
  std::function<LoginSession()> login_session;
};

// The Linux readers.
Readers LinuxReaders();
// The table the tools use: the Linux readers, made once and never freed (a probe that outlives
// its call may still read through it at exit).
std::shared_ptr<const Readers> SystemReaders();

}  // namespace fenwyr::probes
