#include "internal/utils/procx/procx.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "internal/base/mutex.h"

namespace fenwyr::procx {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Lines a handler received, and a way to wait for one of them.
struct Lines {
  base::Mutex mu;
  base::CondVar cv;
  std::vector<std::string> got GUARDED_BY(mu);
  LineHandler Handler() {
    return [this](std::string_view l) {
      base::MutexLock lock(mu);
      got.emplace_back(l);
      cv.NotifyAll();
    };
  }
  void WaitFor(size_t n) {
    base::MutexLock lock(mu);
    while (got.size() < n) cv.Wait(mu);
  }
  std::vector<std::string> Get() {
    base::MutexLock lock(mu);
    return got;
  }
};

StartOptions Sh(std::string script, Lines* out = nullptr) {
  StartOptions o;
  o.name = "sh";
  o.args = {"-c", std::move(script)};
  o.capture_output = true;
  if (out != nullptr) o.on_stdout = out->Handler();
  return o;
}

// Waits (on the process's pidfd) until `pid` has exited; false when it is still running after
// `limit`. A zombie counts as exited.
bool Exits(pid_t pid, std::chrono::milliseconds limit) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  const int r = ::poll(&p, 1, static_cast<int>(limit.count()));
  ::close(fd);
  return r == 1;
}

std::vector<pid_t> Pids(const std::vector<std::string>& lines) {
  std::vector<pid_t> out;
  out.reserve(lines.size());
  for (const std::string& l : lines) out.push_back(std::atoi(l.c_str()));
  return out;
}

TEST(LineSplitterTest, LinesAndBudget) {
  struct Case {
    std::vector<std::string> chunks;
    int64_t budget;
    std::vector<std::string> want;
  };
  const std::string big(3 << 20, 'a');
  const Case cases[] = {
      {{"a\nb", "c\r\n", "tail"}, 0, {"a", "bc", "tail"}},
      {{"\n\n"}, 0, {"", ""}},
      {{"abcdef\nxy\n"}, 4, {"abcd…[procx: 单行超出预算，已截断 2 字节)", "xy"}},
      {{big}, 0, {std::string(1 << 20, 'a') + "…[procx: 单行超出预算，已截断 2097152 字节)"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    LineSplitter s(c.budget, [&](std::string_view l) { got.emplace_back(l); });
    for (const std::string& ch : c.chunks) s.Feed(ch);
    s.Finish();
    EXPECT_EQ(got, c.want);
  }
}

// The text a text handler gets is the lines a line handler gets, each followed by a line feed,
// however the stream is cut into chunks: carriage returns at a chunk's end or inside a line,
// lines at, over and under the budget, chunks larger than the budget.
TEST(LineSplitterTest, TextIsTheLinesWhateverTheChunks) {
  struct Case {
    std::string stream;
    int64_t budget;
  };
  const Case cases[] = {
      {"a\nb\r\nc\r\r\nd\re\n\n\r\nlast", 0},
      {"abcd\nabcde\nab\r\nabcdefgh\nx", 4},
      {"\r\n\r\n\n", 3},
      {std::string(100, 'q') + "\n" + std::string(9, 'r') + "\n", 8},
      {"one\ntwo\nthree\n", 0},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    LineSplitter by_line(c.budget, [&](std::string_view l) { lines.emplace_back(l); });
    by_line.Feed(c.stream);
    by_line.Finish();
    std::string want;
    for (const std::string& l : lines) want += l + "\n";
    for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{64}}) {
      std::string text;
      LineSplitter s(c.budget, nullptr, [&](std::string_view t) { text.append(t); });
      for (size_t i = 0; i < c.stream.size(); i += piece) s.Feed(c.stream.substr(i, piece));
      s.Finish();
      EXPECT_EQ(text, want) << c.stream << " in pieces of " << piece;
      // Line handlers see the same lines whatever the chunks.
      std::vector<std::string> again;
      LineSplitter chunked(c.budget, [&](std::string_view l) { again.emplace_back(l); });
      for (size_t i = 0; i < c.stream.size(); i += piece) chunked.Feed(c.stream.substr(i, piece));
      chunked.Finish();
      EXPECT_EQ(again, lines) << c.stream << " in pieces of " << piece;
    }
  }
  // Plain lines within one chunk come as one piece.
  int calls = 0;
  LineSplitter s(0, nullptr, [&](std::string_view) { ++calls; });
  s.Feed("a\nb\nc\n");
  s.Finish();
  EXPECT_EQ(calls, 1);
}

