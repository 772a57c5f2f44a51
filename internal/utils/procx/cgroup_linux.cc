#include "internal/utils/procx/cgroup_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>
#include <vector>

namespace fenwyr::procx::internal {
namespace {

#ifdef FENWYR_PROCX_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

using Clock = std::chrono::steady_clock;

constexpr uint64_t kCloneIntoCgroup = 0x200000000ULL;

struct Runs {
  bool available = false;
  std::string own;   // this process's cgroup as /proc/self/cgroup names it
  std::string name;  // the runs' folder as /proc/<pid>/cgroup names it
  std::string path;  // the folder of this process's runs
  int kill_fd = -1;
};

std::atomic<bool> enabled{true};

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The "0::<path>" line of a /proc/<pid>/cgroup text, or "".
std::string UnifiedName(const std::string& text) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("0::", 0) == 0) return line.substr(3);
  }
  return "";
}

// Where the cgroup v2 hierarchy that holds `own` is mounted, joined with `own`; "" when none.
std::string OwnFolder(const std::string& own) {
  std::istringstream in(ReadText("/proc/self/mountinfo"));
  for (std::string line; std::getline(in, line);) {
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
    std::istringstream fields(line.substr(0, dash));
    std::string id, parent, dev, root, point;
    if (!(fields >> id >> parent >> dev >> root >> point)) continue;
    std::string rel = own;
    if (root != "/") {
      if (rel.rfind(root, 0) != 0) continue;
      rel = rel.substr(root.size());
    }
    if (rel == "/") rel.clear();
    return point + rel;
  }
  return "";
}

bool Alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

void WriteOne(int fd) {
  while (::write(fd, "1", 1) < 0 && errno == EINTR) {
  }
}

