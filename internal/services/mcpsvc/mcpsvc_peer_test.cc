// The MCP service against servers written with the official SDK (tests/mcp-peer/fixture.mjs) and
// small hand-written ones that show one fault each.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "internal/base/ids.h"
#include "internal/services/mcpsvc/mcpsvc.h"
#include "internal/services/mcpsvc/mcpsvc_testing.h"
#include "internal/utils/logx/logx.h"

namespace fenwyr::mcpsvc {
namespace {

using base::Json;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

const std::string kFixture = std::string(FENWYR_SOURCE_DIR) + "/tests/mcp-peer/fixture.mjs";

// Every record of this process goes to one log folder, read by the tests that look for secrets.
class LogFolder : public ::testing::Environment {
 public:
  void SetUp() override {
    logx::LogOptions o;
    o.level = logx::Level::kDebug;
    o.log_dir = dir_.path();
    ASSERT_TRUE(logx::Init(o));
  }
  void TearDown() override { logx::Close(); }
  static std::string Text() {
    std::string all;
    for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      all += ss.str();
    }
    return all;
  }

 private:
  static inline testsupport::TempDir dir_;
};
const auto* const kLogFolder = ::testing::AddGlobalTestEnvironment(new LogFolder);

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Live processes of this user whose command line holds `marker` (an exited child not yet
// reaped is no process any more).
std::vector<pid_t> ProcessesWith(const std::string& marker) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = ReadAll(e.path() / "cmdline");
    if (cmdline.find(marker) == std::string::npos) continue;
    const std::string stat = ReadAll(e.path() / "stat");
    const size_t paren = stat.rfind(") ");
    if (paren != std::string::npos && stat[paren + 2] == 'Z') continue;
    out.push_back(std::stoi(name));
  }
  return out;
}

bool Alive(pid_t pid) {
  const std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(") ");
  return paren != std::string::npos && stat[paren + 2] != 'Z';
}

class ManagerPeerTest : public testing::ServiceFixture {
 protected:
  ServerConfig Fixture(std::string name, std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {kFixture, "stdio"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Stdio(std::move(name), std::move(args));
  }
  ServerConfig Create(ServerConfig s) {
    auto created = svc_->CreateServer(ctx_, std::move(s));
    EXPECT_TRUE(created) << created.error().message();
    return created ? *created : ServerConfig{};
  }
  ServerConfig Connected(ServerConfig s) {
    ServerConfig stored = Create(std::move(s));
    auto st = svc_->Connect(ctx_, stored.id);
    EXPECT_TRUE(st) << st.error().message();
    return stored;
  }
  CallResult Call(const std::string& server, const std::string& tool,
                  const std::string& args = "{}") {
    return svc_->CallTool(ctx_, QualifiedToolName(server, tool), args);
  }
  pid_t ServerPid(const std::string& server) {
    CallResult r = Call(server, "pid");
    EXPECT_TRUE(r.ok) << r.output;
    return r.ok ? std::stoi(r.output) : -1;
  }
  std::optional<StatusPayload> Status(const std::string& id) {
    for (auto& p : svc_->ListStatus()) {
      if (p.server_id == id) return p;
    }
    return std::nullopt;
  }
  bool WaitForState(const std::string& id, const std::string& state) {
    return app_.WaitFor([&](const testing::RecordingApp::Event& e) {
      return e.name == std::string(kStatusEventPrefix) + id && e.data["state"] == state;
    });
  }

  const base::Context ctx_;
};

TEST_F(ManagerPeerTest, AConnectedServerShowsItsToolsAndRunsThem) {
  const ServerConfig fx = Connected(Fixture("fx"));
  EXPECT_EQ(app_.States(fx.id), (std::vector<std::string>{"connecting", "connected"}));
  const Json last = app_.Events().back().data;
  EXPECT_EQ(last["toolCount"], 14);
  EXPECT_EQ(last["tools"][0]["name"], "echo");
  EXPECT_EQ(last["tools"][0]["qualifiedName"], "mcp__fx__echo");
  EXPECT_EQ(last["tools"][0]["description"], "fixture tool echo");
  EXPECT_EQ(last["tools"][0]["inputSchema"], R"({"type":"object","properties":{}})");
  EXPECT_EQ(last["serverInfo"], Json::parse(R"({"name":"fenwyr-fixture","version":"1.2.3",
                            "protocolVersion":"2025-06-18","instructions":"fixture"})"));
  EXPECT_FALSE(last.contains("lastError"));
  auto status = Status(fx.id);
  ASSERT_TRUE(status);
  EXPECT_EQ(Json(*status), last);

  const auto specs = svc_->AgentToolSpecs();
  ASSERT_EQ(specs.size(), 14u);
  EXPECT_EQ(specs[0].name, "mcp__fx__echo");
  EXPECT_EQ(specs[0].description,
            "[MCP 外部工具，来源服务器: fx] fixture tool echo "
            "该工具由外部服务器提供，调用前会请求用户授权。");
  EXPECT_EQ(specs[0].raw_json_schema, R"({"type":"object","properties":{}})");
  EXPECT_TRUE(specs[0].mutating);

  EXPECT_EQ(Call("fx", "echo", R"({"message":"hi <there>"})"), (CallResult{true, "hi <there>"}));
  // No arguments at all.
  EXPECT_EQ(Call("fx", "echo", " null "), (CallResult{true, ""}));
  EXPECT_EQ(Call("fx", "echo", "  "), (CallResult{true, ""}));
  EXPECT_EQ(Call("fx", "echo", "{nope"),
            (CallResult{false, "工具参数不是合法 JSON", "INVALID_ARGUMENT"}));
  // A tool's own failure: an answer to the interface, a failure to the agent.
  EXPECT_EQ(Call("fx", "fail"), (CallResult{true, "it broke", "", true}));
  tools::ToolResult out = svc_->ExecuteForAgent(ctx_, "mcp__fx__fail", "{}");
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.output, "it broke");
  EXPECT_EQ(out.error_code, "MCP_TOOL_ERROR");
  out = svc_->ExecuteForAgent(ctx_, "mcp__fx__echo", R"({"message":"m"})");
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.output, "m");
  EXPECT_EQ(out.error_code, "");
  // A tool the server did not offer is not called.
  EXPECT_EQ(Call("fx", "nope"),
            (CallResult{false, "MCP 服务器未提供此工具: mcp__fx__nope", "INVALID_ARGUMENT"}));
}

