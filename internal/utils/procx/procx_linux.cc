// Children on Linux: each run in a cgroup of its own where this process may make one
// (cgroup_linux.h), else under a reaper of its own (reaper_linux.h), and a run that keeps what it
// starts by posix_spawn into a new process group; one loop per run on a supervisor thread that
// polls the output pipes, a pidfd for the exit and an eventfd for stop requests. A run ends when
// its leader has exited and its output has drained for a moment: whatever it left holding the
// pipes is not waited for. This process is a child subreaper too, so orphans that escaped a run
// (a reaper killed from outside) are re-parented here; they are recognised by the run's cgroup,
// group or the marker every run's environment carries, killed and reaped when the run ends. A
// keeper process forked once kills the runs' cgroups, and shares the table of the live runs'
// groups and kills them, when this process dies.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "internal/base/mutex.h"
#include "internal/utils/procx/cgroup_linux.h"
#include "internal/utils/procx/procx.h"
#include "internal/utils/procx/reaper_linux.h"

extern char** environ;

namespace fenwyr::procx {
namespace {

using Clock = std::chrono::steady_clock;

// Output is read in pieces of this size, standard output from a pipe of kPipeBytes: a fast
// writer then wakes the reader a few times per megabyte rather than every few pages.
constexpr size_t kChunk = size_t{128} << 10;
constexpr int kPipeBytes = 256 << 10;
constexpr char kMarkerKey[] = "FENWYR_PROCX_RUN=";
// After the leader's exit, how long output is still read: what the run left behind may hold the
// pipes for ever.
constexpr std::chrono::milliseconds kDrainAfterExit{200};
// How long the end of a run waits for the processes of its cgroup to be gone.
constexpr std::chrono::seconds kCgroupEmptyWait{5};
// How long a reaper has to take a request to end its run, and then to end it: one that does not
// is stopped or stuck, and the run is ended from here.
constexpr std::chrono::milliseconds kReaperAnswer{500};
constexpr std::chrono::seconds kReaperEndAll{12};
// How long a Process's destruction waits for its run to end: the supervisor finishes it alone
// after that, its handlers no longer called.
constexpr std::chrono::seconds kDestroyWait{10};

// ---- the keeper -------------------------------------------------------------------------------

constexpr size_t kKeeperSlots = 16384;
static_assert(std::atomic<int32_t>::is_always_lock_free, "shared with another process");

// The groups of the live runs, in memory shared with the keeper: a slot holds a group or 0.
// Recording a run costs no system call and never wakes the keeper.
std::atomic<int32_t>* keeper_groups = nullptr;
pid_t keeper_pid = 0;
// Opened once: a child's standard streams are duplicated from them instead of opened anew.
int null_in = -1;
int null_out = -1;
// This process's id and its main thread's directory in /proc, taken once.
pid_t self_pid = 0;
int main_task_dir = -1;

[[noreturn]] void KeeperMain(int in, int runs_kill) {
  // Only async-signal-safe calls from here: this is a fork of a threaded process.
  ::setsid();
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGPIPE, SIGQUIT}) ::sigaction(sig, &ign, nullptr);
  ::dup2(in, 3);
  if (runs_kill >= 0) ::dup2(runs_kill, 4);
  ::syscall(SYS_close_range, runs_kill >= 0 ? 5u : 4u, ~0u, 0u);
  for (int fd = 0; fd < 3; ++fd) ::close(fd);
  // Nothing is ever written: the read ends when the last writer, this process's parent, is gone.
  char c;
  while (::read(3, &c, 1) < 0 && errno == EINTR) {
  }
  // Every run's cgroup at once; the keeper itself lives outside them.
  if (runs_kill >= 0) {
    while (::write(4, "1", 1) < 0 && errno == EINTR) {
    }
  }
  for (size_t i = 0; i < kKeeperSlots; ++i) {
    const int32_t g = keeper_groups[i].load();
    if (g > 0) ::kill(-g, SIGKILL);
  }
  ::_exit(0);
}

void StartKeeper() {
  void* mem = ::mmap(nullptr, kKeeperSlots * sizeof(std::atomic<int32_t>), PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ::munmap(mem, kKeeperSlots * sizeof(std::atomic<int32_t>));
    return;
  }
  keeper_groups = static_cast<std::atomic<int32_t>*>(mem);
  const int runs_kill = internal::RunsKillFd();
  const pid_t pid = ::fork();
  if (pid == 0) KeeperMain(fds[0], runs_kill);
  ::close(fds[0]);
  if (pid < 0) {
    ::close(fds[1]);
    keeper_groups = nullptr;
    ::munmap(mem, kKeeperSlots * sizeof(std::atomic<int32_t>));
    return;
  }
  // The write end stays open, unused, for as long as this process lives.
  keeper_pid = pid;
}

void KeeperAdd(pid_t pgid) {
  if (keeper_groups == nullptr) return;
  for (size_t i = 0; i < kKeeperSlots; ++i) {
    if (keeper_groups[i].load(std::memory_order_relaxed) != 0) continue;
    int32_t free_slot = 0;
    if (keeper_groups[i].compare_exchange_strong(free_slot, pgid)) return;
  }
}

