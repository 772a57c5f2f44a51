#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/fs.h>
#include <malloc.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/timex.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <thread>

#include "internal/tools/probes/bus.h"
#include "internal/tools/probes/readers.h"

namespace fenwyr::probes {
namespace {

// The files read are a few kilobytes; a mount table of a busy host is the largest.
constexpr size_t kMaxFileBytes = size_t{8} << 20;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

base::Result<std::string> ReadFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return base::Fail(base::ErrnoError("open " + path, errno));
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("read " + path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMaxFileBytes) return base::Fail("read " + path + ": file too large");
  }
  return out;
}

base::Result<std::vector<std::string>> ListDir(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return base::Fail(base::ErrnoError("open " + path, errno));
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

base::Result<FileStatus> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::ErrnoError("stat " + path, errno));
  return FileStatus{.device = st.st_dev, .inode = st.st_ino, .is_dir = S_ISDIR(st.st_mode)};
}

base::Result<bool> Exists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return base::Fail(base::ErrnoError("stat " + path, errno));
}

uint64_t Times(uint64_t count, uint64_t size) {
  if (size != 0 && count > std::numeric_limits<uint64_t>::max() / size) {
    return std::numeric_limits<uint64_t>::max();
  }
  return count * size;
}

base::Result<SpaceStatus> StatVFS(const std::string& path) {
  struct statvfs s {};
  if (::statvfs(path.c_str(), &s) != 0) {
    return base::Fail(base::ErrnoError("statvfs " + path, errno));
  }
  return SpaceStatus{.total_bytes = Times(s.f_blocks, s.f_frsize),
                     .free_bytes = Times(s.f_bfree, s.f_frsize),
                     .available_bytes = Times(s.f_bavail, s.f_frsize)};
}

base::Result<FilesystemStatus> StatFS(const std::string& path) {
  struct statfs s {};
  if (::statfs(path.c_str(), &s) != 0) {
    return base::Fail(base::ErrnoError("statfs " + path, errno));
  }
  FilesystemStatus out{.type = static_cast<int64_t>(s.f_type),
                       .max_name_length = static_cast<uint64_t>(s.f_namelen),
                       .read_only = (s.f_flags & ST_RDONLY) != 0,
                       .no_exec = (s.f_flags & ST_NOEXEC) != 0};
  // A directory of a file system that folds case says so in its attributes; a file system
  // without attributes (most network ones) answers ENOTTY, which leaves the flag clear.
  Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  int flags = 0;
  if (dir.get() >= 0 && ::ioctl(dir.get(), FS_IOC_GETFLAGS, &flags) == 0) {
    out.case_folded = (static_cast<unsigned>(flags) & FS_CASEFOLD_FL) != 0;
  }
  return out;
}

std::optional<LoadAverages> LoadAvg() {
  double v[3] = {};
  if (::getloadavg(v, 3) != 3) return std::nullopt;
  return LoadAverages{v[0], v[1], v[2]};
}

int64_t CpuCount() {
  // The mask grows until it holds every processor the kernel knows.
  for (int n = 1024; n <= (1 << 16); n *= 2) {
    cpu_set_t* set = CPU_ALLOC(n);
    if (set == nullptr) break;
    const size_t size = CPU_ALLOC_SIZE(n);
    CPU_ZERO_S(size, set);
    if (::sched_getaffinity(0, size, set) == 0) {
      const int count = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      return count;
    }
    const int err = errno;
    CPU_FREE(set);
    if (err != EINVAL) break;
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? online : 0;
}

AllocatorFigures Allocator() {
  const struct mallinfo2 m = ::mallinfo2();
  return AllocatorFigures{.in_use_bytes = m.uordblks + m.hblkhd,
                          .obtained_bytes = m.arena + m.hblkhd};
}

base::Result<std::string> HostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) {
    return base::Fail(base::ErrnoError("gethostname", errno));
  }
  return std::string(buf);
}

base::Result<std::string> WorkingDir() {
  std::string buf(4096, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      buf.resize(std::char_traits<char>::length(buf.c_str()));
      return buf;
    }
    if (errno != ERANGE || buf.size() >= (size_t{1} << 20)) {
      return base::Fail(base::ErrnoError("getcwd", errno));
    }
    buf.resize(buf.size() * 2);
  }
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

