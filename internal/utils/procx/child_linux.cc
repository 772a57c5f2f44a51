#include "internal/utils/procx/child_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace fenwyr::procx::internal {

int ExecChild(const ChildPlan& plan) {
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
  ::setpgid(0, 0);
  // Sources first moved above the standard numbers, so that one dup2 cannot undo another.
  int from[3] = {plan.from[0], plan.from[1], plan.from[2]};
  for (int& f : from) {
    if (f >= 0 && f < 3) f = ::fcntl(f, F_DUPFD_CLOEXEC, 3);
  }
  for (int i = 0; i < 3; ++i) {
    if (from[i] >= 0 && ::dup2(from[i], i) < 0) return errno;
  }
  if (plan.dir != nullptr && ::chdir(plan.dir) != 0) return errno;
  int e = 0;
  bool denied = false;
  for (char* const* c = plan.candidates; *c != nullptr; ++c) {
    ::execve(*c, plan.argv, plan.envp);
    e = errno;
    if (e == EACCES) denied = true;
    if (e != ENOENT && e != ENOTDIR && e != EACCES && e != ESTALE && e != ENODEV &&
        e != ETIMEDOUT) {
      break;
    }
  }
  if (denied && (e == ENOENT || e == ENOTDIR)) e = EACCES;
  return e == 0 ? ENOENT : e;
}

namespace {

// How long the reaper goes on killing what keeps coming back before it gives up.
constexpr int64_t kEndAllMs = 10000;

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

void Send(int32_t kind, int32_t value) {
  const int32_t msg[2] = {kind, value};
  const char* p = reinterpret_cast<const char*>(msg);
  size_t n = sizeof msg;
  while (n > 0) {
    const ssize_t w = ::send(kReaperControl, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// The first record, with a pidfd of the program: in a namespace its pid here is not the
// client's.
void SendStart(int32_t err, pid_t pid) {
  const int pidfd = pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1;
  if (pidfd < 0) {
    Send(err, pid);
    return;
  }
  int32_t msg[2] = {err, pid};
  iovec iov{msg, sizeof msg};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  __builtin_memcpy(CMSG_DATA(c), &pidfd, sizeof pidfd);
  while (::sendmsg(kReaperControl, &m, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
  ::close(pidfd);
}

}  // namespace

[[noreturn]] void ReaperMain(const ChildPlan& given, bool first_of_namespace) {
  // They came open across the exec; the program gets its streams as 0, 1 and 2 only.
  for (int fd = kReaperControl; fd <= kReaperReport; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  sigset_t chld;
  ::sigemptyset(&chld);
  ::sigaddset(&chld, SIGCHLD);
  ::pthread_sigmask(SIG_SETMASK, &chld, nullptr);
  const int sfd = ::signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
  int go[2];
  if (sfd < 0 || ::pipe2(go, O_CLOEXEC) != 0) {
    Send(errno, 0);
    ::_exit(127);
  }
  ChildPlan plan = given;
  plan.from[0] = kReaperIn;
  plan.from[1] = kReaperOut;
  plan.from[2] = kReaperErr;
  Program p;
  p.pid = ::fork();
  if (p.pid == 0) {
    // The program starts once the reaper holds none of its streams and has told the client its
    // pid: one that stops the reaper at once can neither keep its own output from ending nor
    // hold up its start.
    ::close(go[1]);
    char c;
    while (::read(go[0], &c, 1) < 0 && errno == EINTR) {
    }
    const int e = ExecChild(plan);
    while (::write(kReaperReport, &e, sizeof e) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  }
  const int err = p.pid < 0 ? errno : 0;
  ::close(kReaperIn);
  ::close(kReaperOut);
  ::close(kReaperErr);
  ::close(kReaperReport);
  ::close(go[0]);
  if (p.pid > 0) ::setpgid(p.pid, p.pid);
  SendStart(err, err == 0 ? p.pid : 0);
  ::close(go[1]);  // the program's read ends: it may start
  if (err != 0) ::_exit(127);

  for (;;) {
    pollfd fds[2] = {{sfd, POLLIN, 0}, {kReaperControl, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if ((fds[0].revents & POLLIN) != 0) {
      DrainSignals(sfd);
      (void)ReapExited(p);
      if (p.reaped) break;
    }
    if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      unsigned char sig = 0;
      const ssize_t n = ::recv(kReaperControl, &sig, 1, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // The end of the stream: the client is gone.
      if (n != 1) break;
      Send(kReaperAck, sig);
      if (sig == SIGKILL) break;
      if (!p.reaped) ::kill(-p.pid, sig);
    }
  }
  // The first process of a namespace takes every other one with it when it exits.
  if (!first_of_namespace) EndAll(p, sfd);
  // A wait status of 9: killed by SIGKILL.
  Send(kReaperEnd, p.reaped ? p.status : SIGKILL);
  ::_exit(0);
}

}  // namespace fenwyr::procx::internal