// Folders of clients that ended without cleaning up (killed with their keeper): what they left
// running is ended, and the folders removed once empty.
void RemoveStale(const std::string& own_folder, pid_t self) {
  DIR* d = ::opendir(own_folder.c_str());
  if (d == nullptr) return;
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (name.rfind("fenwyr-", 0) != 0) continue;
    char* end = nullptr;
    const long pid = std::strtol(e->d_name + 7, &end, 10);
    if (end == e->d_name + 7 || *end != '\0' || pid <= 0 || pid == self) continue;
    if (!Alive(static_cast<pid_t>(pid))) stale.emplace_back(name);
  }
  ::closedir(d);
  for (const std::string& name : stale) {
    std::string dir = own_folder;
    dir += "/" + name;
    const int kill_fd = ::open((dir + "/cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC);
    if (kill_fd >= 0) {
      WriteOne(kill_fd);
      ::close(kill_fd);
    }
    if (DIR* runs = ::opendir(dir.c_str())) {
      std::vector<std::string> children;
      while (dirent* e = ::readdir(runs)) {
        if (e->d_type == DT_DIR && std::strncmp(e->d_name, "run-", 4) == 0) {
          children.emplace_back(e->d_name);
        }
      }
      ::closedir(runs);
      for (const std::string& c : children) {
        std::string path = dir;
        path += "/" + c;
        ::rmdir(path.c_str());
      }
    }
    ::rmdir(dir.c_str());
  }
}

// Whether a child can be born in the cgroup of `dir_fd`: clone3 and its cgroup flag, and the
// right to put processes there.
bool CanCloneInto(int dir_fd) {
  CloneArgs a{};
  a.flags = kCloneIntoCgroup;
  a.exit_signal = SIGCHLD;
  a.cgroup = static_cast<uint64_t>(dir_fd);
  const long pid = ::syscall(SYS_clone3, &a, sizeof a);
  if (pid < 0) return false;
  if (pid == 0) ::_exit(0);
  while (::waitpid(static_cast<pid_t>(pid), nullptr, 0) < 0 && errno == EINTR) {
  }
  return true;
}

Runs Detect() {
  Runs r;
  if (kSanitized) return r;
  const pid_t self = ::getpid();
  r.own = UnifiedName(ReadText("/proc/self/cgroup"));
  if (r.own.empty()) return r;
  const std::string own_folder = OwnFolder(r.own);
  if (own_folder.empty()) return r;
  RemoveStale(own_folder, self);
  r.path = own_folder + "/fenwyr-" + std::to_string(self);
  r.name = (r.own == "/" ? "" : r.own) + "/fenwyr-" + std::to_string(self);
  if (::mkdir(r.path.c_str(), 0755) != 0 && errno != EEXIST) return r;
  const int dir_fd = ::open(r.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  r.kill_fd = ::open((r.path + "/cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC);
  if (dir_fd >= 0 && r.kill_fd >= 0 && CanCloneInto(dir_fd)) {
    r.available = true;
    // A folder of this pid left by an earlier client holds nothing of ours.
    WriteOne(r.kill_fd);
  } else {
    if (r.kill_fd >= 0) ::close(r.kill_fd);
    r.kill_fd = -1;
    ::rmdir(r.path.c_str());
  }
  if (dir_fd >= 0) ::close(dir_fd);
  return r;
}

const Runs& TheRuns() {
  static const Runs* runs = [] {
    auto* r = new Runs(Detect());
    // Each run removes its own cgroup; the folder goes with this process when it ends normally
    // (after a crash the next client's start removes it).
    if (r->available) std::atexit([] { ::rmdir(TheRuns().path.c_str()); });
    return r;
  }();
  return *runs;
}

}  // namespace

bool CgroupsAvailable() { return enabled.load() && TheRuns().available; }

void SetCgroupsForTesting(bool on) { enabled.store(on); }

int RunsKillFd() { return TheRuns().kill_fd; }

RunCgroup NewRunCgroup(uint64_t n) {
  RunCgroup cg;
  if (!CgroupsAvailable()) return cg;
  const Runs& runs = TheRuns();
  const std::string leaf = "run-" + std::to_string(n);
  cg.path = runs.path + "/" + leaf;
  if (::mkdir(cg.path.c_str(), 0755) != 0) return {};
  cg.dir_fd = ::open(cg.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (cg.dir_fd >= 0) {
    cg.kill_fd = ::openat(cg.dir_fd, "cgroup.kill", O_WRONLY | O_CLOEXEC);
    cg.events_fd = ::openat(cg.dir_fd, "cgroup.events", O_RDONLY | O_CLOEXEC);
  }
  if (cg.dir_fd < 0 || cg.kill_fd < 0 || cg.events_fd < 0) {
    RemoveRunCgroup(cg);
    return {};
  }
  cg.name = runs.name + "/" + leaf;
  return cg;
}

void KillCgroup(const RunCgroup& cg) {
  if (cg.kill_fd >= 0) WriteOne(cg.kill_fd);
}

void SignalCgroup(const RunCgroup& cg, int sig) {
  if (!cg.valid()) return;
  const int fd = ::openat(cg.dir_fd, "cgroup.procs", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  const char* p = text.c_str();
  while (*p != '\0') {
    char* end = nullptr;
    const long pid = std::strtol(p, &end, 10);
    if (end == p) break;
    if (pid > 0) ::kill(static_cast<pid_t>(pid), sig);
    p = end;
  }
}

bool WaitCgroupEmpty(const RunCgroup& cg, Clock::time_point until) {
  if (cg.events_fd < 0) return true;
  for (;;) {
    char buf[256];
    const ssize_t n = ::pread(cg.events_fd, buf, sizeof buf - 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    buf[n] = '\0';
    if (std::strstr(buf, "populated 0") != nullptr) return true;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    // The file signals a change of its content as a priority event.
    pollfd p{cg.events_fd, POLLPRI, 0};
    (void)::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
  }
}

bool InCgroup(pid_t pid, const RunCgroup& cg) {
  return cg.valid() && UnifiedName(ReadText("/proc/" + std::to_string(pid) + "/cgroup")) == cg.name;
}

bool InRunsCgroup(pid_t pid) {
  const Runs& runs = TheRuns();
  if (!runs.available) return false;
  const std::string name = UnifiedName(ReadText("/proc/" + std::to_string(pid) + "/cgroup"));
  return name.rfind(runs.name + "/", 0) == 0;
}

void RemoveRunCgroup(RunCgroup& cg) {
  for (int* fd : {&cg.kill_fd, &cg.events_fd, &cg.dir_fd}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  if (!cg.path.empty()) ::rmdir(cg.path.c_str());
  cg.path.clear();
}

namespace {

// A copy of this process (its page tables copied), which reports a failed start through a pipe.
pid_t SpawnCopied(const RunCgroup& cg, const ChildPlan& plan, int* pidfd) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return -errno;
  int fd = -1;
  CloneArgs a{};
  a.flags = kClonePidfd | kCloneIntoCgroup;
  a.pidfd = reinterpret_cast<uint64_t>(&fd);
  a.exit_signal = SIGCHLD;
  a.cgroup = static_cast<uint64_t>(cg.dir_fd);
  const long pid = ::syscall(SYS_clone3, &a, sizeof a);
  if (pid == 0) {
    const int e = ExecChild(plan);
    while (::write(report[1], &e, sizeof e) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  }
  const int clone_err = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return -clone_err;
  }
  int child_err = 0;
  ssize_t got;
  while ((got = ::read(report[0], &child_err, sizeof child_err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof child_err)) {
    while (::waitpid(static_cast<pid_t>(pid), nullptr, 0) < 0 && errno == EINTR) {
    }
    ::close(fd);
    return -child_err;
  }
  *pidfd = fd;
  return static_cast<pid_t>(pid);
}

#ifdef FENWYR_PROCX_SHARED_START

// A child sharing this process's memory and stopping the calling thread until it has exec'd or
// exited: `err` is how it tells a failed start.
struct SharedStart {
  const ChildPlan* plan;
  int err;
};

[[noreturn]] void SharedChild(void* arg) {
  auto* start = static_cast<SharedStart*>(arg);
  start->err = ExecChild(*start->plan);
  ::_exit(127);
}

// Returns -ENOSYS where the kernel refuses the shared start, for the copied one to be tried.
pid_t SpawnShared(const RunCgroup& cg, const ChildPlan& plan, int* pidfd) {
  // The child's stack, in this frame: the thread that owns it waits until the child is done.
  alignas(64) char stack[32 << 10];
  SharedStart start{&plan, 0};
  int fd = -1;
  CloneArgs a{};
  a.flags = kCloneVm | kCloneVfork | kClonePidfd | kCloneIntoCgroup;
  a.pidfd = reinterpret_cast<uint64_t>(&fd);
  a.exit_signal = SIGCHLD;
  a.stack = reinterpret_cast<uint64_t>(stack);
  a.stack_size = sizeof stack;
  a.cgroup = static_cast<uint64_t>(cg.dir_fd);
  // No handler of this process may run in the child, which shares its memory: every signal is
  // blocked until the child has set them all to their defaults.
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const long pid = Clone3Call(&a, SharedChild, &start);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid == -EINVAL || pid == -EPERM) return -ENOSYS;
  if (pid < 0) return static_cast<pid_t>(pid);
  if (start.err != 0) {
    while (::waitpid(static_cast<pid_t>(pid), nullptr, 0) < 0 && errno == EINTR) {
    }
    ::close(fd);
    return -start.err;
  }
  *pidfd = fd;
  return static_cast<pid_t>(pid);
}
#endif

}  // namespace

#ifdef FENWYR_PROCX_SHARED_START
long Clone3Call(CloneArgs* args, void (*fn)(void*), void* arg) {
  long ret;
  register void (*f)(void*) asm("r12") = fn;
  register void* x asm("r13") = arg;
  asm volatile(
      "syscall\n\t"
      "testq %%rax, %%rax\n\t"
      "jnz 1f\n\t"
      "xorl %%ebp, %%ebp\n\t"
      "movq %%r13, %%rdi\n\t"
      "callq *%%r12\n\t"
      "ud2\n"
      "1:"
      : "=a"(ret)
      : "0"(static_cast<long>(SYS_clone3)), "D"(args), "S"(sizeof *args), "r"(f), "r"(x)
      : "rcx", "r11", "memory");
  return ret;
}
#endif

pid_t SpawnInCgroup(const RunCgroup& cg, char* const* path_candidates, char* const* argv,
                    char* const* envp, int in, int out, int err, const char* dir, int* pidfd) {
  const ChildPlan plan{path_candidates, argv, envp, {in, out, err}, dir};
#ifdef FENWYR_PROCX_SHARED_START
  const pid_t pid = SpawnShared(cg, plan, pidfd);
  if (pid != -ENOSYS) return pid;
#endif
  return SpawnCopied(cg, plan, pidfd);
}

}  // namespace fenwyr::procx::internal