void KeeperRemove(pid_t pgid) {
  if (keeper_groups == nullptr) return;
  for (size_t i = 0; i < kKeeperSlots; ++i) {
    if (keeper_groups[i].load(std::memory_order_relaxed) != pgid) continue;
    int32_t mine = pgid;
    if (keeper_groups[i].compare_exchange_strong(mine, 0)) return;
  }
}

void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    // A child that closes its input must not kill us through a write to it.
    struct sigaction cur {};
    if (::sigaction(SIGPIPE, nullptr, &cur) == 0 && cur.sa_handler == SIG_DFL) {
      ::signal(SIGPIPE, SIG_IGN);
    }
    self_pid = ::getpid();
    const std::string task =
        "/proc/" + std::to_string(self_pid) + "/task/" + std::to_string(self_pid);
    main_task_dir = ::open(task.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    (void)internal::CgroupsAvailable();  // decided before the keeper, which needs the answer
    StartKeeper();
    null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    null_out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  });
}

// ---- runs and their orphans ---------------------------------------------------------------

std::atomic<uint64_t> next_run{0};

// Leaders of the runs not yet reaped; the sweep never touches them.
base::Mutex live_mu;
std::set<pid_t> live_leaders GUARDED_BY(live_mu);
// Processes left running on purpose (keep_descendants) that were re-parented here; reaped once
// they have exited.
std::set<pid_t> adopted GUARDED_BY(live_mu);

bool ReadSmallFile(int dir, const std::string& path, std::string* out, size_t limit) {
  const int fd = ::openat(dir, path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out->append(buf, static_cast<size_t>(n));
    if (out->size() >= limit) break;
  }
  ::close(fd);
  return true;
}

// Bumped after every reap here: a reap while the children are listed can make the list skip
// one (it is read a page at a time, by position).
std::atomic<uint64_t> reaps{0};

std::vector<pid_t> PidList(int dir, const std::string& path) {
  std::vector<pid_t> out;
  std::string text;
  if (!ReadSmallFile(dir, path, &text, 1 << 20)) return out;
  const char* p = text.c_str();
  while (*p != '\0') {
    char* end = nullptr;
    const long v = std::strtol(p, &end, 10);
    if (end == p) break;
    if (v > 0) out.push_back(static_cast<pid_t>(v));
    p = end;
  }
  return out;
}

// A subreaper's orphans are re-parented to its first live thread, the main one while this
// process runs; the other threads' children are only the leaders they spawned.
std::vector<pid_t> Children() {
  std::vector<pid_t> out;
  for (int i = 0; i < 8; ++i) {
    const uint64_t before = reaps.load();
    out = PidList(main_task_dir, "children");
    if (reaps.load() == before) break;
  }
  return out;
}

// What /proc/<pid>/stat tells (also of a zombie).
struct ProcStat {
  char state = 0;
  pid_t pgrp = 0;
  uint64_t start = 0;    // ticks since boot: with the pid, who the process is
  uint64_t env_end = 0;  // 0 while a new program's image is being set up
};

bool ReadStat(pid_t pid, ProcStat* st) {
  std::string stat;
  if (!ReadSmallFile(AT_FDCWD, "/proc/" + std::to_string(pid) + "/stat", &stat, 4096)) {
    return false;
  }
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  // The fields after the name, from the state (the third) on.
  const char* p = stat.c_str() + close + 1;
  while (*p == ' ') ++p;
  if (*p == '\0') return false;
  st->state = *p++;
  for (int field = 4; field <= 51; ++field) {
    char* end = nullptr;
    const unsigned long long v = std::strtoull(p, &end, 10);
    if (end == p) return field > 5;
    p = end;
    if (field == 5) st->pgrp = static_cast<pid_t>(v);
    if (field == 22) st->start = v;
    if (field == 51) st->env_end = v;
  }
  return true;
}

// The process group in /proc/<pid>/stat (also for a zombie), or 0; its state letter in `*state`.
pid_t GroupOf(pid_t pid, char* state = nullptr) {
  ProcStat st;
  if (!ReadStat(pid, &st)) return 0;
  if (state != nullptr) *state = st.state;
  return st.pgrp;
}

enum class Marked { kNo, kYes, kUnsure };

// Whether the process's environment carries the run's marker. A zombie's environment is gone,
// and a process between two programs shows none for a moment: kUnsure then, to be asked again.
Marked CarriesMarker(pid_t pid, const std::string& marker, const ProcStat& st) {
  std::string env;
  const std::string path = "/proc/" + std::to_string(pid) + "/environ";
  // A read opened before an exec and done after it finds nothing: the second is opened after.
  for (int i = 0; i < 2; ++i) {
    if (!ReadSmallFile(AT_FDCWD, path, &env, 1 << 20)) return Marked::kNo;
    if (!env.empty()) break;
    ProcStat now;
    if (!ReadStat(pid, &now) || now.state == 'Z' || now.state == 'X') return Marked::kNo;
    if (now.env_end == 0 || now.start != st.start) return Marked::kUnsure;
  }
  if (env.empty()) return Marked::kNo;  // a program started with no environment at all
  const std::string needle = marker + '\0';
  if (env.compare(0, needle.size(), needle) == 0) return Marked::kYes;
  return env.find('\0' + needle) != std::string::npos ? Marked::kYes : Marked::kNo;
}

void KillAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  ++reaps;
}

// Processes by their pid and start time.
using Known = std::set<std::pair<pid_t, uint64_t>>;