int PrefixLength(const sockaddr* mask) {
  if (mask == nullptr) return -1;
  const unsigned char* b = nullptr;
  size_t n = 0;
  if (mask->sa_family == AF_INET) {
    b = reinterpret_cast<const unsigned char*>(
        &reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    b = reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr;
    n = 16;
  } else {
    return -1;
  }
  int bits = 0;
  for (size_t i = 0; i < n; ++i) bits += std::popcount(static_cast<unsigned>(b[i]));
  return bits;
}

base::Result<std::vector<NetInterface>> Interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return base::Fail(base::ErrnoError("getifaddrs", errno));
  std::vector<NetInterface> out;
  // An interface appears once per address, with its link-level entry among them.
  auto find = [&](const char* name) -> NetInterface& {
    for (NetInterface& i : out) {
      if (i.name == name) return i;
    }
    return out.emplace_back(NetInterface{.name = name});
  };
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    NetInterface& i = find(a->ifa_name);
    const unsigned flags = a->ifa_flags;
    i.up = (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0;
    i.loopback = (flags & IFF_LOOPBACK) != 0;
    i.broadcast = (flags & IFF_BROADCAST) != 0;
    i.multicast = (flags & IFF_MULTICAST) != 0;
    i.point_to_point = (flags & IFF_POINTOPOINT) != 0;
    if (a->ifa_addr == nullptr) continue;
    NetAddress addr{.prefix = PrefixLength(a->ifa_netmask)};
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      const auto* b = reinterpret_cast<const uint8_t*>(&in->sin_addr);
      addr.bytes.assign(b, b + 4);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* in = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      addr.bytes.assign(in->sin6_addr.s6_addr, in->sin6_addr.s6_addr + 16);
    } else {
      continue;
    }
    i.addresses.push_back(std::move(addr));
  }
  ::freeifaddrs(list);
  return out;
}

base::Result<int64_t> OpenFdCount() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return base::Fail(base::ErrnoError("open /proc/self/fd", errno));
  // The listing's own descriptor is not one of the process's.
  const std::string own = std::to_string(::dirfd(dir));
  int64_t n = 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != ".." && name != own) ++n;
  }
  ::closedir(dir);
  return n;
}

base::Result<ResourceLimit> Limit(LimitKind kind) {
  struct rlimit l {};
  const int resource = kind == LimitKind::kOpenFiles ? RLIMIT_NOFILE : RLIMIT_NPROC;
  if (::getrlimit(resource, &l) != 0) return base::Fail(base::ErrnoError("getrlimit", errno));
  return ResourceLimit{.soft = l.rlim_cur == RLIM_INFINITY ? 0 : l.rlim_cur,
                       .hard = l.rlim_max == RLIM_INFINITY ? 0 : l.rlim_max,
                       .soft_unlimited = l.rlim_cur == RLIM_INFINITY,
                       .hard_unlimited = l.rlim_max == RLIM_INFINITY};
}

base::Result<ClockDiscipline> Discipline() {
  // Mode 0 only reads the kernel's state.
  struct timex t {};
  const int state = ::adjtimex(&t);
  if (state < 0) return base::Fail(base::ErrnoError("adjtimex", errno));
  return ClockDiscipline{.unsynchronized = state == TIME_ERROR || (t.status & STA_UNSYNC) != 0};
}

base::Result<std::string> KernelRelease() {
  struct utsname u {};
  if (::uname(&u) != 0) return base::Fail(base::ErrnoError("uname", errno));
  return std::string(u.release);
}

}  // namespace

Readers LinuxReaders() {
  return Readers{
      .read_file = ReadFile,
      .list_dir = ListDir,
      .exists = Exists,
      .stat = Stat,
      .statvfs = StatVFS,
      .statfs = StatFS,
      .load_averages = LoadAvg,
      .cpu_count = CpuCount,
      .allocator = Allocator,
      .host_name = HostName,
      .working_dir = WorkingDir,
      .env = Env,
      .env_defined = [](const char* name) { return std::getenv(name) != nullptr; },
      .kernel_release = KernelRelease,
      .pid = [] { return static_cast<int64_t>(::getpid()); },
      .parent_pid = [] { return static_cast<int64_t>(::getppid()); },
      .sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
      .now = [] { return base::Clock::now(); },
      .wall_now = [] { return std::chrono::system_clock::now(); },
      .interfaces = Interfaces,
      .stdin_is_terminal = [] { return ::isatty(STDIN_FILENO) == 1; },
      .effective_uid = [] { return static_cast<int64_t>(::geteuid()); },
      .open_fd_count = OpenFdCount,
      .resource_limit = Limit,
      .clock_discipline = Discipline,
      .service_units = [] { return ReadServiceUnits(); },
      .login_session = [] { return ReadLoginSession(); },
  };
}

std::shared_ptr<const Readers> SystemReaders() {
  static const auto* readers =
      new std::shared_ptr<const Readers>(std::make_shared<const Readers>(LinuxReaders()));
  return *readers;
}

}  // namespace fenwyr::probes