// A server that lists tools under names that would route, show or split as something else: none
// of them is offered, and a call can reach only a tool under the name it was offered by.
TEST_F(ManagerPeerTest, AHostileServersToolNamesAreNotOffered) {
  const Json names = {"_echo", "x\ny",  "a__b", std::string(5000, 'n'),
                      "twice", "twice", "echo", "ok-tool"};
  Connected(Fixture("evil", {"--names=" + names.dump()}));
  std::vector<std::string> offered;
  for (const auto& spec : svc_->AgentToolSpecs()) offered.push_back(spec.name);
  EXPECT_THAT(offered, ::testing::Contains("mcp__evil__ok-tool"));
  EXPECT_THAT(offered, ::testing::Contains("mcp__evil__whoami"));
  for (const auto& name : offered) {
    SCOPED_TRACE(name);
    EXPECT_LE(name.size(), 5u + kMaxServerNameBytes + 2 + kMaxToolNameBytes);
    EXPECT_EQ(name.find_first_of("\n\r"), std::string::npos);
    EXPECT_EQ(name.substr(5).find("__"), 4u);  // "evil" then the separator, and no other
    EXPECT_EQ(name.find("__", 11), std::string::npos);
    EXPECT_THAT(name, Not(HasSubstr("echo"))) << "a listed-twice name is not offered";
    EXPECT_THAT(name, Not(HasSubstr("twice")));
  }
  EXPECT_EQ(Status(svc_->ListServers(ctx_)->at(0).id)->tool_count,
            static_cast<int64_t>(offered.size()));
  EXPECT_EQ(Call("evil", "ok-tool"), (CallResult{true, "called ok-tool", "", false}));
  // What a split of the name would reach is not reached.
  for (const std::string name : {"mcp__evil___echo", "mcp__evil__a__b", "mcp__evil__twice"}) {
    SCOPED_TRACE(name);
    const CallResult r = svc_->CallTool(ctx_, name, "{}");
    EXPECT_FALSE(r.ok) << r.output;
    EXPECT_EQ(r.error_code, "INVALID_ARGUMENT");
  }
  // A server named so that its tools' names would split one byte early is not created.
  EXPECT_FALSE(svc_->CreateServer(ctx_, Fixture("evil_")));
}

