/*
 * Runs trials in which a client process is killed around a tool call and started again, then
 * judges what the call left in a file and what the service heard. A trial clears old scripts and
 * notes the service's stream count, queues a script, spawns the first client, waits for a sign
 * from it, sleeps a chosen delay and kills it. It then queues the scripts for the restarted
 * client, waits for that client's exit and reads back the streams opened since the noted count.
 * Both clients of a trial share one database path, project directory and log, which is how the
 * second meets what the first left behind. Broken expectations gather in `violations`, while a
 * failed wait or setup step fills `stopped` and ends the trial at once.
 */
#include "tests/session/ledger_crash.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <thread>

#include "internal/base/json.h"
#include "tests/fakeservice/fake_service.h"
#include "tests/support/support.h"

namespace fenwyr::agentsvc::crash {

using base::Json;

namespace {

// One step of a session script, in which the service sends `body` to the client. Scripts are JSON
// arrays of such steps.
Json Send(Json body) { return Json{{"send", std::move(body)}}; }
// The matching step that holds the script until the client has sent a frame of this kind.
Json Wait(const std::string& kind) { return Json{{"wait", kind}}; }

Json Capabilities(const std::string& run_id) {
  return Send({{"runtime_config_snapshot",
                {{"server_capabilities",
                  {{"min_protocol_version", 1},
                   {"max_protocol_version", 3},
                   {"reattach_v1", true},
                   {"session_snapshot_v1", true},
                   {"data_download", true}}},
                 {"run_id", run_id}}}});
}

// Without `pending` the snapshot lists no open calls. The restarted client's scripts pass the
// killed call here, which is how that client learns of it.
Json Snapshot(const std::string& session, Json pending = Json::array()) {
  return Send({{"session_snapshot",
                {{"session_id", session}, {"status", "active"}, {"pending_tool_calls", pending}}}});
}

Json Grant(const std::string& session, const std::string& token) {
  return Send({{"reconnect_grant",
                {{"session_id", session}, {"reconnect_token", token}, {"latest_sequence", "0"}}}});
}

// A child process running `argv` with `env`, its output appended to `log`; killed with the test.
// `in` becomes its standard input and `status` its descriptor 3, when given.
base::Result<pid_t> Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          const std::string& log, int in = -1, int status = -1) {
  // Both arrays borrow the strings' memory and end in a null pointer, as execve requires. They are
  // built before the fork, so that the child allocates nothing between fork and execve.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // Append mode lets the clients of all trials share one log without overwriting each other. The
  // descriptor is close-on-exec, but the copies dup2 puts at 1 and 2 do not carry that flag and
  // stay open in the client.
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) return base::Fail(base::ErrnoError("open client log", errno));
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out, 1);
    ::dup2(out, 2);
    // With the default -1 the child keeps the test's own standard input.
    if (in >= 0) ::dup2(in, 0);
    if (status >= 0) ::dup2(status, 3);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(out);
  if (pid < 0) return base::Fail(base::ErrnoError("fork", errno));
  // The child is not reaped here: the caller must wait for it, which it does by handing the pid to
  // a Child.
  return pid;
}