// The children of every thread of `pid`.
std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> kids;
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(task.c_str());
  if (d == nullptr) return kids;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    for (pid_t k : PidList(::dirfd(d), std::string(e->d_name) + "/children")) kids.push_back(k);
  }
  ::closedir(d);
  return kids;
}

// Adds the descendants of `leader` reached through the members of its group, by pid and start
// time, and the processes in `before`. Taken when the group is signalled: a member that leaves
// the group just then still dies of the signal, in a session of its own where neither group nor
// environment tells whose it was.
void RememberTree(pid_t leader, std::vector<pid_t> before, Known* known) {
  constexpr size_t kMaxKnown = 1 << 16;
  std::set<pid_t> walked{leader};
  std::vector<pid_t> members{leader};
  std::vector<pid_t> kids = std::move(before);
  while (!members.empty() && known->size() < kMaxKnown) {
    const pid_t m = members.back();
    members.pop_back();
    for (pid_t k : ChildrenOf(m)) kids.push_back(k);
    std::sort(kids.begin(), kids.end());
    kids.erase(std::unique(kids.begin(), kids.end()), kids.end());
    for (pid_t k : kids) {
      ProcStat st;
      if (!ReadStat(k, &st)) continue;
      known->emplace(k, st.start);
      if (st.pgrp == leader && walked.insert(k).second) members.push_back(k);
    }
    kids.clear();
  }
}

struct PassResult {
  int found = 0;   // the run's processes killed and reaped
  int unsure = 0;  // processes that could not be told apart yet
};

// One pass over this process's children: the run's processes (its group, those remembered when
// it was signalled, or its marker) are killed and reaped, or, for a run that keeps its
// descendants, noted as adopted. Reaps adopted processes that have exited meanwhile.
PassResult SweepPass(pid_t pgid, const std::string& marker, bool keep, const Known& known) {
  std::set<pid_t> skip;
  {
    base::MutexLock lock(live_mu);
    skip = live_leaders;
    for (auto it = adopted.begin(); it != adopted.end();) {
      if (::waitpid(*it, nullptr, WNOHANG) != 0) {
        it = adopted.erase(it);
        ++reaps;
      } else {
        ++it;
      }
    }
    skip.insert(adopted.begin(), adopted.end());
  }
  skip.insert(keeper_pid);
  PassResult r;
  for (pid_t pid : Children()) {
    if (skip.count(pid) != 0) continue;
    ProcStat st;
    if (!ReadStat(pid, &st)) continue;
    bool ours = (pgid > 0 && st.pgrp == pgid) || known.count({pid, st.start}) != 0;
    if (!ours) {
      const Marked m = CarriesMarker(pid, marker, st);
      if (m == Marked::kUnsure) ++r.unsure;
      ours = m == Marked::kYes;
    }
    if (!ours) continue;
    if (keep) {
      base::MutexLock lock(live_mu);
      adopted.insert(pid);
      continue;
    }
    KillAndReap(pid);
    ++r.found;
  }
  return r;
}

// Ends what is left of a run whose leader has been reaped: passes until none of its processes
// is found, none is left in doubt and its group is empty (members that are still dying are
// re-parented here).
void Sweep(pid_t pgid, const std::string& marker, bool keep, const Known& known) {
  const auto give_up = Clock::now() + std::chrono::seconds(5);
  for (;;) {
    const PassResult r = SweepPass(pgid, marker, keep, known);
    if (keep) return;
    const bool group_left = ::kill(-pgid, 0) == 0;
    if (r.found == 0 && r.unsure == 0 && !group_left) return;
    if (Clock::now() > give_up) return;
    if (group_left) ::kill(-pgid, SIGKILL);
    // A process between two programs needs the processor to get on.
    if (group_left || (r.found == 0 && r.unsure > 0)) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
}

// The children of this process that the sweeps may take: neither the leader of a live run, nor
// a process kept on purpose, nor the keeper.
std::vector<pid_t> SweepableChildren() {
  std::set<pid_t> skip;
  {
    base::MutexLock lock(live_mu);
    skip = live_leaders;
    skip.insert(adopted.begin(), adopted.end());
  }
  skip.insert(keeper_pid);
  std::vector<pid_t> out;
  for (pid_t pid : Children()) {
    if (skip.count(pid) == 0) out.push_back(pid);
  }
  return out;
}

// Ends a run in a cgroup: every process in it at once, then the orphans it left here are reaped
// once all have exited (and orphans of earlier runs that came here since, now zombies).
void SweepCgroup(internal::RunCgroup& cg) {
  internal::KillCgroup(cg);
  (void)internal::WaitCgroupEmpty(cg, Clock::now() + kCgroupEmptyWait);
  for (pid_t pid : SweepableChildren()) {
    char state = 0;
    const bool zombie_of_a_run =
        GroupOf(pid, &state) != 0 && state == 'Z' && internal::InRunsCgroup(pid);
    if (internal::InCgroup(pid, cg) || zombie_of_a_run) KillAndReap(pid);
  }
  internal::RemoveRunCgroup(cg);
}

std::string SignalName(int sig) {
  const char* d = ::sigdescr_np(sig);
  std::string s = d != nullptr ? d : "signal " + std::to_string(sig);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    Reset();
    fd = std::exchange(o.fd, -1);
    return *this;
  }
  ~Fd() { Reset(); }
  void Reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

}  // namespace