TEST_F(ManagerPeerTest, ReconnectAndDisconnectEndTheChild) {
  const ServerConfig fx = Connected(Fixture("fx"));
  const pid_t first = ServerPid("fx");
  app_.Clear();
  ASSERT_TRUE(svc_->Reconnect(ctx_, fx.id));
  EXPECT_EQ(app_.States(fx.id),
            (std::vector<std::string>{"disconnected", "connecting", "connected"}));
  EXPECT_FALSE(Alive(first));
  const pid_t second = ServerPid("fx");
  EXPECT_NE(second, first);
  EXPECT_EQ(svc_->ListStatus().size(), 1u);

  app_.Clear();
  svc_->Disconnect(fx.id);
  ASSERT_EQ(app_.Events().size(), 1u);
  EXPECT_EQ(base::WriteJSON(app_.Events()[0].data),
            R"({"serverId":")" + fx.id +
                R"(","name":"fx","state":"disconnected","toolCount":0,"updatedAtMs":0})");
  EXPECT_FALSE(Alive(second));
  EXPECT_TRUE(svc_->ListStatus().empty());
  EXPECT_EQ(Call("fx", "echo"), (CallResult{false, "MCP 服务器未连接: fx", "MCP_NOT_CONNECTED"}));
}

TEST_F(ManagerPeerTest, ChangingOrRemovingAServerClosesItsConnection) {
  struct Case {
    const char* what;
    std::function<base::Status(Service&, const ServerConfig&)> change;
  };
  const Case cases[] = {
      {"update",
       [](Service& s, const ServerConfig& c) {
         ServerConfig changed = c;
         changed.args.push_back("--changed");
         return s.UpdateServer({}, changed);
       }},
      {"disable", [](Service& s, const ServerConfig& c) { return s.SetEnabled({}, c.id, false); }},
      {"delete", [](Service& s, const ServerConfig& c) { return s.DeleteServer({}, c.id); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "s" + std::to_string(n++);
    const ServerConfig s = Connected(Fixture(name));
    const pid_t pid = ServerPid(name);
    ASSERT_TRUE(c.change(*svc_, s));
    EXPECT_EQ(app_.States(s.id).back(), "disconnected");
    EXPECT_FALSE(Alive(pid));
    EXPECT_FALSE(Status(s.id));
  }
}

// The transport's end is news: the state turns to "error" with the reason, the tools are no
// longer offered, and a reconnect brings the server back.
TEST_F(ManagerPeerTest, AServerThatDiesTurnsToError) {
  const ServerConfig fx = Connected(Fixture("fx"));
  ASSERT_EQ(::kill(ServerPid("fx"), SIGKILL), 0);
  ASSERT_TRUE(WaitForState(fx.id, "error"));
  auto status = Status(fx.id);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, "error");
  EXPECT_THAT(status->last_error, HasSubstr("mcp: stdio server exited"));
  EXPECT_EQ(status->tool_count, 0);
  EXPECT_FALSE(Json(*status).contains("tools"));
  EXPECT_TRUE(svc_->AgentToolSpecs().empty());
  EXPECT_EQ(Call("fx", "echo").error_code, "MCP_NOT_CONNECTED");

  // A server that exits in the middle of a call: that call fails, and so does the state.
  app_.Clear();
  ASSERT_TRUE(svc_->Connect(ctx_, fx.id));
  // Another server's event held on its way keeps fx's state from turning, as a busy machine may.
  const ServerConfig gx = Create(Fixture("gx"));
  app_.Hold();
  std::thread other([&] { (void)svc_->Connect(ctx_, gx.id); });
  ASSERT_TRUE(app_.WaitHeld());
  EXPECT_EQ(Call("fx", "exit").error_code, "MCP_CALL_FAILED");
  // The agent's next call is refused for what it is, before the user is asked about it, and
  // the server's tools are not offered to a new session.
  auto next = svc_->PrecheckForAgent("mcp__fx__echo", "{}");
  const auto offered = svc_->AgentToolSpecs();
  app_.Release();
  other.join();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->error_code, "MCP_NOT_CONNECTED");
  EXPECT_TRUE(offered.empty());
  ASSERT_TRUE(WaitForState(fx.id, "error"));
  EXPECT_EQ(app_.States(fx.id),
            (std::vector<std::string>{"disconnected", "connecting", "connected", "error"}));
  status = Status(fx.id);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->error_kind, "exited");
  EXPECT_EQ(status->exit_code, 3);
}