// A client of a trial; killed when the trial ends before it does, however the trial ends.
class Child {
 public:
  // Takes over the pid: from here on this object alone signals and reaps the process.
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() { Kill(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Waits for the process after the signal, so once this returns the client itself can do nothing
  // more, and the trial can count lines and start the next client. A second call does nothing.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // The kernel may reuse a reaped pid, so it is forgotten here; otherwise the destructor could
    // signal an unrelated process.
    pid_ = -1;
  }
  // The exit status; nullopt when the child did not end within `timeout` (it is then killed).
  std::optional<int> WaitExit(std::chrono::milliseconds timeout) {
    // waitpid has no timeout of its own. A pidfd becomes readable when its process ends, so poll
    // can do the bounded wait and the waitpid below returns at once.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (fd < 0) {
      Kill();
      return std::nullopt;
    }
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    ::close(fd);
    // Zero means the time ran out and a negative value that poll failed; either way the child is
    // killed and reaped, so no client outlives the wait.
    if (ready <= 0) {
      Kill();
      return std::nullopt;
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Already reaped, so the destructor's Kill has nothing left to do.
    pid_ = -1;
    // Death by a signal is reported the way a shell does it: SIGKILL, number 9, gives 137. It can
    // therefore never look like a clean exit with 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_;
};

// A pipe whose ends close with it; both are close-on-exec, so only a descriptor a child is given
// by dup2 reaches it.
struct Pipe {
  // -1 marks an end that is closed or was never opened.
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    // When pipe2 fails both ends stay -1 and ok() is false; the constructor has no other way to
    // report it, so callers check ok() before use.
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read = fds[0];
      write = fds[1];
    }
  }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  // Closing an end early and again in the destructor is harmless, because the mark set here keeps
  // a reused descriptor number from being closed.
  void CloseRead() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void CloseWrite() {
    if (write >= 0) ::close(write);
    write = -1;
  }
  bool ok() const { return read >= 0 && write >= 0; }
};

// The next line from `fd`; fails at its end or when none comes within `timeout`.
base::Result<std::string> ReadLine(int fd, std::chrono::milliseconds timeout) {
  // One deadline covers the whole line, so a client that trickles out bytes cannot stretch the
  // wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string line;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    // A negative timeout would make poll wait forever, so a passed deadline counts as zero. Zero
    // still accepts bytes that are already there, which lets a caller drain a pipe with a timeout
    // of 0.
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) {
      return base::Fail("no line within " + std::to_string(timeout.count()) + " ms");
    }
    char c = 0;
    // Reads one byte at a time so that nothing after the newline is consumed; the next call starts
    // exactly at the next line. At the end of the pipe read returns 0, and a last piece without a
    // newline is dropped.
    if (::read(fd, &c, 1) != 1) return base::Fail("its end, the client gone");
    if (c == '\n') return line;
    line.push_back(c);
  }
}

// How many streams the service has seen.
base::Result<size_t> StreamCount(testsupport::FakeService& fake) {
  // Only the total is wanted, so the request starts at the largest possible index and only
  // `stream_count` is taken from the reply.
  auto log = fake.SessionStreamsFrom(std::numeric_limits<uint32_t>::max());
  if (!log) return base::Fail(log.error());
  return (*log).value("stream_count", size_t{0});
}

// How often the service counted `what`.
base::Result<int> CallCount(testsupport::FakeService& fake, const std::string& what) {
  auto stats = fake.Stats();
  if (!stats) return base::Fail(stats.error());
  // Something the service has not counted yet reads as 0, so the baseline also works in a runner's
  // first trial.
  return (*stats)["calls"].value(what, 0);
}

// What the process `pid` is doing, from /proc: whether a service that does not answer is busy,
// blocked in the kernel or stopped.
std::string ProcessState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The process name stands in parentheses and may itself hold spaces or parentheses, so the
  // fields are counted from the last ')'. A process that no longer exists gives empty text and so
  // "gone".
  const size_t name_end = text.rfind(')');
  if (name_end == std::string::npos) return "gone";
  std::istringstream fields(text.substr(name_end + 2));
  std::string state, skip;
  fields >> state;
  // The state just read is field 3 of the stat line. This skips fields 4 to 13, ten of them, and
  // leaves the stream at 14 and 15, the user and system time in clock ticks.
  for (int i = 4; i < 14; ++i) fields >> skip;
  uint64_t user = 0, system = 0;
  fields >> user >> system;
  std::ifstream wchan_file("/proc/" + std::to_string(pid) + "/wchan");
  std::string wchan;
  std::getline(wchan_file, wchan);
  // Ticks divided by ticks per second: 250 ticks at 100 a second make 2.5 s.
  const double cpu =
      static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  // The kernel shows "0" in wchan when there is no wait to name, so that is left out like an empty
  // one.
  return "state " + state + (wchan.empty() || wchan == "0" ? "" : " in " + wchan) + ", " +
         std::to_string(cpu) + " s of CPU";
}