TEST(ProcxTest, ExitStatusesAndSignals) {
  struct Case {
    std::string script;
    std::string err;
    int code;
    int sig;
  };
  const Case cases[] = {
      {"exit 0", "", 0, 0},
      {"exit 3", "exit status 3", 3, 0},
      {"kill -KILL $$", "signal: killed", -1, SIGKILL},
      {"kill -TERM $$", "signal: terminated", -1, SIGTERM},
  };
  for (const Case& c : cases) {
    auto p = StartCtx({}, Sh(c.script));
    ASSERT_TRUE(p) << p.error().message();
    base::Status st = (*p)->Wait();
    EXPECT_EQ(st ? "" : st.error().message(), c.err) << c.script;
    EXPECT_EQ((*p)->ExitCode(), c.code);
    EXPECT_EQ((*p)->TermSignal(), c.sig);
    EXPECT_EQ((*p)->Wait().has_value(), st.has_value()) << "a second Wait returns the same";
  }
}

TEST(ProcxTest, OutputReachesHandlersBeforeRunReturns) {
  Lines out, err;
  StartOptions o = Sh("printf 'one\\ntwo'; echo oops >&2; exit 0", &out);
  o.on_stderr = err.Handler();
  ASSERT_TRUE(procx::Run({}, o));
  EXPECT_THAT(out.Get(), ElementsAre("one", "two"));
  EXPECT_THAT(err.Get(), ElementsAre("oops"));
}

TEST(ProcxTest, StdinPipe) {
  StartOptions o = Sh("read line; echo got:$line");
  auto p = StartCtx({}, o);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->WriteStdin("x").error().message(),
            "procx: stdin pipe not enabled (set UseStdinPipe=true)");
  (void)(*p)->Wait();  // only reaps the child: how it ended is not what this test checks

  Lines out;
  o = Sh("cat", &out);
  o.use_stdin_pipe = true;
  p = StartCtx({}, o);
  ASSERT_TRUE(p);
  ASSERT_TRUE((*p)->WriteStdin("hello\n"));
  out.WaitFor(1);
  (*p)->CloseStdin();
  EXPECT_TRUE((*p)->Wait());
  EXPECT_THAT(out.Get(), ElementsAre("hello"));
}

// Many runs at once, twice over: every live run has its output read while the others still run,
// also when the threads of ended runs are reused.
TEST(ProcxTest, ConcurrentRunsAreEachSupervised) {
  constexpr int kRuns = 12;
  for (int round = 0; round < 2; ++round) {
    std::vector<Lines> outs(kRuns);
    std::vector<std::unique_ptr<Process>> procs;
    for (int i = 0; i < kRuns; ++i) {
      StartOptions o = Sh("cat", &outs[i]);
      o.use_stdin_pipe = true;
      auto p = StartCtx({}, o);
      ASSERT_TRUE(p) << p.error().message();
      procs.push_back(std::move(*p));
    }
    for (int i = 0; i < kRuns; ++i) {
      ASSERT_TRUE(procs[i]->WriteStdin(std::to_string(i) + "\n"));
      outs[i].WaitFor(1);
    }
    for (int i = 0; i < kRuns; ++i) {
      procs[i]->CloseStdin();
      EXPECT_TRUE(procs[i]->Wait());
      EXPECT_THAT(outs[i].Get(), ElementsAre(std::to_string(i)));
    }
  }
}

TEST(ProcxTest, CancelledChildThatIgnoresTermIsKilledAfterGrace) {
  Lines out;
  auto [ctx, cancel] = base::Context::WithCancel({});
  StartOptions o = Sh("trap '' TERM; echo ready; while :; do sleep 1; done", &out);
  o.grace = std::chrono::milliseconds(200);
  auto p = StartCtx(ctx, o);
  ASSERT_TRUE(p);
  out.WaitFor(1);
  cancel();
  base::Status st = (*p)->Wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "signal: killed");
}

TEST(ProcxTest, StopEndsAPoliteChildWithTerm) {
  Lines out;
  auto p = StartCtx({}, Sh("echo ready; exec sleep 30", &out));
  ASSERT_TRUE(p);
  out.WaitFor(1);
  (*p)->Stop();
  EXPECT_EQ((*p)->Wait().error().message(), "signal: terminated");
  (*p)->Stop();  // after the exit: nothing
}

