#include "internal/utils/procx/reaper_linux.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// The reaper's own image (reaper_image_main.cc), where the build links one in.
#ifdef FENWYR_REAPER_IMAGE
extern "C" {
extern const char fenwyr_reaper_image_start[];
extern const char fenwyr_reaper_image_end[];
}
#endif

namespace fenwyr::procx::internal {
namespace {

// The image's descriptor in the reaper until its exec.
constexpr int kImageFd = kReaperReport + 1;

std::atomic<bool> namespaces_enabled{true};
// Cleared when the image could not be run: reapers are copies of this process from then on.
std::atomic<bool> image_runs{true};

// The image in a sealed memory file: exec'd by its descriptor, so no file a program could
// replace stands in for it, and nothing needs installing beside the executable.
int ImageFd() {
  static const int fd = [] {
#ifndef FENWYR_REAPER_IMAGE
    return -1;
#else
    constexpr unsigned kMfdExec = 0x10;  // where the kernel makes memory files unexecutable
    int m = ::memfd_create("fenwyr-reaper", MFD_CLOEXEC | MFD_ALLOW_SEALING | kMfdExec);
    if (m < 0 && errno == EINVAL)
      m = ::memfd_create("fenwyr-reaper", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (m < 0) return -1;
    const char* p = fenwyr_reaper_image_start;
    while (p < fenwyr_reaper_image_end) {
      const ssize_t n = ::write(m, p, static_cast<size_t>(fenwyr_reaper_image_end - p));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(m);
        return -1;
      }
      p += n;
    }
    (void)::fcntl(m, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    return m;
#endif
  }();
  return fd;
}

// How a reaper's namespaces are made: a PID namespace alone where this process may (its
// programs keep their user as it is), or inside a user namespace of its own.
enum class Ns { kNone, kPid, kUserAndPid };

uint64_t CloneFlags(Ns ns) {
  switch (ns) {
    case Ns::kNone:
      return 0;
    case Ns::kPid:
      return CLONE_NEWPID | CLONE_NEWNS;
    case Ns::kUserAndPid:
      return CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS;
  }
  return 0;
}

// What a reaper's child needs, all made before the clone.
struct Setup {
  const ChildPlan* plan;
  int control;  // the reaper's end of the socket
  int report;   // the write end of the pipe that tells a failed exec of the program
  int null_fd;
  int image;  // -1: the reaper stays a copy of this process
  char* const* argv;
  Ns ns;
  const char* uid_map;
  const char* gid_map;
  bool shared;  // the child shares this memory: it tells a failure in `err`
  int err;
  bool exec_failed;
};

bool WriteFile(const char* path, const char* text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const size_t n = std::strlen(text);
  const bool ok = ::write(fd, text, n) == static_cast<ssize_t>(n);
  ::close(fd);
  return ok;
}

// In the child born in the new namespaces: its user maps to this process's, and /proc shows the
// namespace's processes. Returns the errno that stopped it, or 0.
int EnterNamespaces(const Setup& s) {
  if (s.ns == Ns::kUserAndPid) {
    if (!WriteFile("/proc/self/setgroups", "deny") || !WriteFile("/proc/self/uid_map", s.uid_map) ||
        !WriteFile("/proc/self/gid_map", s.gid_map)) {
      return errno != 0 ? errno : EPERM;
    }
  }
  // Nothing mounted in the namespace reaches the rest of the system.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) return errno;
  if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    return errno;
  }
  return 0;
}

// Only async-signal-safe calls from here to the exec: this may be a fork of a threaded process,
// or share its memory.
[[noreturn]] void Fail(Setup* s, int err) {
  if (s->shared) {
    s->err = err;
  } else {
    const int32_t msg[2] = {err, -1};
    (void)::send(s->control, msg, sizeof msg, MSG_NOSIGNAL);
  }
  ::_exit(127);
}

[[noreturn]] void ReaperChild(void* arg) {
  Setup* s = static_cast<Setup*>(arg);
  // Every signal came blocked from the parent. A stray signal must not end the reaper before
  // what it holds; SIGCHLD stays at its default, or children would reap themselves.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction act {};
    act.sa_handler = sig == SIGCHLD ? SIG_DFL : SIG_IGN;
    ::sigaction(sig, &act, nullptr);
  }
  ::setpgid(0, 0);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  if (s->ns != Ns::kNone) {
    const int e = EnterNamespaces(*s);
    if (e != 0) Fail(s, e);
  }
  // Only what the reaper needs stays open: none of this process's other descriptors.
  const ChildPlan& plan = *s->plan;
  int keep[7] = {s->control, plan.from[0], plan.from[1], plan.from[2],
                 s->report,  s->image,     s->null_fd};
  for (int& fd : keep) {
    if (fd < 0) continue;
    fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 16);
    if (fd < 0) Fail(s, errno);
  }
  for (int i = 0; i < 5; ++i) {
    if (::dup2(keep[i], kReaperControl + i) < 0) Fail(s, errno);
  }
  if (keep[5] >= 0 && ::dup3(keep[5], kImageFd, O_CLOEXEC) < 0) Fail(s, errno);
  for (int fd = 0; fd < 3; ++fd) ::dup2(keep[6], fd);
  ::syscall(SYS_close_range, static_cast<unsigned>(kImageFd + (keep[5] >= 0 ? 1 : 0)), ~0u, 0u);
  if (keep[5] >= 0) {
    ::syscall(SYS_execveat, kImageFd, "", s->argv, plan.envp, AT_EMPTY_PATH);
    if (s->shared) {
      s->exec_failed = true;
      Fail(s, errno);
    }
    ::close(kImageFd);
  }
  ReaperMain(plan, s->ns != Ns::kNone);
}