// The last lines of the clients' log, for a trial that stopped.
std::string LogTail(const std::string& path, size_t lines = 12) {
  std::ifstream in(path);
  std::vector<std::string> last;
  // Keeps a sliding window: each line past the limit pushes out the oldest. A log that cannot be
  // opened yields an empty tail.
  for (std::string l; std::getline(in, l);) {
    last.push_back(std::move(l));
    if (last.size() > lines) last.erase(last.begin());
  }
  std::string out;
  for (const auto& l : last) out += "\n  | " + l;
  return out;
}

// How many lines of the file equal `line` in full. A file that does not exist counts 0, which is
// the normal case for a call that never ran.
int CountLines(const std::string& path, const std::string& line) {
  std::ifstream in(path);
  int n = 0;
  for (std::string l; std::getline(in, l);) n += l == line;
  return n;
}

// Judges what the service heard of `call_id` on the trial's `streams`, the first the killed
// client's and the rest the restarted one's, with the lines the call wrote in `out`: once written
// at most, and answered once after the restart (twice when the call was sent again, alike both
// times). The restarted client's answer; nullopt when it is not there.
std::optional<Json> RestartedAnswer(const Json& streams, const std::string& call_id, bool resend,
                                    Outcome& out) {
  auto fail = [&](std::string what) { out.violations.push_back(std::move(what)); };
  // Relies on the caller having set `out.lines` already, after the restarted client ended.
  if (out.lines > 1) fail("the line was written " + std::to_string(out.lines) + " times");
  std::vector<Json> answers;
  for (size_t i = 0; i < streams.size(); ++i) {
    for (const auto& f : streams[i]["frames"]) {
      if (f["kind"] != "tool_result" || f["body"].value("call_id", "") != call_id) continue;
      // Index 0 is the killed client's stream because the caller asks for streams from the count
      // taken before the trial. In Run the restarted client has two, the broken one at 1 and the
      // reattached one at 2, and answers on either are counted together; in Restart it is scripted
      // for one.
      if (i == 0) {
        out.first_answered = true;
      } else {
        answers.push_back(f["body"]);
      }
    }
  }
  // One answer for the call listed as pending, and a second when the script also sends it inline.
  // Any other number is a violation and leaves no single answer to judge.
  const size_t want = resend ? 2 : 1;
  if (answers.size() != want) {
    fail("the restarted client answered the call " + std::to_string(answers.size()) +
         " times, not " + std::to_string(want));
    return std::nullopt;
  }
  if (resend && answers[0] != answers[1]) {
    fail("the re-sent call was answered " + answers[1].dump() + " after " + answers[0].dump());
  }
  return answers[0];
}

}  // namespace

// A quarter of the plans aim at the short gap after the result was sent, the rest spread the kill
// over the whole life of the call. Every choice comes from `rng`, so a seed repeats the same plans
// with the same standard library.
Plan RandomPlan(std::mt19937_64& rng) {
  Plan p;
  if (std::bernoulli_distribution(0.25)(rng)) {
    p.anchor = Anchor::kResultSent;
    p.delay = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 2000)(rng));
  } else {
    // The call arrives within a few milliseconds and its tool works for some 40 ms.
    p.delay = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 70000)(rng));
  }
  p.resend = std::bernoulli_distribution(0.5)(rng);
  return p;
}

// Names the plan in test messages, for example "after the bootstrap + 1500 us".
std::string Describe(const Plan& plan) {
  return std::string(plan.anchor == Anchor::kBootstrap ? "after the bootstrap"
                                                       : "after the result was sent") +
         " + " + std::to_string(plan.delay.count()) + " us" +
         (plan.resend ? ", arguments on the reattached stream and the call sent again" : "");
}