// Grandchildren of every kind: in the run's group, detached into a session of their own, and
// double-forked away from their parent. None may outlive the run.
constexpr char kFamily[] =
    "sleep 60 >/dev/null 2>&1 & echo $!;"
    "setsid sleep 60 >/dev/null 2>&1 & echo $!;"
    "(setsid sleep 60 >/dev/null 2>&1 & echo $!);"
    "sleep 0.05";

enum class Mode { kCgroup, kNamespace, kProcessGroup };

// Runs in cgroups, under reapers first of a PID namespace, or under plain reapers: each where
// this machine offers it.
void UseMode(Mode mode) {
  UseCgroupsForTesting(mode == Mode::kCgroup);
  UseNamespacesForTesting(mode == Mode::kNamespace);
}

std::string ModeName(const testing::TestParamInfo<Mode>& i) {
  switch (i.param) {
    case Mode::kCgroup:
      return "Cgroup";
    case Mode::kNamespace:
      return "Namespace";
    case Mode::kProcessGroup:
      return "ProcessGroup";
  }
  return "";
}

class ModeTest : public testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    UseMode(GetParam());
    const std::string_view want = GetParam() == Mode::kCgroup      ? "cgroup"
                                  : GetParam() == Mode::kNamespace ? "namespace"
                                                                   : "process group";
    if (Containment() != want) GTEST_SKIP() << "no " << want << " for runs here";
  }
  void TearDown() override {
    UseCgroupsForTesting(true);
    UseNamespacesForTesting(true);
  }
};

// Each test of this fixture runs with runs in cgroups (where this machine offers them) and with
// runs kept to process groups by plain reapers. The programs' pids are checked from here, where a
// namespace would give them other numbers.
class ProcxContainmentTest : public ModeTest {};

INSTANTIATE_TEST_SUITE_P(Containment, ProcxContainmentTest,
                         testing::Values(Mode::kCgroup, Mode::kProcessGroup), ModeName);

// Whether `pid` is gone: exited and reaped, not left as a zombie.
bool Gone(pid_t pid) { return Exits(pid, std::chrono::milliseconds(0)) && ::kill(pid, 0) != 0; }

TEST_P(ProcxContainmentTest, GrandchildrenEndWithTheRun) {
  Lines out;
  ASSERT_TRUE(procx::Run({}, Sh(kFamily, &out)));
  const std::vector<pid_t> pids = Pids(out.Get());
  ASSERT_EQ(pids.size(), 3u);
  for (pid_t pid : pids) EXPECT_TRUE(Gone(pid)) << pid;
}

TEST_P(ProcxContainmentTest, CancelledRunEndsItsGrandchildren) {
  Lines out;
  auto [ctx, cancel] = base::Context::WithCancel({});
  StartOptions o = Sh("sleep 60 & echo $!; setsid sleep 60 & echo $!; wait", &out);
  auto p = StartCtx(ctx, o);
  ASSERT_TRUE(p);
  out.WaitFor(2);
  cancel();
  (void)(*p)->Wait();  // a cancelled run ends in failure; the test checks the family is gone
  for (pid_t pid : Pids(out.Get())) EXPECT_NE(::kill(pid, 0), 0) << pid;
}

// A run is over once its program has exited and its output has drained: an orphan that keeps the
// output pipe open (and would write to it later) is not waited for, and does not outlive the run.
TEST_P(ProcxContainmentTest, AnOrphanHoldingTheOutputDoesNotKeepTheRunGoing) {
  Lines out;
  ASSERT_TRUE(procx::Run({}, Sh("setsid sh -c 'sleep 2; echo late' & echo $!", &out)));
  const std::vector<std::string> lines = out.Get();
  ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
  EXPECT_TRUE(Gone(std::atoi(lines[0].c_str())));
}

