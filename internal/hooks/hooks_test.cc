#include "internal/hooks/hooks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "internal/base/json.h"
#include "internal/base/timeutil.h"
#include "internal/connect/http_client.h"
#include "internal/storage/storage_testing.h"
#include "internal/utils/procx/procx.h"
#include "tests/support/support.h"

namespace fenwyr::hooks {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

json Parse(const std::string& text) { return json::parse(text); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// True when `pid` has exited (a zombie counts), looked at once.
bool Gone(pid_t pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  const int r = ::poll(&p, 1, 0);
  ::close(fd);
  return r == 1;
}

// Recognised whole by the redaction; printed where the 8192-byte output limit falls into it.
constexpr std::string_view kCutToken = "npm_Zq7Lw2Xr9Tn4Vb6Hm1Kp8Sd3Fg5Jc0Ya2Ue7";

Hook CommandHook(std::string command, int64_t timeout_ms = 0) {
  return {.id = "h1",
          .name = "cmd",
          .event = "post_tool_call",
          .action = "command",
          .command = std::move(command),
          .enabled = true,
          .timeout_ms = timeout_ms};
}

TEST(NormalizeTest, RulesInOrder) {
  struct Case {
    Hook hook;
    std::string want;
  };
  const Case cases[] = {
      {{.name = "   ", .event = "session_start", .action = "command", .command = "x"},
       "钩子名称不能为空"},
      {{.name = "a", .event = "Session_Start", .action = "command", .command = "x"},
       "非法的触发事件：Session_Start"},
      {{.name = "a", .event = " error", .action = "command", .command = "x"},
       "非法的触发事件： error"},
      {{.name = "a", .event = "error", .action = "Command", .command = "x"},
       "非法的动作类型：Command"},
      {{.name = "a", .event = "error", .action = "command", .command = "  "},
       "命令类钩子必须提供命令"},
      {{.name = "a", .event = "error", .action = "webhook", .url = "ftp://x"},
       "webhook 钩子必须提供 http(s) URL"},
      {{.name = "a", .event = "error", .action = "webhook", .url = "HTTP://x"},
       "webhook 钩子必须提供 http(s) URL"},
      {{.name = "a", .event = "error", .action = "webhook", .url = " https://x/y "}, ""},
      // A line break inside the address would begin a header of its own.
      {{.name = "a", .event = "error", .action = "webhook", .url = "http://127.0.0.1:1/x\r\nX: y"},
       "webhook 地址不能包含控制字符"},
      {{.name = "a", .event = "error", .action = "webhook", .url = "http://h/x\ny"},
       "webhook 地址不能包含控制字符"},
      {{.name = "a", .event = "error", .action = "webhook", .url = "http://h/\x7f\u202e"},
       "webhook 地址不能包含控制字符"},
      {{.name = "a", .event = "authz_request", .action = "command", .command = "true"}, ""},
  };
  for (Case c : cases) {
    EXPECT_EQ(Normalize(c.hook), c.want) << c.hook.name << "/" << c.hook.event;
  }
  Hook h{.name = "  notify  ",
         .event = "post_tool_call",
         .action = "webhook",
         .command = " x ",
         .url = "\thttps://chat.example/hook\n"};
  EXPECT_EQ(Normalize(h), "");
  EXPECT_EQ(h.name, "notify");
  EXPECT_EQ(h.command, "x");
  EXPECT_EQ(h.url, "https://chat.example/hook");
}

TEST(EffectiveTimeoutTest, DefaultAndCap) {
  EXPECT_EQ(EffectiveTimeout(0), 10s);
  EXPECT_EQ(EffectiveTimeout(-5), 10s);
  EXPECT_EQ(EffectiveTimeout(1500), 1500ms);
  EXPECT_EQ(EffectiveTimeout(600000), 60s);
}

TEST(RedactPayloadTest, CredentialsGoAtEveryDepth) {
  struct Case {
    const char* name;
    json in;
    json want;
  };
  const Case cases[] = {
      {"the documented mix",
       {{"user", "alice"},
        {"apiKey", "k-123"},
        {"nested", {{"Refresh-Token", "r-1"}, {"path", "/tmp"}}},
        {"list", json::array({{{"password", "p"}, {"n", 1}}, "plain", 3})}},
       {{"user", "alice"},
        {"apiKey", "[REDACTED]"},
        {"nested", {{"Refresh-Token", "[REDACTED]"}, {"path", "/tmp"}}},
        {"list", json::array({{{"password", "[REDACTED]"}, {"n", 1}}, "plain", 3})}}},
      {"key spellings",
       {{"X-Api-Key", 1},
        {"refreshToken", 2},
        {"db_password_hint", 3},
        {"Authorization", 4},
        {" session key ", 5},
        {"AWS_ACCESS_KEY_ID", 6},
        {"private-key", 7},
        {"client_secret", 8},
        {"credentials", 9},
        {"bearer", 10},
        {"passwd", 11},
        {"auth-header", 12}},
       {{"X-Api-Key", "[REDACTED]"},
        {"refreshToken", "[REDACTED]"},
        {"db_password_hint", "[REDACTED]"},
        {"Authorization", "[REDACTED]"},
        {" session key ", "[REDACTED]"},
        {"AWS_ACCESS_KEY_ID", "[REDACTED]"},
        {"private-key", "[REDACTED]"},
        {"client_secret", "[REDACTED]"},
        {"credentials", "[REDACTED]"},
        {"bearer", "[REDACTED]"},
        {"passwd", "[REDACTED]"},
        {"auth-header", "[REDACTED]"}}},
      {"a sensitive key hides a whole subtree",
       {{"secrets", {{"a", 1}, {"b", json::array({1, 2})}}}},
       {{"secrets", "[REDACTED]"}}},
      {"harmless keys stay",
       {{"user", "u"}, {"path", "/etc/hosts"}, {"tool", "read_file"}, {"ok", true}},
       {{"user", "u"}, {"path", "/etc/hosts"}, {"tool", "read_file"}, {"ok", true}}},
  };
  for (const Case& c : cases) {
    const json before = c.in;
    EXPECT_EQ(RedactPayload(c.in), c.want) << c.name;
    EXPECT_EQ(c.in, before) << c.name << ": the input changed";
  }
  EXPECT_TRUE(RedactPayload(json()).is_null());
}

TEST(RedactPayloadTest, SecretsInsideTextValuesAreMasked) {
  // Under keys that name nothing secret: a command line, an output, an error text.
  const json in = {
      {"args", "curl -H 'Authorization: Bearer abcdefghijklmnopqrstuvwxyz0123456789' https://x"},
      {"output", "token ghp_0123456789abcdefghijklmnopqrstuvwxyzAB found"},
      {"message", "connect postgres://admin:hunter2hunter2@db.internal:5432/app failed"},
      {"nested", json::array({{{"line", "AKIAIOSFODNN7EXAMPLE"}}})},
      {"args_json", R"({"api_key":"k-should-not-show","path":"notes.txt"})"},
  };
  const std::string out = RedactPayload(in).dump();
  for (const char* secret :
       {"abcdefghijklmnopqrstuvwxyz0123456789", "ghp_0123456789abcdefghijklmnopqrstuvwxyzAB",
        "hunter2hunter2", "AKIAIOSFODNN7EXAMPLE", "k-should-not-show"}) {
    EXPECT_THAT(out, Not(HasSubstr(secret)));
  }
  EXPECT_THAT(out, HasSubstr("db.internal"));
}

// A key passes the rules a value passes: a token may stand as one, in the payload and in the
// arguments' JSON text.
TEST(RedactPayloadTest, KeysAreMaskedAsValuesAre) {
  const json in = {
      {"ghp_0123456789abcdefghijklmnopqrstuvwxyzAB", "x"},
      {"tool", "write"},
      {"args_json", R"({"xxxxghp_0123456789abcdefghijklmnopqrstuvwxyzAB":"x"})"},
  };
  const json out = RedactPayload(in);
  EXPECT_EQ(out.at("***REDACTED***"), "x");
  EXPECT_EQ(out.at("tool"), "write");
  EXPECT_THAT(out.dump(), Not(HasSubstr("0123456789abcdefghijklmnopqrstuvwxyzAB")));
  EXPECT_EQ(json::parse(out.at("args_json").get<std::string>()).at("xxxx***REDACTED***"), "x");
}

// A text under a name of its own is judged with that name, as the content rules judge a pair.
TEST(RedactPayloadTest, TextsAreJudgedWithTheirKey) {
  const json in = {
      {"auths", {{"registry.example.com", {{"auth", "Y2ktYm90OlpxOHZQMm1LOXg="}}}}},
      {"db_pass", "Zq8vP2mK9x"},
      {"cache_key", "v2"},
      {"note", "plain words"},
  };
  const json out = RedactPayload(in);
  EXPECT_EQ(out["auths"]["registry.example.com"]["auth"], "[REDACTED]");
  EXPECT_EQ(out["db_pass"], "[REDACTED]");
  EXPECT_EQ(out["cache_key"], "v2");
  EXPECT_EQ(out["note"], "plain words");
}

// A call's arguments come as JSON text: they are masked value by value and still parse.
TEST(RedactPayloadTest, ArgumentsTextStaysJSON) {
  const struct {
    const char* args;
    const char* secret;
  } cases[] = {
      {R"({"note":"password=Zq8vP2mK9x","path":"a.txt"})", "Zq8vP2mK9x"},
      {R"({"text":"token: Zq8vP2mK9xLL7","n":2})", "Zq8vP2mK9xLL7"},
      {R"({"content":"-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEA1x\n-----END RSA PRIVATE KEY-----\n"})",
       "MIIEpAIBAAKCAQEA1x"},
      {R"(["open","https://x.example/cb?access_token=Zq8vP2mK9xLL7&state=1"])", "Zq8vP2mK9xLL7"},
  };
  for (const auto& c : cases) {
    const json out = RedactPayload(json{{"tool", "write"}, {"args_json", c.args}});
    const std::string& args = out.at("args_json").get_ref<const std::string&>();
    EXPECT_THAT(args, Not(HasSubstr(c.secret))) << args;
    const json parsed = json::parse(args, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << args;
    EXPECT_EQ(parsed.type(), json::parse(c.args).type()) << args;
  }
}

TEST(EventJSONTest, KeyOrderAndEscapes) {
  Event e{
      .type = "error", .payload = {{"z", 1}, {"a", "<b>&"}, {"m", {{"y", 1}, {"b", 2}}}}, .at = 7};
  EXPECT_EQ(
      EventJSON(e),
      R"({"type":"error","payload":{"a":"\u003cb\u003e\u0026","m":{"b":2,"y":1},"z":1},"at":7})");
  EXPECT_EQ(EventJSON({.type = "session_end", .payload = json(), .at = 1}),
            R"({"type":"session_end","payload":null,"at":1})");
}

TEST(BoundedBufferTest, Limits) {
  struct Case {
    int64_t limit;
    std::vector<std::string> writes;
    std::string want;
    bool truncated;
  };
  const Case cases[] = {
      {4, {"ab", "cd"}, "abcd", false},     {4, {"abc", "def"}, "abcd", true},
      {4, {"abcd", "e"}, "abcd", true},     {4, {"abcd", ""}, "abcd", true},
      {0, {"abc", "def"}, "abcdef", false}, {-1, {"x"}, "x", false},
      {2, {"é!"}, "\xc3\xa9", true},        {1, {"é"}, "\xc3", true},
  };
  for (const Case& c : cases) {
    BoundedBuffer b(c.limit);
    for (const auto& w : c.writes) b.WriteString(w);
    EXPECT_EQ(b.str(), c.want);
    EXPECT_EQ(b.truncated(), c.truncated);
  }
}

class CommandTest : public ::testing::Test {
 protected:
  ExecutionResult Run(const Hook& hook, Event event) {
    return exec_.Execute(base::Context(), hook, std::move(event));
  }
  Executor exec_{nullptr};
  storage::testing::TempDir dir_;
};

TEST_F(CommandTest, EventReachesStdinAndEnvironmentRedacted) {
  const std::string in = dir_.Join("stdin"), env = dir_.Join("env");
  Hook hook = CommandHook("cat > '" + in + "'; printf %s \"$FENWYR_HOOK_EVENT\" > '" + env + "'");
  const int64_t before = NowUnixMs();
  auto r = Run(hook, {.type = "post_tool_call",
                      .payload = {{"tool", "read_file"}, {"token", "t0p-s3cret"}},
                      .at = 0});
  const int64_t after = NowUnixMs();
  EXPECT_TRUE(r.success) << r.error_message;
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.hook_id, "h1");
  EXPECT_EQ(r.hook_name, "cmd");
  EXPECT_EQ(r.event, "post_tool_call");
  EXPECT_EQ(r.action, "command");
  EXPECT_GE(r.started_at, before);
  const std::string got = ReadFile(in);
  EXPECT_EQ(got, ReadFile(env));
  json ev = Parse(got);
  EXPECT_EQ(ev["type"], "post_tool_call");
  EXPECT_EQ(ev["payload"], json({{"token", "[REDACTED]"}, {"tool", "read_file"}}));
  EXPECT_GE(ev["at"].get<int64_t>(), before);
  EXPECT_LE(ev["at"].get<int64_t>(), after);
  EXPECT_THAT(got, Not(HasSubstr("t0p-s3cret")));

  r = Run(hook, {.type = "post_tool_call", .payload = json(), .at = 42});
  EXPECT_EQ(Parse(ReadFile(in))["at"], 42);
  EXPECT_TRUE(Parse(ReadFile(in))["payload"].is_null());
}

// Linux takes no environment entry of 128 KiB or more: so large an event (the approval of a big
// write) comes on standard input alone rather than keeping the hook from starting.
TEST_F(CommandTest, AnEventTooLongForTheEnvironmentStillReachesStdin) {
  const std::string in = dir_.Join("stdin"), env = dir_.Join("env");
  Hook hook =
      CommandHook("cat > '" + in + "'; printf %s \"${FENWYR_HOOK_EVENT-unset}\" > '" + env + "'");
  std::string content;
  while (content.size() < 200 * 1024) content += "the disk is nearly full\n";
  auto r = Run(hook, {.type = "authz_request",
                      .payload = {{"tool", "write_file"}, {"args_json", content}},
                      .at = 1});
  EXPECT_TRUE(r.success) << r.error_message;
  EXPECT_EQ(Parse(ReadFile(in))["payload"]["args_json"], content);
  EXPECT_EQ(ReadFile(env), "unset");
}

TEST_F(CommandTest, ExitCodesOutputAndItsLimit) {
  struct Case {
    std::string command;
    int exit_code;
    bool success;
    std::string error;
    std::string output;
  };
  const std::string big =
      "i=0; while [ $i -lt 100 ]; do printf '%099d\\n' $i; i=$((i+1)); done";  // 10,000 bytes
  std::string first;
  for (int i = 0; first.size() < 8192; ++i) {
    char line[101];
    std::snprintf(line, sizeof line, "%099d\n", i);
    first += line;
  }
  first.resize(8192);
  const Case cases[] = {
      {"echo out; echo err >&2; exit 3", 3, false, "exit status 3", "out\nerr"},
      {"echo '  spaced  '", 0, true, "", "spaced"},
      {"kill -KILL $$", -1, false, "signal: killed", ""},
      {big, 0, true, "", first + "\n…[hooks: 输出超出上限已截断]"},
      {"echo password=hunter2hunter2; echo ghp_0123456789abcdefghijklmnopqrstuvwxyzAB", 0, true, "",
       ""},
  };
  for (const Case& c : cases) {
    auto r = Run(CommandHook(c.command), {.type = "error"});
    EXPECT_EQ(r.exit_code, c.exit_code) << c.command;
    EXPECT_EQ(r.success, c.success) << c.command;
    EXPECT_EQ(r.error_message, c.error) << c.command;
    EXPECT_FALSE(r.timed_out) << c.command;
    if (!c.output.empty()) {
      EXPECT_EQ(r.output_summary, c.output) << c.command;
    }
  }
  // What a hook prints passes the same redaction as everything else the client shows.
  auto r = Run(CommandHook(cases[4].command), {.type = "error"});
  EXPECT_THAT(r.output_summary, Not(HasSubstr("hunter2hunter2")));
  EXPECT_THAT(r.output_summary, Not(HasSubstr("ghp_0123456789")));
  // A token that the output limit cuts through shows no part of itself either.
  r = Run(
      CommandHook("head -c 8170 /dev/zero | tr '\\0' x; echo ' " + std::string(kCutToken) + "'"),
      {.type = "error"});
  EXPECT_THAT(r.output_summary, StartsWith(std::string(8170, 'x')));
  EXPECT_THAT(r.output_summary, Not(HasSubstr(std::string(kCutToken).substr(0, 10))));
}

TEST_F(CommandTest, TimeOutEndsTheWholeGroupAndWhatLeftIt) {
  // The shell and a child ignore the polite stop; another child left the group.
  const std::string pids = dir_.Join("pids");
  const std::string script =
      "trap '' TERM; echo $$ >> '" + pids + "'; " + "(sleep 30) & echo $! >> '" + pids + "'; " +
      "setsid sleep 30 & echo $! >> '" + pids + "'; " + "echo started; sleep 30";
  struct Case {
    const char* name;
    std::string command;
    int64_t timeout_ms;
    bool timed_out;
  };
  const Case cases[] = {
      {"sleeps past its time-out", script, 1000, true},
      // The shell is gone at once and has succeeded; a child still holds its output open. The
      // run ends without waiting for that child, which goes with it.
      {"leaves a child holding the output",
       "echo $$ >> '" + pids + "'; (sleep 30; echo late) & echo $! >> '" + pids + "'; exit 0", 2000,
       false},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(pids);
    auto r = Run(CommandHook(c.command, c.timeout_ms), {.type = "error"});
    EXPECT_EQ(r.timed_out, c.timed_out) << c.name;
    EXPECT_EQ(r.success, !c.timed_out) << c.name;
    if (c.timed_out) {
      EXPECT_EQ(r.error_message, "执行超时（" +
                                     base::FormatDuration(std::chrono::milliseconds(c.timeout_ms)) +
                                     "）已被终止")
          << c.name;
      EXPECT_GE(r.duration_ms, c.timeout_ms) << c.name;
    } else {
      EXPECT_EQ(r.error_message, "") << c.name;
    }
    // Long before any sleep of the hook would end: nothing waited for what it left behind.
    EXPECT_LT(r.duration_ms, c.timeout_ms + 10000) << c.name;
    EXPECT_THAT(r.output_summary, Not(HasSubstr("late"))) << c.name;
    std::istringstream lines(ReadFile(pids));
    int n = 0;
    for (pid_t pid; lines >> pid; ++n) EXPECT_TRUE(Gone(pid)) << c.name << ": pid " << pid;
    EXPECT_GE(n, 2) << c.name;
  }
}

// The processes whose command line is exactly `argv`, looked for in /proc: they are found so
// whatever pid namespace started them.
int Running(const std::vector<std::string>& argv) {
  std::string want;
  for (const std::string& a : argv) want += a + '\0';
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    n += cmdline == want ? 1 : 0;
  }
  return n;
}

// Daemons a hook starts that leave its session and clear their environment end with the hook,
// in a cgroup, under a reaper that is the first of a pid namespace and under a plain one alike.
TEST_F(CommandTest, HiddenDaemonsEndWithTheHook) {
  // A duration of its own, so that the daemons are told from any other sleep on the machine.
  const std::string marker = "30." + std::to_string(::getpid());
  const std::string command = "for i in 1 2 3 4; do setsid env -i sleep " + marker +
                              " & done; "
                              "until [ \"$(pgrep -xcf 'sleep " +
                              marker + "')\" -ge 4 ]; do sleep 0.05; done; exit 0";
  struct Mode {
    const char* name;
    bool cgroups;
    bool namespaces;
  } modes[] = {
      {"cgroup", true, false}, {"namespace", false, true}, {"process group", false, false}};
  for (const Mode& m : modes) {
    SCOPED_TRACE(m.name);
    procx::UseCgroupsForTesting(m.cgroups);
    procx::UseNamespacesForTesting(m.namespaces);
    auto r = Run(CommandHook(command), {.type = "post_tool_call"});
    procx::UseCgroupsForTesting(true);
    procx::UseNamespacesForTesting(true);
    EXPECT_TRUE(r.success) << r.error_message;
    EXPECT_EQ(Running({"sleep", marker}), 0);
  }
}

// The polite stop gives a timed-out command 1.5 s before it is killed: one that tidies up when
// asked to stop is not cut short.
TEST_F(CommandTest, ATimedOutCommandMayTidyUpBeforeItIsKilled) {
  const std::string marker = dir_.Join("tidied");
  auto r = Run(CommandHook("trap 'sleep 0.3; echo done > \"" + marker + "\"; exit 0' TERM; " +
                               "sleep 30 & wait",
                           300),
               {.type = "error"});
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(ReadFile(marker), "done\n");
}

TEST_F(CommandTest, CancelledByTheCallerIsNotATimeOut) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context());
  cancel();
  auto r = exec_.Execute(ctx, CommandHook("sleep 30", 20000), {.type = "error"});
  EXPECT_FALSE(r.timed_out);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error_message, "signal: terminated");
  EXPECT_LT(r.duration_ms, 20000);
}