struct Process::State {
  pid_t pid = 0;  // the leader: the program, or its reaper
  pid_t program = 0;
  Fd control;  // the reaper's (reaper_linux.h); without one the run is swept from here
  bool in_namespace = false;  // the reaper's end is the end of every process of the run
  std::chrono::milliseconds grace{kDefaultGrace};
  bool keep = false;
  std::string marker;
  internal::RunCgroup cg;  // invalid: the run keeps to its process group
  Fd out, err, pidfd, evfd;
  std::unique_ptr<LineSplitter> out_lines, err_lines;

  base::Mutex stdin_mu;
  Fd stdin_w GUARDED_BY(stdin_mu);
  bool has_stdin = false;

  base::Mutex mu;
  base::CondVar cv;
  bool ctx_done GUARDED_BY(mu) = false;
  bool stop_sent GUARDED_BY(mu) = false;
  bool killed GUARDED_BY(mu) = false;
  bool reaping GUARDED_BY(mu) = false;  // the leader is being reaped: its pid may be reused
  bool done GUARDED_BY(mu) = false;
  bool waited GUARDED_BY(mu) = false;
  base::Status result GUARDED_BY(mu);
  int exit_code GUARDED_BY(mu) = 0;
  int term_signal GUARDED_BY(mu) = 0;
  base::Error out_err GUARDED_BY(mu);
  Known signalled GUARDED_BY(mu);  // the run's processes when its group was signalled
  // Requests sent to the reaper, and when it must have taken them all (after a SIGKILL asked
  // for) or ended the run (once it has taken it).
  int requests GUARDED_BY(mu) = 0;
  std::optional<Clock::time_point> reaper_due GUARDED_BY(mu);
  bool killing GUARDED_BY(mu) = false;
  bool forced GUARDED_BY(mu) = false;  // the reaper was killed from here
  internal::ReaperNews news;           // the supervisor's only

  // Held while a handler runs; once the Process is gone without its run's end, none runs again.
  base::Mutex feed_mu;
  bool abandoned GUARDED_BY(feed_mu) = false;

  base::Context::Registration ctx_reg;