// A storm of processes that leave the run's session: Stop ends the program politely and then the
// whole run at once, whatever the grace, and nothing of it is left.
TEST_P(ProcxContainmentTest, StopEndsAStormOfDetachedProcesses) {
  Lines out;
  StartOptions o =
      Sh("i=0; while [ $i -lt 3000 ]; do setsid sleep 60 & echo $!; i=$((i+1)); done; wait", &out);
  o.grace = std::chrono::minutes(5);
  auto p = StartCtx({}, o);
  ASSERT_TRUE(p);
  out.WaitFor(100);
  (*p)->Stop();
  EXPECT_EQ((*p)->Wait().error().message(), "signal: terminated");
  for (pid_t pid : Pids(out.Get())) ASSERT_TRUE(Gone(pid)) << pid;
}

TEST_P(ProcxContainmentTest, StartErrors) {
  EXPECT_EQ(StartCtx({}, {}).error().message(), "procx: empty Name");
  StartOptions o;
  o.name = "fenwyr-no-such-program";
  EXPECT_EQ(StartCtx({}, o).error().message(),
            "procx: start fenwyr-no-such-program: no such file or directory");
  // A file that is not executable, by its path and as the only match on PATH.
  const std::string dir = testing::TempDir() + "procx-noexec";
  ::mkdir(dir.c_str(), 0755);
  const std::string file = dir + "/fenwyr-noexec";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ::close(fd);
  o.name = file;
  EXPECT_EQ(StartCtx({}, o).error().message(), "procx: start " + file + ": permission denied");
  const char* path = std::getenv("PATH");
  const std::string saved = path != nullptr ? path : "";
  ::setenv("PATH", ("/nonexistent-dir:" + dir).c_str(), 1);
  o.name = "fenwyr-noexec";
  const std::string by_path = StartCtx({}, o).error().message();
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(by_path, "procx: start fenwyr-noexec: permission denied");
  o.name = "true";
  o.dir = "/nonexistent-dir";
  EXPECT_THAT(StartCtx({}, o).error().message(), HasSubstr("procx: start true: chdir"));
}

// The program starts in a group of its own (in this session), in the run's cgroup when there is
// one, in the directory asked for, with every signal at its default and none blocked, whatever
// the starting thread blocks and this process ignores.
TEST_P(ProcxContainmentTest, ProgramStartsInAPlainState) {
  struct sigaction ign {
  }, old_usr2{};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR2, &ign, &old_usr2), 0);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask), 0);
  Lines out;
  StartOptions o =
      Sh("grep -E '^(NSpgid|NSsid|SigBlk|SigIgn):' /proc/$$/status | tr -d '\\t'; "
         "sed -n 's/^0:://p' /proc/$$/cgroup; pwd; readlink /proc/$$/fd/0",
         &out);
  o.dir = "/tmp";
  auto p = StartCtx({}, o);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGUSR2, &old_usr2, nullptr);
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE((*p)->Wait());
  const std::string pid = std::to_string((*p)->PID());
  std::string own;
  {
    std::ifstream in("/proc/self/cgroup");
    for (std::string l; std::getline(in, l);) {
      if (l.rfind("0::", 0) == 0) own = l.substr(3);
    }
  }
  const std::vector<std::string> lines = out.Get();
  ASSERT_EQ(lines.size(), 7u) << testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "NSpgid:" + pid);
  EXPECT_EQ(lines[1], "NSsid:" + std::to_string(::getsid(0)));
  EXPECT_EQ(lines[2], "SigBlk:0000000000000000");
  // The standard signals 1-31; posix_spawn leaves the C library's own two after them ignored.
  ASSERT_THAT(lines[3], testing::StartsWith("SigIgn:"));
  EXPECT_EQ(std::stoull(lines[3].substr(7), nullptr, 16) & 0x7fffffffULL, 0u) << lines[3];
  if (GetParam() == Mode::kCgroup) {
    EXPECT_THAT(lines[4], testing::StartsWith((own == "/" ? "" : own) + "/fenwyr-" +
                                              std::to_string(::getpid()) + "/run-"));
  } else {
    EXPECT_EQ(lines[4], own);
  }
  EXPECT_EQ(lines[5], "/tmp");
  EXPECT_EQ(lines[6], "/dev/null");
}