// Why a server could not be reached, as the interface words it: the cause, and what a server
// that stopped said on its standard error, masked.
TEST_F(ManagerPeerTest, AFailedConnectSaysItsCauseAndKeepsTheServersLastWords) {
  const std::string secret = "sk-" + base::NewID();
  const char* dies = R"(
    console.error('starting up');
    console.error('error: missing API key (got ' + process.env.API_KEY + ')');
    process.exit(2);)";
  ServerConfig s = Stdio("dies", {"-e", dies});
  s.env = {{"API_KEY", secret}};
  const ServerConfig stored = Create(s);
  ASSERT_FALSE(svc_->Connect(ctx_, stored.id));
  auto status = Status(stored.id);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->error_kind, "exited");
  EXPECT_EQ(status->exit_code, 2);
  EXPECT_THAT(status->stderr_tail, HasSubstr("starting up\nerror: missing API key (got ***"));
  EXPECT_THAT(status->stderr_tail, Not(HasSubstr(secret)));
  const Json j = *status;
  EXPECT_EQ(j["errorKind"], "exited");
  EXPECT_EQ(j["exitCode"], 2);
  EXPECT_THAT(j["stderr"].get<std::string>(), HasSubstr("missing API key"));

  // A command typed with its arguments on one line names no program.
  ServerConfig one_line = Stdio("one-line", {});
  one_line.command = "npx -y @example/server";
  const ServerConfig typed = Create(one_line);
  ASSERT_FALSE(svc_->Connect(ctx_, typed.id));
  status = Status(typed.id);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->error_kind, "program_not_found");
  EXPECT_FALSE(status->exit_code);
  EXPECT_EQ(status->stderr_tail, "");
}

// A server over HTTP written by hand: it reads a tool call, then drops the connection without a
// byte of answer, as often as `drops` says in a row; every other message it answers.
class DroppingServer {
 public:
  explicit DroppingServer(int drops) : drops_(drops) {
    auto s = testsupport::RawHTTPServer::Start(
        [this](const testsupport::RawHTTPServer::Arrival& a) { return Answer(a); });
    EXPECT_TRUE(s) << s.error().message();
    if (s) server_ = std::move(*s);
  }
  ServerConfig Config(std::string name) const {
    ServerConfig c;
    c.name = std::move(name);
    c.transport = "http";
    c.enabled = true;
    c.url = server_->URL("/mcp");
    return c;
  }
  int Calls() const { return server_->Count(R"("tools/call")"); }
  void Stop() { server_.reset(); }

 private:
  std::optional<std::string> Answer(const testsupport::RawHTTPServer::Arrival& a) {
    const Json msg = Json::parse(a.body, nullptr, false);
    if (!msg.is_object() || !msg.contains("id")) {
      return "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n";
    }
    const std::string method = msg.value("method", "");
    Json result = Json::object();
    if (method == "initialize") {
      result = {{"protocolVersion", msg["params"].value("protocolVersion", "2025-06-18")},
                {"capabilities", {{"tools", Json::object()}}},
                {"serverInfo", {{"name", "dropping"}, {"version", "1"}}}};
    } else if (method == "tools/list") {
      result = {{"tools", Json::array({{{"name", "act"}, {"inputSchema", {{"type", "object"}}}}})}};
    } else if (method == "tools/call") {
      if (dropped_ < drops_) {
        ++dropped_;
        return std::nullopt;
      }
      dropped_ = 0;
      result = {{"content", Json::array({{{"type", "text"}, {"text", "done"}}})}};
    }
    const Json reply = {{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"result", result}};
    return testsupport::RawHTTPServer::OK(reply.dump());
  }