// Mixes three moments with two re-send and two naming choices, so any 12 consecutive values of `i`
// from 0 up cover all combinations. For i = 7: 7 % 3 = 1 is kAfterApproval, 7 / 3 = 2 is even so
// nothing is sent again, and 7 / 6 = 1 is odd so the first grant names the session.
RestartPlan RestartPlanFor(int i, std::mt19937_64& rng) {
  RestartPlan p;
  p.moment = static_cast<Moment>(i % 3);
  p.resend = (i / 3) % 2 == 1;
  p.first_named = (i / 6) % 2 == 1;
  // Before the approval nothing runs whatever the delay; after it the program starts within a
  // few milliseconds and works for some 40 ms, and its result goes out soon after.
  const int most = p.moment == Moment::kAfterResult ? 2000 : 90000;
  p.delay = std::chrono::microseconds(std::uniform_int_distribution<int>(0, most)(rng));
  return p;
}

std::string Describe(const RestartPlan& plan) {
  // Indexed by the value of Moment, so the texts must stay in the order of that enum.
  // RestartPlanFor's cast depends on the same values.
  static constexpr const char* kMoments[] = {"before the approval", "after the approval",
                                             "after the result was sent"};
  return std::string(kMoments[static_cast<int>(plan.moment)]) + " + " +
         std::to_string(plan.delay.count()) + " us" +
         (plan.first_named ? ", the first grant named the session" : ", the session never named") +
         (plan.resend ? ", the call sent again" : "");
}

// What all trials of one runner share: one service, one token and one directory. Trials stay apart
// only by the names they build from their number.
struct Runner::State {
  std::string client;
  Bounds bounds;
  std::unique_ptr<testsupport::FakeService> fake;
  std::string token;
  testsupport::TempDir dir;
  // Counts both kinds of trial, so a number is never given twice.
  int trials = 0;

  // Drops the scripts an earlier trial left; how many streams the service has seen so far.
  base::Result<size_t> Begin() {
    if (auto st = fake->ClearSessionScripts(); !st) {
      return base::Fail("clear the scripts: " + st.error().message());
    }
    auto n = StreamCount(*fake);
    if (!n) return base::Fail("count the streams: " + n.error().message());
    return *n;
  }

  // Why trial `k` could not go on: its step and what it waited for, the service's process and
  // what the clients said last.
  std::string Stopped(const std::string& k, const std::string& what) const {
    return "trial " + k + ", " + what + "; fake service's process: " + ProcessState(fake->pid()) +
           LogTail(dir.path() + "/client.log");
  }

  // The client's command line, `more` after the flags every client takes, and its environment.
  std::vector<std::string> Argv(const std::vector<std::string>& more = {}) const {
    // The database and project paths are the same for each client of the runner, so a restarted
    // client opens what the killed one wrote.
    std::vector<std::string> argv = {client,
                                     "--url",
                                     fake->URL(),
                                     "--token",
                                     token,
                                     "--db",
                                     dir.path() + "/data/fenwyr.db",
                                     "--project",
                                     dir.path() + "/project"};
    argv.insert(argv.end(), more.begin(), more.end());
    return argv;
  }
  // This is the client's entire environment, since execve passes on nothing else. Its home and
  // application data lie in the runner's directory, away from those of the user running the test.
  std::vector<std::string> Env() const {
    return {"AppData=" + dir.path() + "/appdata", "HOME=" + dir.path() + "/home",
            "PATH=/usr/bin:/bin"};
  }
};

Runner::Runner(std::unique_ptr<State> s) : s_(std::move(s)) {}
// Defined here because State is complete only in this file, and destroying the unique_ptr needs
// the complete type.
Runner::~Runner() = default;

testsupport::FakeService& Runner::fake() { return *s_->fake; }