// Runs started from several threads at once all start and end as they should.
TEST_P(ProcxContainmentTest, ConcurrentStartsFromManyThreads) {
  constexpr int kThreads = 4;
  constexpr int kRunsEach = 20;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&ok, t] {
      for (int i = 0; i < kRunsEach; ++i) {
        Lines out;
        const std::string want = std::to_string(t) + "." + std::to_string(i);
        if (procx::Run({}, Sh("echo " + want, &out)) && out.Get() == std::vector{want}) ++ok;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(ok.load(), kThreads * kRunsEach);
}

// Nothing escapes the run: not a process in a session of its own whose environment was cleared
// (no group nor marker tells it from any other), whether it keeps the output pipe or not.
TEST_P(ProcxContainmentTest, AnOrphanThatHidesItsOriginEndsWithTheRun) {
  for (const char* script : {"setsid env -i sleep 60 >/dev/null 2>&1 & echo $!",
                             "setsid env -i sleep 60 & echo $!; echo launched"}) {
    SCOPED_TRACE(script);
    Lines out;
    ASSERT_TRUE(procx::Run({}, Sh(script, &out)));
    const std::vector<std::string> lines = out.Get();
    ASSERT_GE(lines.size(), 1u);
    const pid_t pid = std::atoi(lines[0].c_str());
    EXPECT_TRUE(Exits(pid, std::chrono::seconds(0)) && Gone(pid)) << pid;
  }
}

// A node that starts two more of its kind, each in a session of its own with a cleared
// environment, down to depth $1 (its length), then prints its pid and sleeps.
constexpr char kHiddenTree[] =
    "echo $$; if [ ${#1} -lt 5 ]; then "
    "/usr/bin/setsid /usr/bin/env -i /bin/sh -c \"$0\" \"$0\" \"x$1\" & "
    "/usr/bin/setsid /usr/bin/env -i /bin/sh -c \"$0\" \"$0\" \"x$1\" & fi; "
    "exec /bin/sleep 60";

// Stop ends what hid from the run while it went on: a double-forked daemon that cleared its
// environment, and a whole tree of such processes.
TEST_P(ProcxContainmentTest, StopEndsHiddenDaemons) {
  struct Case {
    const char* name;
    StartOptions opts;
    size_t lines;
  };
  Case cases[] = {
      {"double fork",
       Sh("(setsid env -i /bin/sh -c 'echo $$; exec /bin/sleep 60' &); "
          "exec sleep 60"),
       1},
      {"tree",
       StartOptions{
           .name = "/bin/sh", .args = {"-c", kHiddenTree, kHiddenTree, ""}, .capture_output = true},
       63},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lines out;
    c.opts.on_stdout = out.Handler();
    auto p = StartCtx({}, c.opts);
    ASSERT_TRUE(p) << p.error().message();
    out.WaitFor(c.lines);
    (*p)->Stop();
    (void)(*p)->Wait();
    for (pid_t pid : Pids(out.Get())) EXPECT_TRUE(Exits(pid, std::chrono::seconds(0))) << pid;
  }
}

// The PID namespace `pid` is in, as its inode.
ino_t PidNamespace(pid_t pid) {
  struct stat st {};
  if (::stat(("/proc/" + std::to_string(pid) + "/ns/pid").c_str(), &st) != 0) return 0;
  return st.st_ino;
}

// The processes of this machine in the PID namespace `ns`.
std::vector<pid_t> InNamespace(ino_t ns) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    const pid_t pid = std::atoi(e->d_name);
    if (pid > 0 && PidNamespace(pid) == ns) out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

// The helper: a client of its own that starts a run with grandchildren, among them one that
// hides where it came from, reports their ids and then waits to be killed. Its runs keep to
// process groups under plain reapers when FENWYR_PROCX_HELPER says "group", under reapers in
// namespaces when it says "namespace" (and then tells the program's pid as it sees it).
TEST(ProcxHelper, ClientWithFamily) {
  const char* mode = std::getenv("FENWYR_PROCX_HELPER");
  if (mode == nullptr) GTEST_SKIP() << "helper only";
  UseCgroupsForTesting(std::string_view(mode) == "cgroup");
  UseNamespacesForTesting(std::string_view(mode) == "namespace");
  StartOptions o =
      Sh("echo $$; sleep 60 >/dev/null 2>&1 & echo $!; "
         "setsid env -i sleep 60 >/dev/null 2>&1 & echo $!; exec sleep 60");
  o.on_stdout = [](std::string_view l) {
    std::printf("%.*s\n", static_cast<int>(l.size()), l.data());
    std::fflush(stdout);
  };
  auto p = StartCtx({}, o);
  ASSERT_TRUE(p);
  std::printf("pid %d\n", (*p)->PID());
  std::fflush(stdout);
  (void)(*p)->Wait();  // the helper is killed while it waits: that is its end
}

void KilledHelperLeavesNothing(const std::string& mode) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  char exe[] = "/proc/self/exe";
  char filter[] = "--gtest_filter=ProcxHelper.ClientWithFamily";
  char* argv[] = {exe, filter, nullptr};
  std::string helper_env = "FENWYR_PROCX_HELPER=" + mode;
  char path_env[] = "PATH=/usr/bin:/bin";
  char* envp[] = {helper_env.data(), path_env, nullptr};
  pid_t helper = 0;
  ASSERT_EQ(::posix_spawn(&helper, exe, &actions, nullptr, argv, envp), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // Three lines of digits: the run's leader and its grandchildren.
  std::vector<pid_t> pids;
  pid_t program = 0;
  std::string buf;
  char chunk[4096];
  while (pids.size() < 3 || program == 0) {
    const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0) << "the helper ended before it reported its run";
    buf.append(chunk, static_cast<size_t>(n));
    for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
      const std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      if (line.rfind("pid ", 0) == 0) program = std::atoi(line.c_str() + 4);
      if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0])) && pids.size() < 3) {
        pids.push_back(std::atoi(line.c_str()));
      }
    }
  }
  ::close(fds[0]);
  // In a namespace the program's numbers are its own: what is in the namespace is checked.
  if (mode == "namespace") {
    const ino_t ns = PidNamespace(program);
    ASSERT_NE(ns, PidNamespace(::getpid()));
    pids = InNamespace(ns);
    ASSERT_EQ(pids.size(), 4u);  // the reaper, the program and its two
  }
  ::kill(helper, SIGKILL);
  while (::waitpid(helper, nullptr, 0) < 0 && errno == EINTR) {
  }
  for (pid_t pid : pids) {
    EXPECT_TRUE(Exits(pid, std::chrono::seconds(10))) << pid;
  }
}