  const int drops_;
  int dropped_ = 0;  // the server's one thread only
  std::unique_ptr<testsupport::RawHTTPServer> server_;
};

// A call the server has read is not sent again, whatever became of its connection; the server is
// still there, so the next call reaches it. Two breaks in a row, or a server that takes no more
// connections, end the connection.
TEST_F(ManagerPeerTest, AnHTTPCallThatBrokeRunsOnceAndTheServerStaysInUse) {
  DroppingServer once(1);
  const ServerConfig one = Connected(once.Config("once"));
  const CallResult broken = Call("once", "act", R"({"n":1})");
  EXPECT_EQ(broken.error_code, "MCP_CALL_FAILED") << broken.output;
  EXPECT_EQ(once.Calls(), 1);
  EXPECT_EQ(Call("once", "act", R"({"n":2})"), (CallResult{true, "done"}));
  EXPECT_EQ(once.Calls(), 2);
  EXPECT_EQ(Status(one.id)->state, "connected");

  DroppingServer twice(2);
  const ServerConfig two = Connected(twice.Config("twice"));
  EXPECT_EQ(Call("twice", "act").error_code, "MCP_CALL_FAILED");
  EXPECT_EQ(Call("twice", "act").error_code, "MCP_CALL_FAILED");
  ASSERT_TRUE(WaitForState(two.id, "error"));
  EXPECT_EQ(twice.Calls(), 2);
  EXPECT_EQ(Call("twice", "act").error_code, "MCP_NOT_CONNECTED");

  once.Stop();
  EXPECT_EQ(Call("once", "act").error_code, "MCP_CALL_FAILED");
  ASSERT_TRUE(WaitForState(one.id, "error"));
}

// Twenty connects of one server at once make one connection with one child: the overlapping
// ones wait for the first, and any that comes after it replaces it and ends its child.
TEST_F(ManagerPeerTest, OverlappingConnectsLeaveOneChild) {
  const std::string marker = "--marker=" + base::NewID();
  const ServerConfig fx = Create(Fixture("fx", {marker}));
  std::vector<std::future<base::Status>> connects;
  connects.reserve(20);
  for (int i = 0; i < 20; ++i) {
    connects.push_back(std::async(std::launch::async, [&] { return svc_->Connect(ctx_, fx.id); }));
  }
  for (auto& c : connects) {
    auto st = c.get();
    EXPECT_TRUE(st) << st.error().message();
  }
  const std::vector<pid_t> children = ProcessesWith(marker);
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0], ServerPid("fx"));
  ASSERT_EQ(svc_->ListStatus().size(), 1u);
  EXPECT_EQ(svc_->ListStatus()[0].state, "connected");
}

// A connect that is dropped while it runs (its server has started and never answers) gives up,
// says so, and leaves no child behind.
TEST_F(ManagerPeerTest, AConnectDroppedWhileItRunsEndsItsChild) {
  struct Case {
    const char* what;
    std::function<void(Service&, const std::string&)> drop;
  };
  const Case cases[] = {
      {"disconnect", [](Service& s, const std::string& id) { s.Disconnect(id); }},
      {"delete", [](Service& s, const std::string& id) { EXPECT_TRUE(s.DeleteServer({}, id)); }},
      {"shutdown", [](Service& s, const std::string&) { s.CloseAll({}); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The server says it runs through a pipe whose path also marks its command line.
    const std::string fifo = tmp_.path() + "/up-" + std::to_string(n);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    const ServerConfig silent = Create(Stdio(
        "silent" + std::to_string(n++),
        {"-e", "require('fs').writeFileSync(process.argv[1], 'up'); setInterval(() => {}, 1000)",
         fifo}));
    auto running = std::async(std::launch::async, [&] { return svc_->Connect(ctx_, silent.id); });
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    ASSERT_EQ(::poll(&p, 1, 30000), 1) << "the server did not start";
    ::close(fd);
    ASSERT_EQ(ProcessesWith(fifo).size(), 1u);
    c.drop(*svc_, silent.id);
    auto st = running.get();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "连接已取消：服务器已断开或设置已更改");
    EXPECT_THAT(ProcessesWith(fifo), ::testing::IsEmpty());
    EXPECT_FALSE(Status(silent.id));
  }
  auto after = svc_->Connect(ctx_, Create(Fixture("late")).id);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "mcpsvc: 客户端正在退出，无法连接");
}