// Brings up the service and the directories that the trials share. Any failure returns before a
// Runner exists, and `s` then releases what was already made.
base::Result<std::unique_ptr<Runner>> Runner::Start(std::string client, Bounds bounds) {
  auto s = std::make_unique<State>();
  s->client = std::move(client);
  s->bounds = bounds;
  auto fake = testsupport::FakeService::Start();
  if (!fake) return base::Fail(fake.error());
  s->fake = std::move(*fake);
  // Set before the calls below, so that the caller's bound is in place from the first of them.
  s->fake->set_control_timeout(bounds.service);
  if (auto st = s->fake->Configure({{"handshake", "ok"}}); !st) return base::Fail(st.error());
  auto session = s->fake->MintSession(3600);
  if (!session) return base::Fail(session.error());
  s->token = (*session)["access_jwt"].get<std::string>();
  for (const char* d : {"project", "appdata", "home", "data"}) {
    std::filesystem::create_directories(s->dir.path() + "/" + d);
  }
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<Runner>(new Runner(std::move(s)));
}

// Kills the first client at a delay from the chosen anchor, then lets the second lose its stream
// and reattach. The verdict compares three things: the lines in the file at the kill, the lines at
// the end, and the answer given after the restart.
Outcome Runner::Run(const Plan& plan) {
  Outcome out;
  auto fail = [&](std::string what) { out.violations.push_back(std::move(what)); };
  const std::string k = std::to_string(++s_->trials);
  const std::string session = "srv-" + k, run = "run-" + k, call_id = "call-" + k;
  const std::string line = "line-" + k;
  const std::string file = s_->dir.path() + "/out-" + k + ".txt";
  // Serialized once, so the inline call, the data sent by reference and the stated size all
  // describe the same bytes.
  const std::string args = base::WriteJSON(Json{{"path", file}, {"line", line}});
  testsupport::FakeService& fake = *s_->fake;

  const std::vector<std::string> argv = s_->Argv();
  const std::vector<std::string> env = s_->Env();
  const std::string log = s_->dir.path() + "/client.log";
  // Records why the trial cannot go on and returns the outcome so far. The return also destroys
  // the Child objects made up to then, which kills any client still running.
  auto stop = [&](const std::string& step, const std::string& what = "") {
    out.stopped = s_->Stopped(k, what.empty() ? step : step + ": " + what);
    return out;
  };

  const auto streams_before = s_->Begin();
  if (!streams_before) return stop(streams_before.error().message());

  // The first client gets the call and is killed around it.
  if (auto st = fake.QueueSessionScript(Json::array(
          {Wait("skill_load"), Capabilities(run), Snapshot(session), Grant(session, "rt-" + k),
           Send({{"tool_call",
                  {{"call_id", call_id}, {"tool", "append_line"}, {"args_json", args}}}}),
           Wait("tool_result")}));
      !st) {
    return stop("queue the first client's script", st.error().message());
  }
  const bool at_result = plan.anchor == Anchor::kResultSent;
  const std::string anchor = at_result ? "SessionFrame:tool_result" : "SessionFrame:skill_load";
  // Service counts run on across trials, so the baseline is taken before the client starts. If 4
  // results were counted before, the wait below is for the fifth.
  const auto anchored = CallCount(fake, anchor);
  if (!anchored) return stop("count " + anchor, anchored.error().message());
  auto first_pid = Spawn(argv, env, log);
  if (!first_pid) return stop("start the first client", first_pid.error().message());
  Child first(*first_pid);
  if (auto st = fake.WaitForCalls(anchor, *anchored + 1); !st) {
    return stop("wait for the first client's " + anchor, st.error().message());
  }
  std::this_thread::sleep_for(plan.delay);
  first.Kill();
  // Taken between the kill and the restart: this is what later tells a stored result from a new
  // run.
  const int lines_before = CountLines(file, line);

  // The restarted client opens the same session, loses the stream and reattaches; the snapshot
  // lists the call as pending, its arguments by reference to data sent before the break.
  Json pending = Json::array({{{"call_id", call_id},
                               {"tool", "append_line"},
                               {"mutating", true},
                               {"args_size_bytes", std::to_string(args.size())},
                               {"args_ref", {{"data_id", "args-" + k}}}}});
  const Json data = Json{{"send_data", {{"data_id", "args-" + k}, {"text", args}}}};
  // The scripts are queued in the order the client opens its streams: this one ends with an error,
  // and the next begins with the client's request to reattach.
  Json broken = Json::array(
      {Wait("skill_load"), Capabilities(run), Snapshot(session), Grant(session, "rt-" + k)});
  Json reattached = Json::array({Wait("reattach_request"), Grant(session, "rt-" + k + "b")});
  // The arguments must arrive before the snapshot that refers to them. They go either on the
  // stream that breaks, so that the client has to keep them across the reattach, or on the new
  // stream.
  if (plan.resend) {
    reattached.push_back(data);
  } else {
    broken.push_back(data);
  }
  broken.push_back(Json{{"end", {{"code", "unavailable"}, {"message", "service restarting"}}}});
  reattached.push_back(Snapshot(session, pending));
  reattached.push_back(Wait("tool_result"));
  if (plan.resend) {
    reattached.push_back(Send(
        {{"tool_call", {{"call_id", call_id}, {"tool", "append_line"}, {"args_json", args}}}}));
    // A second wait, because the repeated call is to get its own answer; RestartedAnswer expects
    // two in this case.
    reattached.push_back(Wait("tool_result"));
  }
  reattached.push_back(Send({{"end", {{"reason", "REASON_NORMAL"}, {"message", "done"}}}}));
  reattached.push_back(Json{{"end", "ok"}});
  for (const Json* script : {&broken, &reattached}) {
    if (auto st = fake.QueueSessionScript(*script); !st) {
      return stop("queue the restarted client's scripts", st.error().message());
    }
  }
  auto second_pid = Spawn(argv, env, log);
  if (!second_pid) return stop("start the restarted client", second_pid.error().message());
  Child second(*second_pid);
  const std::optional<int> code = second.WaitExit(s_->bounds.client);
  if (!code) {
    return stop("wait for the restarted client's end",
                "none within " + std::to_string(s_->bounds.client.count()) + " ms; killed");
  }
  if (*code != 0) fail("restarted client exited with " + std::to_string(*code));
  // Counted after the client's exit and before RestartedAnswer, which checks the number.
  out.lines = CountLines(file, line);

  auto heard = fake.SessionStreamsFrom(*streams_before);
  if (!heard) return stop("read the trial's streams", heard.error().message());
  const std::optional<Json> answer =
      RestartedAnswer((*heard)["streams"], call_id, plan.resend, out);
  if (!answer) return out;
  const Json& a = *answer;
  if (a.value("ok", false) && a.value("output", "") == "appended " + line) {
    // The line was already in the file at the kill, so an answer of success has to come from the
    // ledger. With none there, the restarted client must have run the call itself.
    out.answer = lines_before == 1 ? "result from the ledger" : "result of a run after the restart";
    if (out.lines != 1) fail("answered as appended, but the file has " + std::to_string(out.lines));
  } else if (!a.value("ok", false) && a.value("error_code", "") == "TOOL:IDEMPOTENCY_PENDING") {
    out.answer = "unknown outcome";
    // Either count is fine with an unknown outcome, 0 or 1, as long as the restarted client left
    // it as it was: a change would mean that it ran the call and did not say so.
    if (out.lines != lines_before) fail("the line changed after the restart");
  } else {
    out.answer = "other: " + a.dump();
    fail("answered " + a.dump());
  }
  return out;
}

