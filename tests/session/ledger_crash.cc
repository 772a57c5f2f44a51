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
#include <limits>
#include <optional>
#include <thread>

#include "internal/base/json.h"
#include "tests/fakeservice/fake_service.h"
#include "tests/support/support.h"

namespace fenwyr::agentsvc::crash {

using base::Json;

namespace {

constexpr auto kClientExit = std::chrono::seconds(30);

Json Send(Json body) { return Json{{"send", std::move(body)}}; }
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
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) return base::Fail(base::ErrnoError("open client log", errno));
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out, 1);
    ::dup2(out, 2);
    if (in >= 0) ::dup2(in, 0);
    if (status >= 0) ::dup2(status, 3);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(out);
  if (pid < 0) return base::Fail(base::ErrnoError("fork", errno));
  return pid;
}

// The child's exit status, or -1 when it did not end in time (it is then killed).
int WaitExit(pid_t pid, std::chrono::milliseconds timeout) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    ::close(fd);
    if (ready <= 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return -1;
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A pipe whose ends close with it; both are close-on-exec, so only a descriptor a child is given
// by dup2 reaches it.
struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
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

// The next line from `fd`; nullopt at its end or when none comes within `timeout`.
std::optional<std::string> ReadLine(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string line;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) {
      return std::nullopt;
    }
    char c = 0;
    if (::read(fd, &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
}

// How many streams the service has seen; none when its log cannot be read.
size_t StreamCount(testsupport::FakeService& fake) {
  auto log = fake.SessionStreamsFrom(std::numeric_limits<uint32_t>::max());
  return log ? (*log).value("stream_count", size_t{0}) : 0;
}

int CountLines(const std::string& path, const std::string& line) {
  std::ifstream in(path);
  int n = 0;
  for (std::string l; std::getline(in, l);) n += l == line;
  return n;
}

// Judges what the service heard of `call_id` on its streams from `from` on, the first the killed
// client's and the rest the restarted one's, with the lines the call wrote in `out`: once written
// at most, and answered once after the restart (twice when the call was sent again, alike both
// times). The restarted client's answer; nullopt when it is not there.
std::optional<Json> RestartedAnswer(testsupport::FakeService& fake, size_t from,
                                    const std::string& call_id, bool resend, Outcome& out) {
  auto fail = [&](std::string what) { out.violations.push_back(std::move(what)); };
  if (out.lines > 1) fail("the line was written " + std::to_string(out.lines) + " times");
  auto after = fake.SessionStreamsFrom(from);
  if (!after) {
    fail("session log: " + after.error().message());
    return std::nullopt;
  }
  const Json& streams = (*after)["streams"];
  std::vector<Json> answers;
  for (size_t i = 0; i < streams.size(); ++i) {
    for (const auto& f : streams[i]["frames"]) {
      if (f["kind"] != "tool_result" || f["body"].value("call_id", "") != call_id) continue;
      if (i == 0) {
        out.first_answered = true;
      } else {
        answers.push_back(f["body"]);
      }
    }
  }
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

std::string Describe(const Plan& plan) {
  return std::string(plan.anchor == Anchor::kBootstrap ? "after the bootstrap"
                                                       : "after the result was sent") +
         " + " + std::to_string(plan.delay.count()) + " us" +
         (plan.resend ? ", arguments on the reattached stream and the call sent again" : "");
}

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
  static constexpr const char* kMoments[] = {"before the approval", "after the approval",
                                             "after the result was sent"};
  return std::string(kMoments[static_cast<int>(plan.moment)]) + " + " +
         std::to_string(plan.delay.count()) + " us" +
         (plan.first_named ? ", the first grant named the session" : ", the session never named") +
         (plan.resend ? ", the call sent again" : "");
}

struct Runner::State {
  std::string client;
  std::unique_ptr<testsupport::FakeService> fake;
  std::string token;
  testsupport::TempDir dir;
  int trials = 0;

  // The client's command line, `more` after the flags every client takes, and its environment.
  std::vector<std::string> Argv(const std::vector<std::string>& more = {}) const {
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
  std::vector<std::string> Env() const {
    return {"AppData=" + dir.path() + "/appdata", "HOME=" + dir.path() + "/home",
            "PATH=/usr/bin:/bin"};
  }
};

Runner::Runner(std::unique_ptr<State> s) : s_(std::move(s)) {}
Runner::~Runner() = default;

base::Result<std::unique_ptr<Runner>> Runner::Start(std::string client) {
  auto s = std::make_unique<State>();
  s->client = std::move(client);
  auto fake = testsupport::FakeService::Start();
  if (!fake) return base::Fail(fake.error());
  s->fake = std::move(*fake);
  if (auto st = s->fake->Configure({{"handshake", "ok"}}); !st) return base::Fail(st.error());
  auto session = s->fake->MintSession(3600);
  if (!session) return base::Fail(session.error());
  s->token = (*session)["access_jwt"].get<std::string>();
  for (const char* d : {"project", "appdata", "home", "data"}) {
    std::filesystem::create_directories(s->dir.path() + "/" + d);
  }
  return std::unique_ptr<Runner>(new Runner(std::move(s)));
}

Outcome Runner::Run(const Plan& plan) {
  Outcome out;
  auto fail = [&](std::string what) { out.violations.push_back(std::move(what)); };
  const std::string k = std::to_string(++s_->trials);
  const std::string session = "srv-" + k, run = "run-" + k, call_id = "call-" + k;
  const std::string line = "line-" + k;
  const std::string file = s_->dir.path() + "/out-" + k + ".txt";
  const std::string args = base::WriteJSON(Json{{"path", file}, {"line", line}});
  testsupport::FakeService& fake = *s_->fake;

  const std::vector<std::string> argv = s_->Argv();
  const std::vector<std::string> env = s_->Env();
  const std::string log = s_->dir.path() + "/client.log";

  (void)fake.ClearSessionScripts();
  const size_t streams_before = StreamCount(fake);

  // The first client gets the call and is killed around it.
  (void)fake.QueueSessionScript(Json::array(
      {Wait("skill_load"), Capabilities(run), Snapshot(session), Grant(session, "rt-" + k),
       Send({{"tool_call", {{"call_id", call_id}, {"tool", "append_line"}, {"args_json", args}}}}),
       Wait("tool_result")}));
  const bool at_result = plan.anchor == Anchor::kResultSent;
  const std::string anchor = at_result ? "SessionFrame:tool_result" : "SessionFrame:skill_load";
  const int anchored = fake.Calls(anchor) + 1;
  auto first = Spawn(argv, env, log);
  if (!first) {
    fail(first.error().message());
    return out;
  }
  if (auto st = fake.WaitForCalls(anchor, anchored); !st)
    fail("first client: " + st.error().message());
  std::this_thread::sleep_for(plan.delay);
  ::kill(*first, SIGKILL);
  ::waitpid(*first, nullptr, 0);
  const int lines_before = CountLines(file, line);

  // The restarted client opens the same session, loses the stream and reattaches; the snapshot
  // lists the call as pending, its arguments by reference to data sent before the break.
  Json pending = Json::array({{{"call_id", call_id},
                               {"tool", "append_line"},
                               {"mutating", true},
                               {"args_size_bytes", std::to_string(args.size())},
                               {"args_ref", {{"data_id", "args-" + k}}}}});
  const Json data = Json{{"send_data", {{"data_id", "args-" + k}, {"text", args}}}};
  Json broken = Json::array(
      {Wait("skill_load"), Capabilities(run), Snapshot(session), Grant(session, "rt-" + k)});
  Json reattached = Json::array({Wait("reattach_request"), Grant(session, "rt-" + k + "b")});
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
    reattached.push_back(Wait("tool_result"));
  }
  reattached.push_back(Send({{"end", {{"reason", "REASON_NORMAL"}, {"message", "done"}}}}));
  reattached.push_back(Json{{"end", "ok"}});
  (void)fake.QueueSessionScript(broken);
  (void)fake.QueueSessionScript(reattached);
  auto second = Spawn(argv, env, log);
  if (!second) {
    fail(second.error().message());
    return out;
  }
  if (int code = WaitExit(*second, kClientExit); code != 0) {
    fail("restarted client exited with " + std::to_string(code) + " (see " + log + ")");
  }
  out.lines = CountLines(file, line);

  const std::optional<Json> answer =
      RestartedAnswer(fake, streams_before, call_id, plan.resend, out);
  if (!answer) return out;
  const Json& a = *answer;
  if (a.value("ok", false) && a.value("output", "") == "appended " + line) {
    out.answer = lines_before == 1 ? "result from the ledger" : "result of a run after the restart";
    if (out.lines != 1) fail("answered as appended, but the file has " + std::to_string(out.lines));
  } else if (!a.value("ok", false) && a.value("error_code", "") == "TOOL:IDEMPOTENCY_PENDING") {
    out.answer = "unknown outcome";
    if (out.lines != lines_before) fail("the line changed after the restart");
  } else {
    out.answer = "other: " + a.dump();
    fail("answered " + a.dump());
  }
  return out;
}

Outcome Runner::Restart(const RestartPlan& plan) {
  Outcome out;
  auto fail = [&](std::string what) { out.violations.push_back(std::move(what)); };
  const std::string k = "r" + std::to_string(++s_->trials);
  const std::string session = "srv-" + k, run = "run-" + k, call_id = "call-" + k;
  const std::string line = "line-" + k;
  const std::string file = s_->dir.path() + "/project/out-" + k + ".txt";
  // The program appends the line between two pauses, so that a kill can fall inside it.
  const std::string args = base::WriteJSON(
      Json{{"name", "sh"},
           {"args", Json::array({"-c", "sleep 0.02; echo " + line + " >> out-" + k +
                                           ".txt; sleep 0.02; echo appended " + line})}});
  const Json tool_call =
      Send({{"tool_call", {{"call_id", call_id}, {"tool", "run_command"}, {"args_json", args}}}});
  testsupport::FakeService& fake = *s_->fake;

  auto argv = [&](const char* approve) {
    return s_->Argv({"--tools", "real", "--approve", approve, "--status-fd", "3"});
  };
  const std::vector<std::string> env = s_->Env();
  const std::string log = s_->dir.path() + "/client.log";

  (void)fake.ClearSessionScripts();
  const size_t streams_before = StreamCount(fake);

  // The first client is asked to approve the call and is killed around it.
  (void)fake.QueueSessionScript(Json::array({Wait("skill_load"), Capabilities(run),
                                             Grant(plan.first_named ? session : "", "rt-" + k),
                                             tool_call, Wait("tool_result")}));
  Pipe user, status;
  if (!user.ok() || !status.ok()) {
    fail("pipe: " + std::string(std::strerror(errno)));
    return out;
  }
  const int results = fake.Calls("SessionFrame:tool_result");
  auto first = Spawn(argv("wait"), env, log, user.read, status.write);
  if (!first) {
    fail(first.error().message());
    return out;
  }
  user.CloseRead();
  status.CloseWrite();
  if (auto asked = ReadLine(status.read, kClientExit); asked != "asked " + call_id) {
    fail("the first client did not ask for the approval");
  } else if (plan.moment != Moment::kBeforeApproval) {
    (void)!::write(user.write, "approve\n", 8);
    if (plan.moment == Moment::kAfterResult) {
      if (auto st = fake.WaitForCalls("SessionFrame:tool_result", results + 1); !st) {
        fail("first client: " + st.error().message());
      }
    }
  }
  std::this_thread::sleep_for(plan.delay);
  ::kill(*first, SIGKILL);
  ::waitpid(*first, nullptr, 0);

  // A new session in the same project; the service goes on with its run and lists the call as
  // pending, its arguments by reference to data sent just before.
  const Json pending = Json::array({{{"call_id", call_id},
                                     {"tool", "run_command"},
                                     {"mutating", true},
                                     {"args_size_bytes", std::to_string(args.size())},
                                     {"args_ref", {{"data_id", "args-" + k}}}}});
  Json again = Json::array({Wait("skill_load"), Capabilities(run), Grant(session, "rt-" + k + "b"),
                            Json{{"send_data", {{"data_id", "args-" + k}, {"text", args}}}},
                            Snapshot(session, pending), Wait("tool_result")});
  if (plan.resend) {
    again.push_back(tool_call);
    again.push_back(Wait("tool_result"));
  }
  again.push_back(Send({{"end", {{"reason", "REASON_NORMAL"}, {"message", "done"}}}}));
  again.push_back(Json{{"end", "ok"}});
  (void)fake.QueueSessionScript(again);
  Pipe status2;
  auto second = Spawn(argv("auto"), env, log, -1, status2.write);
  if (!second) {
    fail(second.error().message());
    return out;
  }
  status2.CloseWrite();
  if (int code = WaitExit(*second, kClientExit); code != 0) {
    fail("restarted client exited with " + std::to_string(code) + " (see " + log + ")");
  }
  while (ReadLine(status2.read, std::chrono::milliseconds(0))) ++out.asked_again;
  out.lines = CountLines(file, line);

  if (out.asked_again > 0) fail("the restarted client asked for the call again");
  const std::optional<Json> answer =
      RestartedAnswer(fake, streams_before, call_id, plan.resend, out);
  if (!answer) return out;
  const Json& a = *answer;
  if (a.value("ok", false) && a.value("output", "") == "appended " + line) {
    out.answer = "result from the ledger";
    if (out.lines != 1) fail("answered as appended, but the file has " + std::to_string(out.lines));
    if (!out.first_answered && plan.moment == Moment::kAfterResult) {
      fail("the result was sent, but not on the first stream");
    }
  } else if (!a.value("ok", false) && a.value("error_code", "") == "TOOL:IDEMPOTENCY_PENDING") {
    out.answer = "unknown outcome";
  } else {
    out.answer = "other: " + a.dump();
    fail("answered " + a.dump());
  }
  return out;
}

}  // namespace fenwyr::agentsvc::crash