TEST(ExecuteTest, UnknownActionRunsNothing) {
  Executor exec(nullptr);
  Hook h = CommandHook("true");
  h.action = "email";
  auto r = exec.Execute({}, h, {.type = "error"});
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error_message, "未知动作类型: email");
}

// A loopback server that records what it receives.
class WebhookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Post("/ok", [&](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      res.status = 204;
    });
    server_.Post("/fail", [&](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      res.status = 500;
      res.set_content("  boom: password=hunter2hunter2  ", "text/plain");
    });
    server_.Post("/big", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(100000, 'x'), "text/plain");
    });
    server_.Post("/tail", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(8170, 'x') + " " + std::string(kCutToken), "text/plain");
    });
    server_.Post("/hang", [&](const httplib::Request& req, httplib::Response&) {
      Record(req);
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return released_; });
    });
    server_.Post("/same", [&](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      res.status = 307;
      res.set_header("Location", "/ok");
    });
    server_.Post("/away", [&](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      res.status = 302;
      res.set_header("Location", Other() + "/ok");
    });
    server_.Post("/loop", [&](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      res.status = 308;
      res.set_header("Location", "/loop");
    });
    other_.Post("/ok", [&](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      res.status = 200;
    });
    // One request a connection: the client's pooled connection must not hold a worker at the end.
    server_.set_keep_alive_max_count(1);
    other_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    other_port_ = other_.bind_to_any_port("127.0.0.1");
    threads_.emplace_back([&] { server_.listen_after_bind(); });
    threads_.emplace_back([&] { other_.listen_after_bind(); });
    // A stop that comes before a server runs is lost, and its thread would never end.
    while (!server_.is_running() || !other_.is_running()) std::this_thread::yield();
  }
  void TearDown() override {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    server_.stop();
    other_.stop();
    threads_.clear();
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Another host: the same machine under another name.
  std::string Other() const { return "http://localhost:" + std::to_string(other_port_); }
  void Record(const httplib::Request& req) {
    std::lock_guard lock(mu_);
    seen_.push_back(req.path + " " + req.get_header_value("Content-Type") + " " +
                    req.get_header_value("User-Agent") + " " + req.body);
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  Hook WebHook(const std::string& url, int64_t timeout_ms = 0) {
    return {.id = "w",
            .name = "web",
            .event = "session_end",
            .action = "webhook",
            .url = url,
            .enabled = true,
            .timeout_ms = timeout_ms};
  }
  ExecutionResult Run(const Hook& h) {
    return exec_.Execute({}, h, {.type = "session_end", .payload = {{"password", "pw"}}, .at = 5});
  }

  httplib::Server server_, other_;
  int port_ = 0, other_port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<std::string> seen_;
  std::vector<std::jthread> threads_;
  Executor exec_{std::make_shared<connect::HTTPClient>(connect::HTTPClientOptions{
      .protocol = connect::Protocol::kGeneral, .follow_redirects = false})};
};

TEST_F(WebhookTest, PostsTheRedactedEvent) {
  auto r = Run(WebHook(Base() + "/ok"));
  EXPECT_TRUE(r.success) << r.error_message;
  EXPECT_EQ(r.http_status, 204);
  EXPECT_EQ(r.output_summary, "");
  EXPECT_EQ(r.error_message, "");
  EXPECT_THAT(Seen(), ::testing::ElementsAre(
                          "/ok application/json Fenwyr-Hooks "
                          R"({"type":"session_end","payload":{"password":"[REDACTED]"},"at":5})"));
}

TEST_F(WebhookTest, FailuresAndRedirects) {
  struct Case {
    const char* name;
    std::string url;
    int64_t timeout_ms;
    int status;
    bool timed_out;
    std::string error;               // a prefix of it
    std::vector<std::string> paths;  // the requests the servers saw, in order
  };
  const Case cases[] = {
      {"500", Base() + "/fail", 0, 500, false, "webhook 返回非 2xx: 500", {"/fail"}},
      {"hangs", Base() + "/hang", 300, 0, true, "执行超时（300ms）已被终止", {"/hang"}},
      {"same-host redirect", Base() + "/same", 0, 204, false, "", {"/same", "/ok"}},
      {"redirect to another host",
       Base() + "/away",
       0,
       302,
       false,
       "webhook 返回非 2xx: 302（未跟随重定向到其他主机 localhost）",
       {"/away"}},
      {"endless redirects", Base() + "/loop", 0, 308, false, "webhook 返回非 2xx: 308",
       std::vector<std::string>(11, "/loop")},
      {"nothing listens", "http://127.0.0.1:1/x", 0, 0, false, "请求失败: ", {}},
      {"not http", "ftp://127.0.0.1/x", 0, 0, false, "构造请求失败: ", {}},
      {"upper-case scheme", "HTTP://127.0.0.1/x", 0, 0, false, "构造请求失败: ", {}},
      // A stored address with a line break sends nothing.
      {"a line break in the address",
       Base() + "/ok\r\nX-Injected: y",
       0,
       0,
       false,
       "构造请求失败: webhook 地址不能包含控制字符",
       {}},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard lock(mu_);
      seen_.clear();
    }
    auto r = Run(WebHook(c.url, c.timeout_ms));
    EXPECT_FALSE(r.success && !c.error.empty()) << c.name;
    EXPECT_EQ(r.http_status, c.status) << c.name;
    EXPECT_EQ(r.timed_out, c.timed_out) << c.name;
    EXPECT_THAT(r.error_message, StartsWith(c.error)) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(r.error_message, "") << c.name;
    }
    std::vector<std::string> paths;
    for (const auto& s : Seen()) paths.push_back(s.substr(0, s.find(' ')));
    EXPECT_EQ(paths, c.paths) << c.name;
  }
}