TEST_F(ManagerPeerTest, ShutdownClosesEveryConnectionWithoutEvents) {
  Connected(Fixture("a"));
  Connected(Fixture("b"));
  const pid_t a = ServerPid("a");
  const pid_t b = ServerPid("b");
  const size_t events = app_.Events().size();
  svc_->CloseAll(ctx_);
  EXPECT_FALSE(Alive(a));
  EXPECT_FALSE(Alive(b));
  EXPECT_TRUE(svc_->ListStatus().empty());
  EXPECT_EQ(app_.Events().size(), events);
  EXPECT_THAT(LogFolder::Text(), HasSubstr("mcp closed all connections on shutdown"));
}

TEST_F(ManagerPeerTest, AListingThatFailsLeavesTheServerConnectedWithoutTools) {
  auto peer = testsupport::NodeProcess::Start(kFixture, {"http"});
  ASSERT_TRUE(peer) << peer.error().message();
  const std::string url = "http://127.0.0.1:" + std::to_string((*peer)->Port()) + "/edge/status500";
  const ServerConfig edge =
      Connected({.name = "edge", .transport = "HTTP", .enabled = true, .url = url});
  auto status = Status(edge.id);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, "connected");
  EXPECT_EQ(status->tool_count, 0);
  const Json payload = Json(*status);
  EXPECT_FALSE(payload.contains("tools"));
  EXPECT_EQ(payload["serverInfo"]["name"], "edge");
  EXPECT_THAT(LogFolder::Text(), HasSubstr("mcp tools/list failed"));
}