// The helper client is started the way a desktop starts the client, not as a run of this
// process: a run's orphans (the helper's keeper among them) are swept here when it ends, and
// that sweep must not be what ends the helper's runs.
TEST(ProcxTest, KilledClientTakesItsRunsWithIt) {
  for (const char* mode : {"cgroup", "namespace", "group"}) {
    SCOPED_TRACE(mode);
    if (std::string_view(mode) == "cgroup" && Containment() != "cgroup") continue;
    UseCgroupsForTesting(false);
    const bool no_namespaces = Containment() != "namespace";
    UseCgroupsForTesting(true);
    if (std::string_view(mode) == "namespace" && no_namespaces) continue;
    KilledHelperLeavesNothing(mode);
  }
}

// The reaper of a run: its program's parent.
pid_t ParentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  char state = 0;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

// Waits for the run's end at most `limit`; false when it has not ended by then (the test fails,
// and the waiting thread is left to it).
bool WaitBounded(Process& p, std::chrono::seconds limit, base::Status* st = nullptr) {
  auto result = std::make_shared<std::promise<base::Status>>();
  std::future<base::Status> done = result->get_future();
  std::thread([&p, result] { result->set_value(p.Wait()); }).detach();
  if (done.wait_for(limit) != std::future_status::ready) return false;
  base::Status got = done.get();
  if (st != nullptr) *st = got;
  return true;
}

// Programs that fight their reaper: in each mode that has one, the run ends and nothing of it is
// left, each wait bounded. (With cgroups the program's parent is this process.)
class ProcxHostileTest : public ModeTest {
 protected:
  // What is left of a run whose program printed `printed` (pids as it saw them) and whose
  // namespace was `ns`: in a namespace of its own, whatever is still in it.
  std::vector<pid_t> Left(ino_t ns, const std::vector<pid_t>& printed) {
    if (GetParam() == Mode::kNamespace) return InNamespace(ns);
    std::vector<pid_t> left;
    for (pid_t pid : printed) {
      if (!Exits(pid, std::chrono::seconds(10)) || !Gone(pid)) left.push_back(pid);
    }
    return left;
  }
};

INSTANTIATE_TEST_SUITE_P(Containment, ProcxHostileTest,
                         testing::Values(Mode::kNamespace, Mode::kProcessGroup), ModeName);

