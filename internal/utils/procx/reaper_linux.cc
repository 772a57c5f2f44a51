#include "internal/utils/procx/reaper_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace fenwyr::procx::internal {
namespace {

// The reaper's descriptors, at fixed numbers.
constexpr int kControl = 3;
constexpr int kIn = 4;
constexpr int kOut = 5;
constexpr int kErr = 6;
// How long the reaper goes on killing what keeps coming back before it gives up.
constexpr int64_t kEndAllMs = 10000;

// Everything below runs in the reaper, a fork of a threaded process: only async-signal-safe
// calls, nothing allocated, no lock taken.

int64_t NowMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

struct Program {
  pid_t pid = 0;
  bool reaped = false;
  int status = 0;
};

// Reaps every child that has exited; false once there is no child left.
bool ReapExited(Program& p) {
  for (;;) {
    int st = 0;
    const pid_t w = ::waitpid(-1, &st, WNOHANG);
    if (w > 0) {
      if (w == p.pid) {
        p.reaped = true;
        p.status = st;
      }
      continue;
    }
    if (w == 0) return true;
    if (errno == EINTR) continue;
    return false;
  }
}

// The list is read in pieces: a child's pid never spans two of them unless the buffer is full.
char children_buf[1 << 16];

// SIGKILL to every child the reaper has now; returns how many were listed.
int KillChildren() {
  const int fd = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t len = 0;
  for (;;) {
    const ssize_t n = ::read(fd, children_buf + len, sizeof children_buf - 1 - len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    len += static_cast<size_t>(n);
    if (len == sizeof children_buf - 1) break;
  }
  ::close(fd);
  int count = 0;
  pid_t v = 0;
  bool digits = false;
  for (size_t i = 0; i <= len; ++i) {
    const char c = i < len ? children_buf[i] : ' ';
    if (c >= '0' && c <= '9') {
      v = v * 10 + (c - '0');
      digits = true;
      continue;
    }
    if (digits && v > 0) {
      ::kill(v, SIGKILL);
      ++count;
    }
    v = 0;
    digits = false;
  }
  return count;
}

void DrainSignals(int sfd) {
  signalfd_siginfo info[8];
  while (::read(sfd, info, sizeof info) > 0) {
  }
}

// Kills the program's group and then, round after round, every child the reaper has: the
// children of each one killed come back to it, down to the last.
void EndAll(Program& p, int sfd) {
  if (!p.reaped) ::kill(-p.pid, SIGKILL);
  const int64_t give_up = NowMs() + kEndAllMs;
  while (ReapExited(p) && NowMs() < give_up) {
    const int listed = KillChildren();
    pollfd w{sfd, POLLIN, 0};
    (void)::poll(&w, 1, listed > 0 ? 100 : 10);
    DrainSignals(sfd);
  }
}

[[noreturn]] void ExitAs(int status) {
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  const int sig = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
  const rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(sig, &dfl, nullptr);
  sigset_t only;
  ::sigemptyset(&only);
  ::sigaddset(&only, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::kill(::getpid(), sig);
  ::_exit(128 + sig);
}

void SendAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

[[noreturn]] void ReaperMain(const ChildPlan& given, int control) {
  // Every signal came blocked from the parent. A stray signal must not end the reaper before
  // what it holds; SIGCHLD stays at its default, or children would reap themselves.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP || sig == SIGCHLD) continue;
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    ::sigaction(sig, &ign, nullptr);
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGCHLD, &dfl, nullptr);
  ::setpgid(0, 0);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  // Only what the reaper needs stays open: none of this process's other descriptors.
  int keep[4] = {control, given.from[0], given.from[1], given.from[2]};
  for (int& fd : keep) fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 16);
  for (int i = 0; i < 4; ++i) {
    if (keep[i] < 0 || ::dup3(keep[i], kControl + i, O_CLOEXEC) < 0) ::_exit(127);
  }
  ::syscall(SYS_close_range, static_cast<unsigned>(kErr + 1), ~0u, 0u);
  // The standard numbers hold /dev/null, so nothing opened later lands where the program's
  // streams go.
  for (int fd = 0; fd < 3; ++fd) ::close(fd);
  const int null_fd = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3 && null_fd == 0; ++fd) ::dup2(null_fd, fd);

  sigset_t chld;
  ::sigemptyset(&chld);
  ::sigaddset(&chld, SIGCHLD);
  ::pthread_sigmask(SIG_SETMASK, &chld, nullptr);
  const int sfd = ::signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
  int report[2];
  if (sfd < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
    const int32_t msg[2] = {errno, 0};
    SendAll(kControl, msg, sizeof msg);
    ::_exit(127);
  }
  ChildPlan plan = given;
  plan.from[0] = kIn;
  plan.from[1] = kOut;
  plan.from[2] = kErr;
  Program p;
  p.pid = ::fork();
  if (p.pid == 0) {
    const int e = ExecChild(plan);
    while (::write(report[1], &e, sizeof e) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  }
  int err = p.pid < 0 ? errno : 0;
  ::close(report[1]);
  if (p.pid > 0) {
    ::setpgid(p.pid, p.pid);
    int child_err = 0;
    ssize_t got;
    while ((got = ::read(report[0], &child_err, sizeof child_err)) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof child_err)) err = child_err;
  }
  ::close(report[0]);
  // The program's streams are the program's: the reaper must not keep them open.
  ::close(kIn);
  ::close(kOut);
  ::close(kErr);
  const int32_t msg[2] = {err, err == 0 ? p.pid : 0};
  SendAll(kControl, msg, sizeof msg);
  if (err != 0) {
    if (p.pid > 0) ::waitpid(p.pid, nullptr, 0);
    ::_exit(127);
  }

  for (;;) {
    pollfd fds[2] = {{sfd, POLLIN, 0}, {kControl, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if ((fds[0].revents & POLLIN) != 0) {
      DrainSignals(sfd);
      (void)ReapExited(p);
      if (p.reaped) break;
    }
    if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      unsigned char sig = 0;
      const ssize_t n = ::recv(kControl, &sig, 1, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // A SIGKILL asked for, or the client is gone (the end of the stream).
      if (n != 1 || sig == SIGKILL) break;
      if (!p.reaped) ::kill(-p.pid, sig);
    }
  }
  EndAll(p, sfd);
  ExitAs(p.reaped ? p.status : SIGKILL);  // a wait status of 9: killed by SIGKILL
}

}  // namespace

int SpawnReaped(const ChildPlan& plan, ReapedStart* out) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return errno;
  // No handler of this process may run in the copy before it has set its own.
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) ReaperMain(plan, sv[1]);
  const int fork_err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(sv[1]);
  if (pid < 0) {
    ::close(sv[0]);
    return fork_err;
  }
  ::setpgid(pid, pid);
  int32_t msg[2] = {0, 0};
  size_t got = 0;
  while (got < sizeof msg) {
    const ssize_t n = ::recv(sv[0], reinterpret_cast<char*>(msg) + got, sizeof msg - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  const int err = got < sizeof msg ? EIO : msg[0];
  if (err != 0) {
    ::close(sv[0]);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return err;
  }
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    const int e = errno;
    ::close(sv[0]);  // the reaper ends the program and itself
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return e;
  }
  out->reaper = pid;
  out->program = msg[1];
  out->pidfd = pidfd;
  out->control = sv[0];
  return 0;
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

}  // namespace fenwyr::procx::internal