// Here the first client asks for approval over a pipe, and the kill is placed relative to that
// exchange. The restarted client has a single stream and approves by itself, so its status lines
// show whether it asked for the call again.
Outcome Runner::Restart(const RestartPlan& plan) {
  Outcome out;
  auto fail = [&](std::string what) { out.violations.push_back(std::move(what)); };
  const std::string k = "r" + std::to_string(++s_->trials);
  const std::string session = "srv-" + k, run = "run-" + k, call_id = "call-" + k;
  const std::string line = "line-" + k;
  // The command appends to a relative path, so the count relies on it running in the project
  // directory.
  const std::string file = s_->dir.path() + "/project/out-" + k + ".txt";
  // The program appends the line between two pauses, so that a kill can fall inside it.
  const std::string args = base::WriteJSON(
      Json{{"name", "sh"},
           {"args", Json::array({"-c", "sleep 0.02; echo " + line + " >> out-" + k +
                                           ".txt; sleep 0.02; echo appended " + line})}});
  const Json tool_call =
      Send({{"tool_call", {{"call_id", call_id}, {"tool", "run_command"}, {"args_json", args}}}});
  testsupport::FakeService& fake = *s_->fake;

  // Descriptor 3 is where Spawn puts the status pipe, so the flag and the dup2 there must agree.
  // The first client is started with "wait" and reads its approval from standard input; the second
  // gets "auto" and no input pipe.
  auto argv = [&](const char* approve) {
    return s_->Argv({"--tools", "real", "--approve", approve, "--status-fd", "3"});
  };
  const std::vector<std::string> env = s_->Env();
  const std::string log = s_->dir.path() + "/client.log";
  auto stop = [&](const std::string& step, const std::string& what = "") {
    out.stopped = s_->Stopped(k, what.empty() ? step : step + ": " + what);
    return out;
  };

  const auto streams_before = s_->Begin();
  if (!streams_before) return stop(streams_before.error().message());

  // The first client is asked to approve the call and is killed around it.
  if (auto st = fake.QueueSessionScript(Json::array(
          {Wait("skill_load"), Capabilities(run), Grant(plan.first_named ? session : "", "rt-" + k),
           tool_call, Wait("tool_result")}));
      !st) {
    return stop("queue the first client's script", st.error().message());
  }
  Pipe user, status;
  if (!user.ok() || !status.ok()) return stop("make the pipes", std::strerror(errno));
  // The baseline for the kAfterResult wait, taken before the client can send anything.
  const auto results = CallCount(fake, "SessionFrame:tool_result");
  if (!results) return stop("count the results", results.error().message());
  auto first_pid = Spawn(argv("wait"), env, log, user.read, status.write);
  if (!first_pid) return stop("start the first client", first_pid.error().message());
  Child first(*first_pid);
  user.CloseRead();
  // Once the test's own copy of the write end is closed, the death of the client ends the pipe,
  // and ReadLine reports that at once instead of waiting out the timeout.
  status.CloseWrite();
  const auto asked = ReadLine(status.read, s_->bounds.client);
  if (!asked) {
    return stop("wait for the first client to ask for the approval",
                "\"asked " + call_id + "\" on its status pipe, got " + asked.error().message());
  }
  if (*asked != "asked " + call_id) {
    return stop("wait for the first client to ask for the approval",
                "\"asked " + call_id + "\", got \"" + *asked + "\"");
  }
  // Before the approval nothing is written, but the pipe stays open, so the client sees a user who
  // is silent and not the end of its input.
  if (plan.moment != Moment::kBeforeApproval) {
    (void)!::write(user.write, "approve\n", 8);
    if (plan.moment == Moment::kAfterResult) {
      if (auto st = fake.WaitForCalls("SessionFrame:tool_result", *results + 1); !st) {
        return stop("wait for the first client's result", st.error().message());
      }
    }
  }
  std::this_thread::sleep_for(plan.delay);
  first.Kill();
  const int lines_before = CountLines(file, line);

  // A new session in the same project; the service goes on with its run and lists the call as
  // pending, its arguments by reference to data sent just before.
  const Json pending = Json::array({{{"call_id", call_id},
                                     {"tool", "run_command"},
                                     {"mutating", true},
                                     {"args_size_bytes", std::to_string(args.size())},
                                     {"args_ref", {{"data_id", "args-" + k}}}}});
  // One script is enough because this client starts a new session and its stream is not broken.
  // The run id and the session in the grant are those of the killed client.
  Json again = Json::array({Wait("skill_load"), Capabilities(run), Grant(session, "rt-" + k + "b"),
                            Json{{"send_data", {{"data_id", "args-" + k}, {"text", args}}}},
                            Snapshot(session, pending), Wait("tool_result")});
  if (plan.resend) {
    again.push_back(tool_call);
    again.push_back(Wait("tool_result"));
  }
  again.push_back(Send({{"end", {{"reason", "REASON_NORMAL"}, {"message", "done"}}}}));
  again.push_back(Json{{"end", "ok"}});
  if (auto st = fake.QueueSessionScript(again); !st) {
    return stop("queue the restarted client's script", st.error().message());
  }
  // A fresh pipe, so that the first client's request cannot be counted as one of the second's.
  Pipe status2;
  if (!status2.ok()) return stop("make the pipes", std::strerror(errno));
  auto second_pid = Spawn(argv("auto"), env, log, -1, status2.write);
  if (!second_pid) return stop("start the restarted client", second_pid.error().message());
  Child second(*second_pid);
  // Needed for the count after the exit: each whole line left in the pipe is one request, and the
  // reads with a zero timeout stop when it is empty or at its end.
  status2.CloseWrite();
  const std::optional<int> code = second.WaitExit(s_->bounds.client);
  if (!code) {
    return stop("wait for the restarted client's end",
                "none within " + std::to_string(s_->bounds.client.count()) + " ms; killed");
  }
  if (*code != 0) fail("restarted client exited with " + std::to_string(*code));
  while (ReadLine(status2.read, std::chrono::milliseconds(0))) ++out.asked_again;
  out.lines = CountLines(file, line);

  // A call killed while its approval waited never ran: it is put to the user again (and, approved,
  // runs once). One that may have run is never asked for again.
  if (out.asked_again > 1) fail("the restarted client asked for the call more than once");
  // A line in the file at the kill proves that the program ran, whatever the plan's moment was.
  if (out.asked_again > 0 && lines_before > 0) {
    fail("the restarted client asked again for a call that had run");
  }
  if (plan.moment == Moment::kBeforeApproval && out.asked_again == 0) {
    fail("the call killed while its approval waited was not put to the user again");
  }
  auto heard = fake.SessionStreamsFrom(*streams_before);
  if (!heard) return stop("read the trial's streams", heard.error().message());
  const std::optional<Json> answer =
      RestartedAnswer((*heard)["streams"], call_id, plan.resend, out);
  if (!answer) return out;
  const Json& a = *answer;
  if (a.value("ok", false) && a.value("output", "") == "appended " + line) {
    // Told apart by the request and not by the lines as in Run: a new run needs a new approval, so
    // success without one has to be the stored result.
    out.answer =
        out.asked_again > 0 ? "result of a run after the restart" : "result from the ledger";
    if (out.lines != 1) fail("answered as appended, but the file has " + std::to_string(out.lines));
    // For this moment the kill waited until the service had counted a result, so that result must
    // be on the stream at index 0.
    if (!out.first_answered && plan.moment == Moment::kAfterResult) {
      fail("the result was sent, but not on the first stream");
    }
  } else if (!a.value("ok", false) && a.value("error_code", "") == "TOOL:IDEMPOTENCY_PENDING") {
    out.answer = "unknown outcome";
    if (plan.moment == Moment::kBeforeApproval) {
      fail("a call that never ran, killed while its approval waited, was held pending");
    }
  } else {
    out.answer = "other: " + a.dump();
    fail("answered " + a.dump());
  }
  return out;
}

}  // namespace fenwyr::agentsvc::crash
