#include "internal/utils/procx/procx.h"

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

// Each test of this fixture runs with runs in cgroups (where this machine offers them) and with
// runs kept to process groups.
class ProcxContainmentTest : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam() && Containment() != "cgroup") GTEST_SKIP() << "no cgroup for runs here";
    UseCgroupsForTesting(GetParam());
  }
  void TearDown() override { UseCgroupsForTesting(true); }
};

INSTANTIATE_TEST_SUITE_P(Containment, ProcxContainmentTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) {
                           return i.param ? "Cgroup" : "ProcessGroup";
                         });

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
  if (GetParam()) {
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

// The helper: a client of its own that starts a run with grandchildren, among them one that
// hides where it came from, reports their ids and then waits to be killed. Its runs keep to
// process groups when FENWYR_PROCX_HELPER says "group".
TEST(ProcxHelper, ClientWithFamily) {
  const char* mode = std::getenv("FENWYR_PROCX_HELPER");
  if (mode == nullptr) GTEST_SKIP() << "helper only";
  if (std::string_view(mode) == "group") UseCgroupsForTesting(false);
  StartOptions o =
      Sh("echo $$; sleep 60 >/dev/null 2>&1 & echo $!; "
         "setsid env -i sleep 60 >/dev/null 2>&1 & echo $!; exec sleep 60");
  o.on_stdout = [](std::string_view l) {
    std::printf("%.*s\n", static_cast<int>(l.size()), l.data());
    std::fflush(stdout);
  };
  auto p = StartCtx({}, o);
  ASSERT_TRUE(p);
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
  std::string buf;
  char chunk[4096];
  while (pids.size() < 3) {
    const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0) << "the helper ended before it reported its run";
    buf.append(chunk, static_cast<size_t>(n));
    for (size_t nl; (nl = buf.find('\n')) != std::string::npos && pids.size() < 3;) {
      const std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) {
        pids.push_back(std::atoi(line.c_str()));
      }
    }
  }
  ::close(fds[0]);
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
  for (const char* mode : {"cgroup", "group"}) {
    SCOPED_TRACE(mode);
    if (std::string_view(mode) == "cgroup" && Containment() != "cgroup") continue;
    KilledHelperLeavesNothing(mode);
  }
}

}  // namespace
}  // namespace fenwyr::procx