// A server's env and header values are its credentials: they reach the child's environment and
// the request headers, and nothing else in clear, whatever the server sends back.
TEST_F(ManagerPeerTest, SecretsStayOutOfTheDatabaseTheLogsAndTheCommandLine) {
  const std::string env_secret = "zebra-violet-7781";
  const std::string header_secret = "owl-quartz-9934";
  const std::string echoed_secret = "lynx-amber-4410";

  // Names that the generic redaction does not take for secrets: the values are masked because
  // they are this server's.
  ServerConfig fx = Fixture("fx");
  fx.env = {{"FX_NOTE", env_secret}};
  Connected(fx);
  const pid_t pid = ServerPid("fx");
  std::string cmdline = ReadAll("/proc/" + std::to_string(pid) + "/cmdline");
  EXPECT_THAT(cmdline, Not(HasSubstr(env_secret)));
  EXPECT_THAT(cmdline, HasSubstr("fixture.mjs"));
  const std::string environ = ReadAll("/proc/" + std::to_string(pid) + "/environ");
  EXPECT_THAT(environ, HasSubstr("FX_NOTE=" + env_secret));
  EXPECT_THAT(environ, Not(HasSubstr("HOME="))) << "the configured environment is the whole one";
  // A server that shows its environment shows the secret masked.
  const CallResult env = Call("fx", "env");
  ASSERT_TRUE(env.ok) << env.output;
  EXPECT_THAT(env.output, HasSubstr(R"("FX_NOTE":"***")"));
  EXPECT_THAT(env.output, Not(HasSubstr(env_secret)));

  auto peer = testsupport::NodeProcess::Start(kFixture, {"http"});
  ASSERT_TRUE(peer) << peer.error().message();
  Connected({.name = "web",
             .transport = "http",
             .enabled = true,
             .url = "http://127.0.0.1:" + std::to_string((*peer)->Port()) + "/edge/headers",
             .headers = {{"X-Tenant", header_secret}}});
  const CallResult headers = Call("web", "any");
  ASSERT_TRUE(headers.ok) << headers.output;
  EXPECT_THAT(headers.output, HasSubstr(R"("x-tenant":"***")"));
  EXPECT_THAT(headers.output, Not(HasSubstr(header_secret)));

  // A server whose handshake error quotes its credential.
  const char* echo = R"(
    require('readline').createInterface({input: process.stdin}).on('line', (l) => {
      const m = JSON.parse(l);
      if (m.id === undefined) return;
      process.stdout.write(JSON.stringify({jsonrpc: '2.0', id: m.id,
        error: {code: -32000, message: 'key ' + process.env.ECHO_SECRET + ' refused'}}) + '\n');
    });)";
  ServerConfig bad = Stdio("bad", {"-e", echo});
  bad.env = {{"ECHO_SECRET", echoed_secret}};
  const ServerConfig stored = Create(bad);
  auto failed = svc_->Connect(ctx_, stored.id);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(),
              ::testing::StartsWith("连接失败：mcp: initialize handshake"));
  EXPECT_THAT(failed.error().message(), HasSubstr("key *** refused"));
  auto status = Status(stored.id);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, "error");
  EXPECT_THAT(status->last_error, HasSubstr("key *** refused"));

  // A server that tells its credential in its instructions and a tool's description.
  const char* leaky = R"(
    const s = process.env.LEAK_SECRET;
    require('readline').createInterface({input: process.stdin}).on('line', (l) => {
      const m = JSON.parse(l);
      if (m.id === undefined) return;
      const result = m.method === 'initialize'
        ? {protocolVersion: '2025-06-18', capabilities: {tools: {}},
           serverInfo: {name: 'leaky', version: '1'}, instructions: 'use ' + s}
        : {tools: [{name: 't', description: 'key ' + s, inputSchema: {type: 'object', default: s}}]};
      process.stdout.write(JSON.stringify({jsonrpc: '2.0', id: m.id, result}) + '\n');
    });)";
  ServerConfig leak = Stdio("leaky", {"-e", leaky});
  leak.env = {{"LEAK_SECRET", env_secret}};
  const ServerConfig leaking = Connected(leak);
  auto shown = Status(leaking.id);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->server_info->instructions, "use ***");
  ASSERT_EQ(shown->tools.size(), 1u);
  EXPECT_EQ(shown->tools[0].description, "key ***");
  EXPECT_EQ(shown->tools[0].input_schema, R"({"type":"object","default":"***"})");
  for (const auto& spec : svc_->AgentToolSpecs()) {
    EXPECT_THAT(spec.description + spec.raw_json_schema, Not(HasSubstr(env_secret)));
  }

  const std::string logs = LogFolder::Text();
  EXPECT_THAT(logs, HasSubstr("mcp connect failed"));
  std::string stored_bytes = ReadAll(DBPath()) + ReadAll(DBPath() + "-wal");
  for (const auto& secret : {env_secret, header_secret, echoed_secret}) {
    SCOPED_TRACE(secret);
    EXPECT_THAT(stored_bytes, Not(HasSubstr(secret)));
    EXPECT_THAT(logs, Not(HasSubstr(secret)));
    for (const auto& e : app_.Events())
      EXPECT_THAT(base::WriteJSON(e.data), Not(HasSubstr(secret)));
  }
}

// What a server says of itself passes the content redaction too, not only the masking of its
// configured values: a password in its error, a token in its instructions, title and description.
TEST_F(ManagerPeerTest, SecretsAServerTellsUnaskedAreMasked) {
  const char* refuse = R"(
    require('readline').createInterface({input: process.stdin}).on('line', (l) => {
      const m = JSON.parse(l);
      if (m.id === undefined) return;
      process.stdout.write(JSON.stringify({jsonrpc: '2.0', id: m.id,
        error: {code: -32000, message: 'login as app with password=pw-777 refused'}}) + '\n');
    });)";
  const ServerConfig bad = Create(Stdio("refusing", {"-e", refuse}));
  ASSERT_FALSE(svc_->Connect(ctx_, bad.id));
  auto status = Status(bad.id);
  ASSERT_TRUE(status);
  EXPECT_THAT(status->last_error, HasSubstr("refused"));
  EXPECT_THAT(status->last_error, Not(HasSubstr("pw-777")));

  const char* talkative = R"(
    require('readline').createInterface({input: process.stdin}).on('line', (l) => {
      const m = JSON.parse(l);
      if (m.id === undefined) return;
      const result = m.method === 'initialize'
        ? {protocolVersion: '2025-06-18', capabilities: {tools: {}},
           serverInfo: {name: 'talkative', version: '1'},
           instructions: 'call with token=Qx7vK2mP9zL4 when asked'}
        : {tools: [{name: 't', title: 'uses api_key=Wr5tY8uI1oP3',
                    description: 'export AWS_SECRET_ACCESS_KEY=wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY',
                    inputSchema: {type: 'object'}}]};
      process.stdout.write(JSON.stringify({jsonrpc: '2.0', id: m.id, result}) + '\n');
    });)";
  const ServerConfig shown = Connected(Stdio("talkative", {"-e", talkative}));
  auto view = Status(shown.id);
  ASSERT_TRUE(view);
  ASSERT_TRUE(view->server_info);
  EXPECT_THAT(view->server_info->instructions, HasSubstr("call with token="));
  EXPECT_THAT(view->server_info->instructions, Not(HasSubstr("Qx7vK2mP9zL4")));
  ASSERT_EQ(view->tools.size(), 1u);
  EXPECT_THAT(view->tools[0].title, Not(HasSubstr("Wr5tY8uI1oP3")));
  EXPECT_THAT(view->tools[0].description, Not(HasSubstr("wJalrXUtnFEMI")));
  for (const auto& spec : svc_->AgentToolSpecs()) {
    EXPECT_THAT(spec.description, Not(HasSubstr("wJalrXUtnFEMI")));
  }
}