TEST_F(WebhookTest, BodyIsCutAndRedacted) {
  auto r = Run(WebHook(Base() + "/big"));
  EXPECT_TRUE(r.success) << r.error_message;
  EXPECT_EQ(r.output_summary, std::string(8192, 'x'));
  r = Run(WebHook(Base() + "/fail"));
  EXPECT_THAT(r.output_summary, StartsWith("boom: password="));
  EXPECT_THAT(r.output_summary, Not(HasSubstr("hunter2hunter2")));
  r = Run(WebHook(Base() + "/tail"));
  EXPECT_TRUE(r.success) << r.error_message;
  EXPECT_THAT(r.output_summary, StartsWith(std::string(8170, 'x')));
  EXPECT_THAT(r.output_summary, Not(HasSubstr(std::string(kCutToken).substr(0, 10))));
}

// The receiver answers the first delivery on a kept connection, then reads the second one whole
// and drops the connection: that event was delivered, and is not delivered again.
TEST(WebhookDeliveryTest, ReadThenDroppedArrivesOnce) {
  auto server = testsupport::RawHTTPServer::Start(
      [](const testsupport::RawHTTPServer::Arrival& a) -> std::optional<std::string> {
        if (a.conn == 0 && a.index == 1) return std::nullopt;
        return testsupport::RawHTTPServer::OK("{}");
      });
  ASSERT_TRUE(server) << server.error().message();
  Executor exec(std::make_shared<connect::HTTPClient>(connect::HTTPClientOptions{
      .protocol = connect::Protocol::kGeneral, .follow_redirects = false}));
  Hook hook = {.id = "w",
               .name = "web",
               .event = "session_end",
               .action = "webhook",
               .url = (*server)->URL("/hook"),
               .enabled = true};
  auto first = exec.Execute({}, hook, {.type = "session_end", .payload = {{"n", "first"}}});
  EXPECT_TRUE(first.success) << first.error_message;
  auto second = exec.Execute({}, hook, {.type = "session_end", .payload = {{"n", "second"}}});
  EXPECT_FALSE(second.success);
  EXPECT_THAT(second.error_message, StartsWith("请求失败: "));
  EXPECT_EQ((*server)->Count("second"), 1);
  EXPECT_EQ((*server)->Count("first"), 1);
}

}  // namespace
}  // namespace fenwyr::hooks