Ns DetectNamespaces() {
#ifdef FENWYR_PROCX_SANITIZED
  return Ns::kNone;
#endif
  const std::string uid = std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1";
  const std::string gid = std::to_string(::getegid()) + " " + std::to_string(::getegid()) + " 1";
  for (Ns ns : {Ns::kPid, Ns::kUserAndPid}) {
    Setup s{};
    s.ns = ns;
    s.uid_map = uid.c_str();
    s.gid_map = gid.c_str();
    CloneArgs a{};
    a.flags = CloneFlags(ns);
    a.exit_signal = SIGCHLD;
    const long pid = ::syscall(SYS_clone3, &a, sizeof a);
    if (pid == 0) ::_exit(EnterNamespaces(s) == 0 ? 0 : 1);
    if (pid < 0) continue;
    int st = 0;
    while (::waitpid(static_cast<pid_t>(pid), &st, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return ns;
  }
  return Ns::kNone;
}

std::atomic<bool> namespaces_failed{false};

Ns NamespaceMode() {
  static const Ns mode = DetectNamespaces();
  if (!namespaces_enabled.load() || namespaces_failed.load()) return Ns::kNone;
  return mode;
}

// The pid a pidfd stands for, as this process sees it; 0 when gone or not known.
pid_t PidOf(int pidfd) {
  if (pidfd < 0) return 0;
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(pidfd));
  for (std::string line; std::getline(info, line);) {
    if (line.rfind("Pid:", 0) == 0) return std::max(0, std::atoi(line.c_str() + 4));
  }
  return 0;
}

// One try: 0, or the errno that stopped the start; `*retry` when the way it was tried failed
// (and is not tried again), not the program's start.
int SpawnOnce(const ChildPlan& plan, ReapedStart* out, bool* retry) {
  *retry = false;
  const Ns ns = NamespaceMode();
  const int image = image_runs.load() ? ImageFd() : -1;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return errno;
  int report[2] = {-1, -1};
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
    const int e = errno;
    for (int fd : {sv[0], sv[1], null_fd}) {
      if (fd >= 0) ::close(fd);
    }
    return e;
  }
  const std::string uid = std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1";
  const std::string gid = std::to_string(::getegid()) + " " + std::to_string(::getegid()) + " 1";
  // The image's arguments: whether it is first of a namespace, the directory, the candidates and
  // the program's own arguments.
  std::vector<std::string> head{"fenwyr-reaper", ns != Ns::kNone ? "1" : "0",
                                plan.dir != nullptr ? plan.dir : ""};
  size_t count = 0;
  for (char* const* c = plan.candidates; *c != nullptr; ++c) ++count;
  head.push_back(std::to_string(count));
  std::vector<char*> argv;
  size_t args = 0;
  for (char* const* a = plan.argv; *a != nullptr; ++a) ++args;
  argv.reserve(head.size() + count + args + 1);
  for (std::string& h : head) argv.push_back(h.data());
  for (char* const* c = plan.candidates; *c != nullptr; ++c) argv.push_back(*c);
  for (char* const* a = plan.argv; *a != nullptr; ++a) argv.push_back(*a);
  argv.push_back(nullptr);
  Setup s{&plan, sv[1],       report[1],   null_fd, image, argv.data(),
          ns,    uid.c_str(), gid.c_str(), false,   0,     false};

  // No handler of this process may run in the child before it has set its own.
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  long pid = -ENOSYS;
  int pidfd = -1;
#ifdef FENWYR_PROCX_SHARED_START
  // The child's stack, in this frame: this thread waits until the child has exec'd.
  alignas(64) char stack[32 << 10];
  if (image >= 0) {
    CloneArgs a{};
    a.flags = kCloneVm | kCloneVfork | kClonePidfd | CloneFlags(ns);
    a.pidfd = reinterpret_cast<uint64_t>(&pidfd);
    a.exit_signal = SIGCHLD;
    a.stack = reinterpret_cast<uint64_t>(stack);
    a.stack_size = sizeof stack;
    s.shared = true;
    pid = Clone3Call(&a, ReaperChild, &s);
    if (pid == -EINVAL || pid == -EPERM) pid = -ENOSYS;
  }
#endif
  if (pid == -ENOSYS) {
    s.shared = false;
    if (ns != Ns::kNone) {
      CloneArgs a{};
      a.flags = kClonePidfd | CloneFlags(ns);
      a.pidfd = reinterpret_cast<uint64_t>(&pidfd);
      a.exit_signal = SIGCHLD;
      pid = ::syscall(SYS_clone3, &a, sizeof a);
    } else {
      pid = ::fork();
    }
    if (pid == 0) ReaperChild(&s);
    if (pid < 0) pid = -errno;
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(sv[1]);
  ::close(report[1]);
  ::close(null_fd);
  auto fail = [&](int err) {
    ::close(sv[0]);
    if (report[0] >= 0) ::close(report[0]);
    if (pidfd >= 0) ::close(pidfd);
    if (pid > 0) {
      while (::waitpid(static_cast<pid_t>(pid), nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    return err;
  };
  if (pid < 0) {
    // Namespaces this user may make, refused now (a limit reached): plain reapers from now on.
    if (ns != Ns::kNone) {
      namespaces_failed = true;
      *retry = true;
    }
    return fail(static_cast<int>(-pid));
  }
  if (s.shared && s.err != 0) {
    if (s.exec_failed) {
      image_runs = false;
    } else {
      namespaces_failed = true;
    }
    *retry = true;
    return fail(s.err);
  }
  if (ns == Ns::kNone) ::setpgid(static_cast<pid_t>(pid), static_cast<pid_t>(pid));
  int32_t msg[2] = {0, 0};
  int program_fd = -1;
  {
    iovec iov{msg, sizeof msg};
    alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int))] = {};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = cbuf;
    m.msg_controllen = sizeof cbuf;
    ssize_t n;
    while ((n = ::recvmsg(sv[0], &m, MSG_WAITALL | MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
        std::memcpy(&program_fd, CMSG_DATA(c), sizeof program_fd);
      }
    }
    if (n != static_cast<ssize_t>(sizeof msg)) {
      if (program_fd >= 0) ::close(program_fd);
      return fail(EIO);
    }
  }
  // The program's pid as this process sees it, from the reaper's pidfd of it.
  const pid_t program = ns != Ns::kNone ? PidOf(program_fd) : msg[1];
  if (program_fd >= 0) ::close(program_fd);
  if (msg[0] != 0 && msg[1] == -1) {
    namespaces_failed = true;
    *retry = true;
    return fail(msg[0]);
  }
  if (msg[0] != 0) return fail(msg[0]);
  // The program's exec closes the pipe; a failed one tells why.
  int exec_err = 0;
  ssize_t got_err;
  while ((got_err = ::read(report[0], &exec_err, sizeof exec_err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  report[0] = -1;
  if (got_err == static_cast<ssize_t>(sizeof exec_err)) return fail(exec_err);
  if (pidfd < 0) pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return fail(errno);  // the reaper ends the program and itself
  out->reaper = static_cast<pid_t>(pid);
  out->program = program;
  out->pidfd = pidfd;
  out->control = sv[0];
  out->in_namespace = ns != Ns::kNone;
  return 0;
}

}  // namespace

int SpawnReaped(const ChildPlan& plan, ReapedStart* out) {
  for (;;) {
    bool retry = false;
    const int err = SpawnOnce(plan, out, &retry);
    if (!retry) return err;
  }
}

bool SignalReaped(int control, int sig) {
  const unsigned char b = static_cast<unsigned char>(sig);
  for (;;) {
    const ssize_t n = ::send(control, &b, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

void ReadReaper(int control, ReaperNews* news) {
  for (;;) {
    int32_t msg[2];
    // Each record is one send of eight bytes, which a stream socket of this host keeps whole.
    const ssize_t n = ::recv(control, msg, sizeof msg, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof msg)) return;
    if (msg[0] == kReaperAck) ++news->acks;
    if (msg[0] == kReaperEnd) {
      news->ended = true;
      news->wait_status = msg[1];
    }
  }
}

bool NamespacesAvailable() { return NamespaceMode() != Ns::kNone; }

void SetNamespacesForTesting(bool on) { namespaces_enabled.store(on); }

}  // namespace fenwyr::procx::internal