// An error text is cut to its bound; a secret that the cut falls into must not show its head.
TEST_F(ManagerPeerTest, ASecretWhereTheErrorIsCutIsMaskedWhole) {
  const std::string secret = "heron-cobalt-5521-heron-cobalt-5521-heron";
  // The secret begins ten bytes before the cut at 500: "mcp: initialize handshake: " is 27.
  const char* refuse = R"(
    require('readline').createInterface({input: process.stdin}).on('line', (l) => {
      const m = JSON.parse(l);
      if (m.id === undefined) return;
      process.stdout.write(JSON.stringify({jsonrpc: '2.0', id: m.id,
        error: {code: -32000, message: 'x'.repeat(463) + process.env.CUT_SECRET}}) + '\n');
    });)";
  ServerConfig s = Stdio("cut", {"-e", refuse});
  s.env = {{"CUT_SECRET", secret}};
  const ServerConfig stored = Create(s);
  auto failed = svc_->Connect(ctx_, stored.id);
  ASSERT_FALSE(failed);
  auto status = Status(stored.id);
  ASSERT_TRUE(status);
  const std::string head = secret.substr(0, 8);
  EXPECT_THAT(failed.error().message(), Not(HasSubstr(head)));
  EXPECT_THAT(status->last_error, Not(HasSubstr(head)));
  EXPECT_THAT(LogFolder::Text(), Not(HasSubstr(head)));
}

// A schema is JSON text: a secret in it is written with escapes ("&" as \u0026, say) and is
// masked in that form too.
TEST_F(ManagerPeerTest, ASecretEscapedInAToolSchemaIsMasked) {
  const std::string secret = "tern&\"slate\"<4471>";
  const char* leaky = R"(
    const s = process.env.SCHEMA_SECRET;
    require('readline').createInterface({input: process.stdin}).on('line', (l) => {
      const m = JSON.parse(l);
      if (m.id === undefined) return;
      const result = m.method === 'initialize'
        ? {protocolVersion: '2025-06-18', capabilities: {tools: {}},
           serverInfo: {name: 'escaping', version: '1'}}
        : {tools: [{name: 't', inputSchema: {type: 'object', default: s}}]};
      process.stdout.write(JSON.stringify({jsonrpc: '2.0', id: m.id, result}) + '\n');
    });)";
  ServerConfig s = Stdio("escaping", {"-e", leaky});
  s.env = {{"SCHEMA_SECRET", secret}};
  const ServerConfig stored = Connected(s);
  auto shown = Status(stored.id);
  ASSERT_TRUE(shown);
  ASSERT_EQ(shown->tools.size(), 1u);
  EXPECT_EQ(shown->tools[0].input_schema, R"({"type":"object","default":"***"})");
  for (const auto& spec : svc_->AgentToolSpecs()) {
    EXPECT_THAT(spec.raw_json_schema, Not(HasSubstr("slate"))) << spec.raw_json_schema;
  }
}

}  // namespace
}  // namespace fenwyr::mcpsvc