  void Wake() {
    const uint64_t one = 1;
    while (::write(evfd.fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
  // Signals the run's cgroup, and its group unless the leader is being reaped (its pid could
  // name another group then); without a cgroup, the run's processes are remembered too.
  bool SignalGroup(int sig, bool remember = true) REQUIRES(mu) {
    // The reaper knows whether the program's group is still the program's.
    if (control.fd >= 0) {
      if (reaping || forced) return false;
      if (internal::SignalReaped(control.fd, sig)) {
        ++requests;
        if (sig == SIGKILL && !killing) {
          killing = true;
          reaper_due = Clock::now() + kReaperAnswer;
        }
        return true;
      }
      if (sig != SIGKILL) return false;
      ForceEnd();
      return true;
    }
    if (cg.valid()) {
      if (sig == SIGKILL) {
        internal::KillCgroup(cg);
      } else {
        internal::SignalCgroup(cg, sig);
      }
    }
    if (reaping) return cg.valid();
    remember = remember && !cg.valid() && !keep;
    std::vector<pid_t> before;
    if (remember) {
      // Before the signal as well: a member that dies of it at once re-parents its children
      // here, out of the later walk's reach, among them any that left the group just then. The
      // leader's children are listed once more last, for those born during the first walk.
      RememberTree(pid, {}, &signalled);
      before = ChildrenOf(pid);
    }
    ::kill(-pid, sig);
    if (remember) RememberTree(pid, std::move(before), &signalled);
    return true;
  }
  // Ends a run whose reaper does not answer: what the run is known to have started (the members
  // of the program's group, their children, and the reaper's children), then the reaper itself.
  void ForceEnd() REQUIRES(mu) {
    if (forced) return;
    forced = true;
    killed = true;
    reaper_due.reset();
    if (in_namespace) {
      ::syscall(SYS_pidfd_send_signal, pidfd.fd, SIGKILL, nullptr, 0);
      return;
    }
    if (program > 0) RememberTree(program, ChildrenOf(pid), &signalled);
    ::syscall(SYS_pidfd_send_signal, pidfd.fd, SIGKILL, nullptr, 0);
    // A program not yet reaped holds its pid, and with it its group's id.
    const bool held = std::any_of(signalled.begin(), signalled.end(),
                                  [&](const auto& k) { return k.first == program; });
    if (held && program > 0) ::kill(-program, SIGKILL);
    for (const auto& [p, start] : signalled) {
      ProcStat st;
      if (ReadStat(p, &st) && st.start == start) ::kill(p, SIGKILL);
    }
  }
  // Hands output to its handler unless the Process is gone.
  void Feed(LineSplitter& lines, std::string_view chunk) {
    base::MutexLock lock(feed_mu);
    if (!abandoned) lines.Feed(chunk);
  }
  void Finish(LineSplitter& lines) {
    base::MutexLock lock(feed_mu);
    if (!abandoned) lines.Finish();
  }
  void RecordOutputErr(const base::Error& e) {
    base::MutexLock lock(mu);
    if (out_err.empty()) out_err = e;
  }
  void Loop();
};

void Process::State::Loop() {
  bool exited = false;
  std::optional<Clock::time_point> kill_at;
  std::optional<Clock::time_point> drain_until;
  // A supervisor thread serves one run at a time and keeps its buffer for the next.
  thread_local std::vector<char> chunk(kChunk);
  char* const buf = chunk.data();
  auto drain = [&](Fd& fd, LineSplitter& lines) {
    for (int i = 0; i < 4; ++i) {
      const ssize_t n = ::read(fd.fd, buf, kChunk);
      if (n > 0) {
        Feed(lines, std::string_view(buf, static_cast<size_t>(n)));
        if (static_cast<size_t>(n) < kChunk) return;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      if (n < 0) RecordOutputErr(base::ErrnoError("read output", errno));
      Finish(lines);
      fd.Reset();
      return;
    }
  };
  while (!exited || ((out.fd >= 0 || err.fd >= 0) && Clock::now() < *drain_until)) {
    std::optional<Clock::time_point> reaper_due_now;
    {
      base::MutexLock lock(mu);
      reaper_due_now = reaper_due;
    }
    pollfd pfds[5];
    int n = 0;
    const int i_out = out.fd >= 0 ? n++ : -1;
    if (i_out >= 0) pfds[i_out] = {out.fd, POLLIN, 0};
    const int i_err = err.fd >= 0 ? n++ : -1;
    if (i_err >= 0) pfds[i_err] = {err.fd, POLLIN, 0};
    const int i_pid = !exited ? n++ : -1;
    if (i_pid >= 0) pfds[i_pid] = {pidfd.fd, POLLIN, 0};
    const int i_ev = n++;
    pfds[i_ev] = {evfd.fd, POLLIN, 0};
    // The reaper's answers, while one is awaited.
    const int i_ctl = !exited && reaper_due_now ? n++ : -1;
    if (i_ctl >= 0) pfds[i_ctl] = {control.fd, POLLIN, 0};
    bool sweeping;
    {
      base::MutexLock lock(mu);
      sweeping = killed;
    }
    int timeout = -1;
    for (const auto& at : {kill_at, drain_until, reaper_due_now}) {
      if (!at) continue;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*at - Clock::now());
      const int ms = static_cast<int>(std::max<int64_t>(0, left.count()));
      if (timeout < 0 || ms < timeout) timeout = ms;
    }
    // After a kill, orphans holding the pipes are swept until the pipes close.
    if (sweeping && !cg.valid() && control.fd < 0 && (timeout < 0 || timeout > 20)) timeout = 20;
    const int ready = ::poll(pfds, static_cast<nfds_t>(n), timeout);
    if (ready < 0 && errno != EINTR) break;
    if (i_out >= 0 && (pfds[i_out].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      drain(out, *out_lines);
    }
    if (i_err >= 0 && (pfds[i_err].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      drain(err, *err_lines);
    }
    if (i_pid >= 0 && (pfds[i_pid].revents & POLLIN) != 0) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) {
        exited = true;
        drain_until = Clock::now() + kDrainAfterExit;
        if (control.fd >= 0) {
          internal::ReadReaper(control.fd, &news);
          // A reaper that died before it ended the run left the run's processes here: those
          // still linked to the program are remembered at once, to be swept.
          base::MutexLock lock(mu);
          if (!news.ended && !in_namespace && program > 0) {
            RememberTree(program, {}, &signalled);
          }
        }
      }
    }
    if (i_ctl >= 0 && (pfds[i_ctl].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      internal::ReadReaper(control.fd, &news);
      base::MutexLock lock(mu);
      // Every request taken, the SIGKILL among them: the reaper is ending the run.
      if (killing && !forced && news.acks >= requests) reaper_due = Clock::now() + kReaperEndAll;
    }
    if (reaper_due_now && Clock::now() >= *reaper_due_now && !exited) {
      base::MutexLock lock(mu);
      if (reaper_due && Clock::now() >= *reaper_due) ForceEnd();
    }
    if ((pfds[i_ev].revents & POLLIN) != 0) {
      uint64_t v = 0;
      (void)::read(evfd.fd, &v, sizeof v);
      base::MutexLock lock(mu);
      if (ctx_done && !stop_sent && !exited) {
        stop_sent = SignalGroup(SIGTERM);
        kill_at = Clock::now() + grace;
      }
    }
    if (kill_at && Clock::now() >= *kill_at) {
      kill_at.reset();
      base::MutexLock lock(mu);
      if (SignalGroup(SIGKILL)) killed = true;
    }
    if (sweeping && !cg.valid() && control.fd < 0) SweepPass(pid, marker, false, {});
  }
  // What still holds the pipes is not the run's output any more.
  for (auto [fd, lines] : {std::pair{&out, out_lines.get()}, std::pair{&err, err_lines.get()}}) {
    if (fd->fd < 0) continue;
    Finish(*lines);
    fd->Reset();
  }

  {
    base::MutexLock lock(mu);
    // The leader has exited: what it started is here now, in the sweep's reach. A reaper ends
    // its run itself.
    if (!keep && control.fd < 0) SignalGroup(SIGKILL, /*remember=*/false);
    reaping = true;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ++reaps;
  {
    base::MutexLock lock(live_mu);
    live_leaders.erase(pid);
  }
  if (cg.valid()) {
    SweepCgroup(cg);
  } else if (control.fd >= 0) {
    internal::ReadReaper(control.fd, &news);
    if (news.ended) {
      status = news.wait_status;
    } else if (!in_namespace && program > 0) {
      // The reaper was killed (from here, or by its program) before it ended the run: its
      // orphans came here.
      Known known;
      {
        base::MutexLock lock(mu);
        known.swap(signalled);
      }
      Sweep(program, marker, keep, known);
    }
  } else {
    Known known;
    {
      base::MutexLock lock(mu);
      known.swap(signalled);
    }
    Sweep(pid, marker, keep, known);
  }
  KeeperRemove(pid);
  {
    base::MutexLock lock(mu);
    if (WIFEXITED(status)) {
      exit_code = WEXITSTATUS(status);
      if (exit_code != 0) result = base::Fail("exit status " + std::to_string(exit_code));
    } else if (WIFSIGNALED(status)) {
      exit_code = -1;
      term_signal = WTERMSIG(status);
      result = base::Fail("signal: " + SignalName(term_signal));
    }
    done = true;
  }
  cv.NotifyAll();
}

void Process::Kill() {
  {
    base::MutexLock lock(s_->mu);
    if (s_->done) return;
    s_->killed = s_->SignalGroup(SIGKILL) || s_->killed;
  }
  s_->Wake();
}

Process::~Process() {
  Kill();
  bool done;
  {
    base::MutexLock lock(s_->mu);
    const auto until = Clock::now() + kDestroyWait;
    while (!s_->done && Clock::now() < until) s_->cv.WaitUntil(s_->mu, until);
    done = s_->done;
  }
  if (!done) {
    base::MutexLock lock(s_->feed_mu);
    s_->abandoned = true;
  }
  s_->ctx_reg = {};
}

base::Status Process::Wait() {
  base::MutexLock lock(s_->mu);
  if (s_->waited) {
    while (!s_->done) s_->cv.Wait(s_->mu);
    return s_->result;
  }
  s_->waited = true;
  while (!s_->done) s_->cv.Wait(s_->mu);
  base::Status r = s_->result;
  lock.Unlock();
  CloseStdin();
  return r;
}

void Process::Stop() {
  base::MutexLock lock(s_->mu);
  if (s_->done) return;
  if (!s_->stop_sent) s_->stop_sent = s_->SignalGroup(SIGTERM);
  const auto until = Clock::now() + s_->grace;
  while (!s_->done && Clock::now() < until) s_->cv.WaitUntil(s_->mu, until);
  if (s_->done) return;
  if (s_->SignalGroup(SIGKILL)) s_->killed = true;
  lock.Unlock();
  s_->Wake();
}

base::Status Process::WriteStdin(std::string_view bytes) {
  base::MutexLock lock(s_->stdin_mu);
  if (!s_->has_stdin) return base::Fail("procx: stdin pipe not enabled (set UseStdinPipe=true)");
  if (s_->stdin_w.fd < 0) return base::Fail("procx: write stdin: file already closed");
  while (!bytes.empty()) {
    const ssize_t n = ::write(s_->stdin_w.fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::ErrnoError("procx: write stdin", errno));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

base::Status Process::WriteStdin(const base::Context& ctx, std::string_view bytes) {
  base::MutexLock lock(s_->stdin_mu);
  if (!s_->has_stdin) return base::Fail("procx: stdin pipe not enabled (set UseStdinPipe=true)");
  if (s_->stdin_w.fd < 0) return base::Fail("procx: write stdin: file already closed");
  if (ctx.Done()) return base::Fail(ctx.Err());
  const int fd = s_->stdin_w.fd;
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.fd < 0) return base::Fail(base::ErrnoError("procx: write stdin: eventfd", errno));
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return base::Fail(base::ErrnoError("procx: write stdin", errno));
  }
  // The pipe is ours alone and the lock is held: its blocking mode is back before anyone else
  // writes.
  struct Restore {
    int fd, flags;
    ~Restore() { (void)::fcntl(fd, F_SETFL, flags); }
  } restore{fd, flags};
  const base::Context::Registration woken = ctx.OnDone([w = wake.fd] {
    const uint64_t one = 1;
    (void)!::write(w, &one, sizeof one);
  });
  while (!bytes.empty()) {
    // The end is judged first: once the context has ended, a pipe broken since says nothing.
    if (ctx.Done()) return base::Fail(ctx.Err());
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      const int err = errno;
      if (ctx.Done()) return base::Fail(ctx.Err());
      return base::Fail(base::ErrnoError("procx: write stdin", err));
    }
    pollfd fds[2] = {{fd, POLLOUT, 0}, {wake.fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
      return base::Fail(base::ErrnoError("procx: write stdin: poll", errno));
    }
  }
  return base::Ok();
}

void Process::CloseStdin() {
  base::MutexLock lock(s_->stdin_mu);
  s_->stdin_w.Reset();
}

base::Error Process::OutputErr() const {
  base::MutexLock lock(s_->mu);
  return s_->out_err;
}

int Process::PID() const { return s_->program; }

int Process::ExitCode() const {
  base::MutexLock lock(s_->mu);
  return s_->exit_code;
}

int Process::TermSignal() const {
  base::MutexLock lock(s_->mu);
  return s_->term_signal;
}

namespace {

struct Pipe {
  Fd r, w;
};

base::Result<Pipe> MakePipe(std::string_view what) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return base::Fail(base::ErrnoError("procx: " + std::string(what) + " pipe", errno));
  }
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// The child's environment without any inherited marker, then the run's own. Points into the
// given strings or this process's environment: nothing is copied.
std::vector<char*> ChildEnv(std::optional<std::vector<std::string>>& given, std::string& marker) {
  std::vector<char*> env;
  auto keep = [&](char* e) {
    if (std::strncmp(e, kMarkerKey, sizeof kMarkerKey - 1) != 0) env.push_back(e);
  };
  if (given) {
    env.reserve(given->size() + 2);
    for (std::string& e : *given) keep(e.data());
  } else {
    for (char** e = environ; *e != nullptr; ++e) keep(*e);
  }
  env.push_back(marker.data());
  env.push_back(nullptr);
  return env;
}

// Threads that supervise runs. One whose run has ended waits a while for the next, so a run
// seldom pays for starting a thread; a few wait at most.
class Supervisors {
 public:
  void Start(std::shared_ptr<Process::State> s) {
    {
      base::MutexLock lock(mu_);
      if (idle_ > queue_.size()) {
        queue_.push_back(std::move(s));
        cv_.NotifyOne();
        return;
      }
    }
    std::thread([this, s = std::move(s)]() mutable { Serve(std::move(s)); }).detach();
  }

 private:
  static constexpr size_t kMaxIdle = 4;
  static constexpr std::chrono::seconds kIdleFor{30};

  void Serve(std::shared_ptr<Process::State> s) {
    for (;;) {
      s->Loop();
      s.reset();
      base::MutexLock lock(mu_);
      if (idle_ >= kMaxIdle) return;
      ++idle_;
      const auto until = Clock::now() + kIdleFor;
      while (queue_.empty() && Clock::now() < until) cv_.WaitUntil(mu_, until);
      --idle_;
      if (queue_.empty()) return;
      s = std::move(queue_.front());
      queue_.pop_front();
    }
  }

  base::Mutex mu_;
  base::CondVar cv_;
  size_t idle_ GUARDED_BY(mu_) = 0;
  std::deque<std::shared_ptr<Process::State>> queue_ GUARDED_BY(mu_);
};

// Never destroyed: its idle threads may still wait on it while this process exits.
Supervisors& TheSupervisors() {
  static Supervisors* const s = new Supervisors;
  return *s;
}

}  // namespace

std::string_view Containment() {
  InitOnce();
  if (internal::CgroupsAvailable()) return "cgroup";
  return internal::NamespacesAvailable() ? "namespace" : "process group";
}

void UseCgroupsForTesting(bool on) { internal::SetCgroupsForTesting(on); }

void UseNamespacesForTesting(bool on) { internal::SetNamespacesForTesting(on); }

base::Result<std::unique_ptr<Process>> StartCtx(const base::Context& ctx, StartOptions opts) {
  if (opts.name.empty()) return base::Fail("procx: empty Name");
  InitOnce();
  auto s = std::make_shared<Process::State>();
  s->grace = opts.grace.count() > 0 ? opts.grace : kDefaultGrace;
  s->keep = opts.keep_descendants;
  const uint64_t run_no = ++next_run;
  s->marker = kMarkerKey + std::to_string(self_pid) + "." + std::to_string(run_no);
  // Programs handed to the desktop outlive the run: they must not be born where its end reaches.
  if (!s->keep) s->cg = internal::NewRunCgroup(run_no);
  // A failed start leaves no cgroup behind.
  struct CgroupGuard {
    internal::RunCgroup* cg;
    ~CgroupGuard() {
      if (cg != nullptr) internal::RemoveRunCgroup(*cg);
    }
  } cg_guard{s->cg.valid() ? &s->cg : nullptr};

  Pipe in, out, err;
  if (opts.use_stdin_pipe) {
    auto p = MakePipe("stdin");
    if (!p) return base::Fail(p.error());
    in = std::move(*p);
  }
  if (opts.capture_output) {
    auto o = MakePipe("stdout");
    if (!o) return base::Fail(o.error());
    out = std::move(*o);
    auto e = MakePipe("stderr");
    if (!e) return base::Fail(e.error());
    err = std::move(*e);
  }
  const std::string start_err = "procx: start " + opts.name;
  if (!opts.dir.empty()) {
    struct stat st {};
    if (::stat(opts.dir.c_str(), &st) != 0) {
      return base::Fail(base::ErrnoError(start_err + ": chdir " + opts.dir, errno));
    }
    if (!S_ISDIR(st.st_mode)) {
      return base::Fail(base::ErrnoError(start_err + ": chdir " + opts.dir, ENOTDIR));
    }
  }
  s->evfd = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (s->evfd.fd < 0) return base::Fail(base::ErrnoError(start_err + ": eventfd", errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  auto stream = [&](int from, int to, int null_fd, int null_flags) {
    if (from >= 0) {
      posix_spawn_file_actions_adddup2(&actions, from, to);
    } else if (null_fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, null_fd, to);
    } else {
      posix_spawn_file_actions_addopen(&actions, to, "/dev/null", null_flags, 0);
    }
  };
  stream(in.r.fd, STDIN_FILENO, null_in, O_RDONLY);
  stream(out.w.fd, STDOUT_FILENO, null_out, O_WRONLY);
  stream(err.w.fd, STDERR_FILENO, null_out, O_WRONLY);
  if (!opts.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, opts.dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(opts.args.size() + 2);
  argv.push_back(opts.name.data());
  for (std::string& a : opts.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp = ChildEnv(opts.env, s->marker);

  // A run with a cgroup is born in it; one without, unless it keeps what it starts, is started
  // by a reaper of its own. The program is looked up on PATH first, as posix_spawnp would, the
  // child trying each place in turn.
  const bool reaped = !s->cg.valid() && !s->keep;
  std::vector<std::string> places;
  std::vector<char*> candidates;
  if (s->cg.valid() || reaped) {
    if (opts.name.find('/') != std::string::npos) {
      places.push_back(opts.name);
    } else {
      const char* path = std::getenv("PATH");
      std::string_view dirs = path != nullptr ? path : "/bin:/usr/bin";
      for (;;) {
        const size_t colon = dirs.find(':');
        const std::string_view d = dirs.substr(0, colon);
        places.push_back((d.empty() ? std::string(".") : std::string(d)) + "/" + opts.name);
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
      }
    }
    for (std::string& p : places) candidates.push_back(p.data());
    candidates.push_back(nullptr);
  }
  const int null_read = null_in >= 0 ? null_in : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int null_write = null_out >= 0 ? null_out : ::open("/dev/null", O_WRONLY | O_CLOEXEC);

  pid_t pid = 0;
  int rc;
  int spawned_pidfd = -1;
  internal::ReapedStart reaper;
  {
    // The leader is registered before the sweep of another run can see it as a child.
    base::MutexLock lock(live_mu);
    if (reaped) {
      const internal::ChildPlan plan{
          candidates.data(),
          argv.data(),
          envp.data(),
          {in.r.fd >= 0 ? in.r.fd : null_read, out.w.fd >= 0 ? out.w.fd : null_write,
           err.w.fd >= 0 ? err.w.fd : null_write},
          opts.dir.empty() ? nullptr : opts.dir.c_str()};
      rc = internal::SpawnReaped(plan, &reaper);
      pid = reaper.reaper;
      spawned_pidfd = reaper.pidfd;
    } else if (s->cg.valid()) {
      pid = internal::SpawnInCgroup(
          s->cg, candidates.data(), argv.data(), envp.data(), in.r.fd >= 0 ? in.r.fd : null_read,
          out.w.fd >= 0 ? out.w.fd : null_write, err.w.fd >= 0 ? err.w.fd : null_write,
          opts.dir.empty() ? nullptr : opts.dir.c_str(), &spawned_pidfd);
      rc = pid < 0 ? -pid : 0;
    } else {
      rc = ::posix_spawnp(&pid, opts.name.c_str(), &actions, &attr, argv.data(), envp.data());
    }
    if (rc == 0) live_leaders.insert(pid);
  }
  if (null_read != null_in) ::close(null_read);
  if (null_write != null_out) ::close(null_write);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::Fail(base::ErrnoError(start_err, rc));
  cg_guard.cg = nullptr;
  // When this process dies its reaper's control closes, and the reaper ends the run.
  if (!reaped) KeeperAdd(pid);
  s->pid = pid;
  s->program = reaped ? reaper.program : pid;
  s->control = Fd(reaper.control);
  s->in_namespace = reaped && reaper.in_namespace;
  s->pidfd =
      Fd(spawned_pidfd >= 0 ? spawned_pidfd : static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (s->pidfd.fd < 0) {
    const int e = errno;
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    {
      base::MutexLock lock(live_mu);
      live_leaders.erase(pid);
    }
    KeeperRemove(pid);
    if (s->cg.valid()) {
      internal::KillCgroup(s->cg);
      internal::RemoveRunCgroup(s->cg);
    }
    return base::Fail(base::ErrnoError(start_err + ": pidfd", e));
  }
  in.r.Reset();
  out.w.Reset();
  err.w.Reset();
  {
    base::MutexLock lock(s->stdin_mu);
    s->has_stdin = opts.use_stdin_pipe;
    s->stdin_w = std::move(in.w);
  }
  if (opts.capture_output) {
    ::fcntl(out.r.fd, F_SETFL, O_NONBLOCK);
    ::fcntl(err.r.fd, F_SETFL, O_NONBLOCK);
    // Standard output only: the user's pipe memory is shared with every program of theirs, and
    // where it is spent the pipe keeps its size.
    (void)::fcntl(out.r.fd, F_SETPIPE_SZ, kPipeBytes);
    s->out = std::move(out.r);
    s->err = std::move(err.r);
    s->out_lines = std::make_unique<LineSplitter>(opts.max_line_bytes, std::move(opts.on_stdout),
                                                  std::move(opts.on_stdout_text));
    s->err_lines = std::make_unique<LineSplitter>(opts.max_line_bytes, std::move(opts.on_stderr),
                                                  std::move(opts.on_stderr_text));
  }
  // The state outlives the registration: the Process owns both and drops the registration first.
  s->ctx_reg = ctx.OnDone([st = s.get()] {
    {
      base::MutexLock lock(st->mu);
      st->ctx_done = true;
    }
    st->Wake();
  });
  TheSupervisors().Start(s);
  return std::unique_ptr<Process>(new Process(std::move(s)));
}

}  // namespace fenwyr::procx