// A program that stops its parent, then leaves its session with a cleared environment: Stop, the
// context's deadline and the Process's destruction each end the run in a bound, whatever the
// grace.
TEST_P(ProcxHostileTest, AProgramThatStopsItsParentIsEnded) {
  enum class End { kStop, kDeadline, kDestroy };
  for (End end : {End::kStop, End::kDeadline, End::kDestroy}) {
    SCOPED_TRACE(static_cast<int>(end));
    Lines out;
    auto [ctx, cancel] = base::Context::WithCancel({});
    StartOptions o =
        Sh("kill -STOP $PPID; setsid env -i sleep 600 & echo $!; echo $$; sleep 600", &out);
    o.grace = std::chrono::milliseconds(200);
    auto p = StartCtx(ctx, o);
    ASSERT_TRUE(p) << p.error().message();
    out.WaitFor(2);
    const ino_t ns = PidNamespace((*p)->PID());
    ASSERT_NE(ns, 0u);
    if (end == End::kStop) {
      (*p)->Stop();
      ASSERT_TRUE(WaitBounded(**p, std::chrono::seconds(30)));
    } else if (end == End::kDeadline) {
      cancel();
      ASSERT_TRUE(WaitBounded(**p, std::chrono::seconds(30)));
    } else {
      auto destroyed = std::async(std::launch::async, [&p] { p->reset(); });
      ASSERT_EQ(destroyed.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    }
    EXPECT_THAT(Left(ns, Pids(out.Get())), testing::IsEmpty());
  }
}

// A program that kills its parent and leaves a daemon in a session of its own with a cleared
// environment: the run ends with the parent, and the daemon with it. Plain reapers cannot hold
// such a program (the client says so); cgroups and namespaces do.
TEST_P(ProcxHostileTest, AProgramThatKillsItsParentLeavesNothing) {
  if (GetParam() == Mode::kProcessGroup) GTEST_SKIP() << "held by namespaces only";
  Lines out;
  StartOptions o = Sh("setsid env -i sleep 600 & echo $!; read go; kill -9 $PPID", &out);
  o.use_stdin_pipe = true;
  auto p = StartCtx({}, o);
  ASSERT_TRUE(p) << p.error().message();
  const ino_t ns = PidNamespace((*p)->PID());
  ASSERT_NE(ns, 0u);
  ASSERT_TRUE((*p)->WriteStdin("go\n"));
  ASSERT_TRUE(WaitBounded(**p, std::chrono::seconds(30)));
  EXPECT_THAT(Left(ns, Pids(out.Get())), testing::IsEmpty());
}

// A reaper killed from outside ends its run: its program and what is left of the program's
// group go with it, however the program cleared its environment.
TEST_P(ProcxHostileTest, AReaperKilledFromOutsideEndsItsRun) {
  Lines out;
  auto p = StartCtx({}, Sh("sleep 600 & echo $!; echo $$; exec env -i sleep 600", &out));
  ASSERT_TRUE(p) << p.error().message();
  out.WaitFor(2);
  const ino_t ns = PidNamespace((*p)->PID());
  ASSERT_NE(ns, 0u);
  const pid_t reaper = ParentOf((*p)->PID());
  ASSERT_GT(reaper, 0);
  ASSERT_EQ(::kill(reaper, SIGKILL), 0);
  base::Status st;
  ASSERT_TRUE(WaitBounded(**p, std::chrono::seconds(30), &st));
  EXPECT_EQ(st ? "" : st.error().message(), "signal: killed");
  EXPECT_THAT(Left(ns, Pids(out.Get())), testing::IsEmpty());
}

// The program runs in a PID namespace of its own, under its reaper as the namespace's first
// process, and /proc there shows the namespace's processes.
TEST_P(ProcxHostileTest, NamespaceModeGivesTheRunItsOwnNamespace) {
  if (GetParam() != Mode::kNamespace) GTEST_SKIP() << "namespace mode only";
  Lines out;
  ASSERT_TRUE(
      procx::Run({}, Sh("echo $PPID $$; sed -n 's/^NSpid:[[:space:]]*//p' /proc/$$/status", &out)));
  EXPECT_THAT(out.Get(), ElementsAre("1 2", "2"));
  // PID() is the program's pid as this process sees it.
  StartOptions o = Sh("read x");
  o.use_stdin_pipe = true;
  auto p = StartCtx({}, o);
  ASSERT_TRUE(p);
  const pid_t pid = (*p)->PID();
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string nspid;
  for (std::string l; std::getline(status, l);) {
    if (l.rfind("NSpid:", 0) == 0) nspid = l;
  }
  (*p)->CloseStdin();
  (void)(*p)->Wait();
  EXPECT_THAT(nspid, testing::EndsWith("\t2")) << pid;
}

// The reaper holds nothing of the client: its image is its own, and its descriptors are its
// control socket, its own signal descriptor and the standard ones (/dev/null); the program's
// pipes are not among them.
TEST_P(ProcxHostileTest, TheReaperHoldsNothingOfTheClient) {
  Lines out;
  auto p = StartCtx({}, Sh("echo ready; exec sleep 60", &out));
  ASSERT_TRUE(p);
  out.WaitFor(1);
  const pid_t reaper = ParentOf((*p)->PID());
  ASSERT_GT(reaper, 0);
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  std::ifstream maps("/proc/" + std::to_string(reaper) + "/maps");
  std::string map((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(map.empty());
  EXPECT_THAT(map, testing::Not(HasSubstr(self)));
  EXPECT_THAT(map, HasSubstr("/memfd:fenwyr-reaper"));
  // Nor does it show the program's command line as its own.
  std::ifstream cmdline("/proc/" + std::to_string(reaper) + "/cmdline");
  std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  EXPECT_EQ(args.substr(0, args.find_last_not_of('\0') + 1), "fenwyr-reaper");
  const std::string fds = "/proc/" + std::to_string(reaper) + "/fd";
  DIR* d = ::opendir(fds.c_str());
  ASSERT_NE(d, nullptr);
  std::vector<std::string> held;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[4096] = {};
    (void)::readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
    const int fd = std::atoi(e->d_name);
    const std::string t = target;
    const bool ok = (fd < 3 && t == "/dev/null") || (fd == 3 && t.rfind("socket:", 0) == 0) ||
                    (fd > 3 && t == "anon_inode:[signalfd]");
    if (!ok) held.push_back(std::string(e->d_name) + " -> " + t);
  }
  ::closedir(d);
  EXPECT_THAT(held, testing::IsEmpty());
  (*p)->Kill();
  (void)(*p)->Wait();
}

// The helper: runs a program as this (unprivileged) user and tells how its runs are kept and
// whether the program had a PID namespace of its own.
TEST(ProcxHelper, UnprivilegedRun) {
  if (std::getenv("FENWYR_PROCX_UNPRIVILEGED") == nullptr) GTEST_SKIP() << "helper only";
  UseCgroupsForTesting(false);
  Lines out;
  ASSERT_TRUE(procx::Run({}, Sh("echo $PPID $$; id -u", &out)));
  std::printf("%s %s\n", std::string(Containment()).c_str(),
              testing::PrintToString(out.Get()).c_str());
}

// As a user who is not root, the reaper gets its namespace through a user namespace of its own:
// where this machine allows it, runs are in namespace mode, and the program keeps its user.
TEST(ProcxTest, AnUnprivilegedUserGetsNamespaces) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  if (::access(self, R_OK | X_OK) != 0) GTEST_SKIP();
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, "/");
  char setpriv[] = "/usr/bin/setpriv", ruid[] = "--reuid=65534", rgid[] = "--regid=65534",
       clear[] = "--clear-groups", filter[] = "--gtest_filter=ProcxHelper.UnprivilegedRun";
  char* argv[] = {setpriv, ruid, rgid, clear, self, filter, nullptr};
  char env1[] = "FENWYR_PROCX_UNPRIVILEGED=1", env2[] = "PATH=/usr/bin:/bin";
  char* envp[] = {env1, env2, nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, setpriv, &actions, nullptr, argv, envp), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  // Where this kernel gives unprivileged users no namespaces, the plain reaper stands in.
  const bool allowed = [] {
    std::ifstream in("/proc/sys/user/max_user_namespaces");
    int n = 0;
    return (in >> n) && n > 0;
  }();
  if (!allowed) {
    EXPECT_THAT(text, HasSubstr("process group {"));
    return;
  }
  EXPECT_THAT(text, HasSubstr("namespace { \"1 2\", \"65534\" }"));
}

}  // namespace
}  // namespace fenwyr::procx
