// The MCP client against independent servers: fixtures written with the official SDK's server
// classes (tests/mcp-peer/fixture.mjs) and the SDK project's server-everything, over stdio and
// streamable HTTP.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "internal/mcp/mcp.h"
#include "tests/support/support.h"

namespace fenwyr::mcp {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kPeer = std::string(FENWYR_SOURCE_DIR) + "/tests/mcp-peer";
const std::string kFixture = kPeer + "/fixture.mjs";
const std::string kEverything =
    kPeer + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";

base::Context Within(std::chrono::milliseconds d, base::CancelFunc& hold) {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), d);
  hold = std::move(cancel);
  return ctx;
}

std::string Text(const CallToolResult& r) {
  std::string out;
  for (const auto& b : r.content) out += b.text;
  return out;
}

ServerParams Stdio(std::vector<std::string> args, std::vector<std::string> env = {}) {
  ServerParams p;
  p.kind = "stdio";
  p.command = FENWYR_NODE;
  p.args = std::move(args);
  p.env = std::move(env);
  return p;
}

ServerParams Http(const std::string& url) {
  ServerParams p;
  p.kind = "http";
  p.url = url;
  return p;
}

std::shared_ptr<Client> MustConnect(const ServerParams& p, ServerInfo* info = nullptr) {
  base::CancelFunc c;
  auto conn = Connect(Within(std::chrono::seconds(20), c), p);
  EXPECT_TRUE(conn) << conn.error().message();
  if (!conn) return nullptr;
  if (info != nullptr) *info = conn->info;
  return conn->client;
}

base::Result<CallToolResult> Call(Client& c, std::string_view tool, std::string_view args = "",
                                  std::chrono::milliseconds within = std::chrono::seconds(20)) {
  base::CancelFunc hold;
  return c.CallTool(Within(within, hold), tool, args);
}

// What every fixture server does the same over both transports.
// A server that answers in plain JSON can only send its own requests on an event stream of its
// own, which the client does not open.
void ExpectFixtureBasics(Client& c, const ServerInfo& info, bool requests_reach_client = true) {
  EXPECT_EQ(info.name, "fenwyr-fixture");
  EXPECT_EQ(info.version, "1.2.3");
  EXPECT_EQ(info.protocol_version, "2025-06-18");
  EXPECT_EQ(info.instructions, "fixture");
  EXPECT_TRUE(info.has_tools);

  base::CancelFunc hold;
  auto tools = c.ListTools(Within(std::chrono::seconds(20), hold));
  ASSERT_TRUE(tools) << tools.error().message();
  std::vector<std::string> names;
  for (const auto& t : *tools) names.push_back(t.name);
  // Three pages, in the server's order.
  EXPECT_THAT(names, ::testing::ElementsAre("echo", "fail", "flood", "ask", "big", "hang", "exit",
                                            "garbage", "env", "whoami", "forget", "secret",
                                            "progress", "pid"));
  EXPECT_EQ(tools->front().input_schema, R"({"type":"object","properties":{}})");

  auto echo = Call(c, "echo", R"({"message":"hi <there>"})");
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_EQ(Text(*echo), "hi <there>");
  EXPECT_FALSE(echo->is_error);

  // Calls at once get their own replies, whatever order the server answers in.
  {
    std::vector<std::future<base::Result<CallToolResult>>> calls;
    calls.reserve(16);
    for (int i = 0; i < 16; ++i) {
      calls.push_back(std::async(std::launch::async, [&c, i] {
        return Call(c, "echo", R"({"message":"m)" + std::to_string(i) + R"("})");
      }));
    }
    for (int i = 0; i < 16; ++i) {
      auto r = calls[i].get();
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(Text(*r), "m" + std::to_string(i));
    }
  }

  // A tool's own failure is an answer, not an error.
  auto fail = Call(c, "fail");
  ASSERT_TRUE(fail) << fail.error().message();
  EXPECT_TRUE(fail->is_error);
  EXPECT_EQ(Text(*fail), "it broke");

  // The reply arrives however many notifications the server sends before it.
  auto flood = Call(c, "flood", R"({"count":2000})");
  ASSERT_TRUE(flood) << flood.error().message();
  EXPECT_EQ(Text(*flood), "flooded");

  auto progress = Call(c, "progress", R"({"steps":3,"ms":10})");
  ASSERT_TRUE(progress) << progress.error().message();
  EXPECT_EQ(Text(*progress), "done");

  // The server's request to the client is refused and its call still ends.
  if (requests_reach_client) {
    auto ask = Call(c, "ask");
    ASSERT_TRUE(ask) << ask.error().message();
    EXPECT_THAT(Text(*ask), HasSubstr("-32601"));
    EXPECT_THAT(Text(*ask), HasSubstr("method not supported by fenwyr mcp client"));
  }

  // Secrets in any part of a result are masked before anyone sees them.
  auto secret = Call(c, "secret");
  ASSERT_TRUE(secret) << secret.error().message();
  ASSERT_EQ(secret->content.size(), 2u);
  EXPECT_THAT(secret->content[0].text, Not(HasSubstr("ghp_abcdefghijklmnopqrstuvwxyz0123456789")));
  EXPECT_THAT(secret->content[1].resource, Not(HasSubstr("hunter2hunter2")));
  EXPECT_THAT(secret->content[1].resource, HasSubstr("file:///x"));
  EXPECT_THAT(secret->structured_content, Not(HasSubstr("AKIAIOSFODNN7EXAMPLE")));

  // Unknown tools are the server's errors, with its message.
  auto unknown = Call(c, "nope");
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().message(), HasSubstr("no tool nope"));

  // A server that never answers: the caller's deadline ends the call, and the client goes on.
  auto hang = Call(c, "hang", "", std::chrono::milliseconds(200));
  ASSERT_FALSE(hang);
  EXPECT_TRUE(hang.error().Is(base::kDeadlineExceeded)) << hang.error().message();

  // A reply over the bound fails that call only.
  auto big = Call(c, "big");
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Is(kReplyTooLarge)) << big.error().message();
  auto after = Call(c, "echo", R"({"message":"after"})");
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(Text(*after), "after");
}

// ---------------------------------------------------------------------------------------------

TEST(McpStdio, FixtureServer) {
  ServerInfo info;
  auto c = MustConnect(Stdio({kFixture, "stdio"}), &info);
  ASSERT_TRUE(c);
  ExpectFixtureBasics(*c, info);

  // Log text, blank lines, batches and replies whose id is written differently are ignored.
  auto garbage = Call(*c, "garbage");
  ASSERT_TRUE(garbage) << garbage.error().message();
  EXPECT_EQ(Text(*garbage), "survived");
  // Closing ends the child.
  auto pid = Call(*c, "pid");
  ASSERT_TRUE(pid) << pid.error().message();
  EXPECT_TRUE(c->Close());
  EXPECT_TRUE(c->Closed());
  EXPECT_EQ(::kill(std::stoi(Text(*pid)), 0), -1);
  EXPECT_EQ(errno, ESRCH);
  auto late = Call(*c, "echo");
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(kTransportClosed));
}

// A lost reply whose id the kept part of it does not show: which call it was becomes clear when
// the other waiting call gets its own reply.
TEST(McpStdio, OversizedReplyAmongConcurrentCalls) {
  auto c = MustConnect(Stdio({kFixture, "stdio"}));
  ASSERT_TRUE(c);
  auto slow = std::async(std::launch::async,
                         [&] { return Call(*c, "progress", R"({"steps":2,"ms":100})"); });
  auto big = Call(*c, "big");
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Is(kReplyTooLarge)) << big.error().message();
  auto s = slow.get();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(Text(*s), "done");
}

TEST(McpStdio, ServerExitFailsWaitingCallsAtOnce) {
  auto c = MustConnect(Stdio({kFixture, "stdio"}));
  ASSERT_TRUE(c);
  std::promise<std::string> ended;
  c->SetEndHandler([&](const base::Error& why) { ended.set_value(why.message()); });
  auto waiting = std::async(std::launch::async,
                            [&] { return Call(*c, "hang", "", std::chrono::seconds(60)); });
  // Not the 60 s deadline: the exit itself, once the server holds the hanging call.
  auto r = Call(*c, "exit", R"({"code":3,"hangs":1})", std::chrono::seconds(60));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "mcp: stdio server exited: exit status 3");
  auto w = waiting.get();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "mcp: stdio server exited: exit status 3");
  EXPECT_EQ(ended.get_future().get(), "mcp: stdio server exited: exit status 3");
  EXPECT_TRUE(c->Closed());
  EXPECT_EQ(c->Err().message(), "mcp: stdio server exited: exit status 3");
  auto later = Call(*c, "echo");
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().Is(kTransportClosed));
}

TEST(McpStdio, ConfiguredEnvironmentReplacesTheInheritedOne) {
  setenv("FENWYR_MCP_TEST_INHERITED", "yes", 1);
  struct Case {
    std::vector<std::string> env;
    bool inherited;
  } cases[] = {{{"ONLY=this", "SECOND=2"}, false}, {{}, true}};
  for (const auto& tc : cases) {
    auto c = MustConnect(Stdio({kFixture, "stdio"}, tc.env));
    ASSERT_TRUE(c);
    auto r = Call(*c, "env");
    ASSERT_TRUE(r) << r.error().message();
    auto env = nlohmann::json::parse(Text(*r));
    EXPECT_EQ(env.contains("FENWYR_MCP_TEST_INHERITED"), tc.inherited);
    if (!tc.inherited) {
      std::vector<std::string> keys;
      for (const auto& [k, v] : env.items()) {
        if (!k.starts_with("FENWYR_PROCX_RUN")) keys.push_back(k);
      }
      EXPECT_THAT(keys, ::testing::UnorderedElementsAre("ONLY", "SECOND"));
      EXPECT_EQ(env["ONLY"], "this");
    }
  }
}

TEST(McpStdio, StartFailures) {
  auto missing = Connect(base::Context::Background(), [] {
    ServerParams p;
    p.kind = "STDIO";
    p.command = "/nonexistent/fenwyr-mcp-server";
    return p;
  }());
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("mcp: start stdio server: "));
  // A child that exits before answering fails the handshake with its exit.
  auto quits = Connect(base::Context::Background(), Stdio({"-e", "process.exit(7)"}));
  ASSERT_FALSE(quits);
  EXPECT_EQ(quits.error().message(),
            "mcp: initialize handshake: mcp: stdio server exited: exit status 7");
}

// ---------------------------------------------------------------------------------------------

class McpHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto p = testsupport::NodeProcess::Start(kFixture, {"http"});
    ASSERT_TRUE(p) << p.error().message();
    fixture_ = p->release();
    base_ = "http://127.0.0.1:" + std::to_string(fixture_->Port());
  }
  static void TearDownTestSuite() {
    delete fixture_;
    fixture_ = nullptr;
  }
  static testsupport::NodeProcess* fixture_;
  static std::string base_;
};
testsupport::NodeProcess* McpHttp::fixture_ = nullptr;
std::string McpHttp::base_;

TEST_F(McpHttp, EventStreamAndJsonAnswers) {
  for (const char* path : {"/mcp", "/json"}) {
    SCOPED_TRACE(path);
    ServerInfo info;
    ServerParams p = Http(base_ + path);
    p.kind = "sse";  // another name for the same transport
    auto c = MustConnect(p, &info);
    ASSERT_TRUE(c);
    ExpectFixtureBasics(*c, info, std::string(path) == "/mcp");
    // Every call after the handshake carries the session the server gave.
    auto a = Call(*c, "whoami");
    auto b = Call(*c, "whoami");
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(Text(*a).empty());
    EXPECT_EQ(Text(*a), Text(*b));
  }
}

TEST_F(McpHttp, ForgottenSessionStartsANewOne) {
  auto c = MustConnect(Http(base_ + "/mcp"));
  ASSERT_TRUE(c);
  auto first = Call(*c, "whoami");
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(Call(*c, "forget"));
  // Several calls meet the 404 at once; one new handshake serves them all.
  std::vector<std::future<base::Result<CallToolResult>>> calls;
  calls.reserve(4);
  for (int i = 0; i < 4; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return Call(*c, "whoami"); }));
  }
  std::set<std::string> sessions;
  for (auto& f : calls) {
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().message();
    sessions.insert(Text(*r));
  }
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_NE(*sessions.begin(), Text(*first));
  EXPECT_FALSE(sessions.begin()->empty());
}

TEST_F(McpHttp, AnswersNoServerOfTheSdkGives) {
  struct Case {
    const char* edge;
    const char* args;
    std::string want_text;   // a result with this text
    std::string want_error;  // or an error with this text
    bool deadline = false;   // or the caller's deadline
  } cases[] = {
      {"split-event", "", "joined", ""},
      {"no-answer", "", "", "mcp: http reply ended without a response"},
      {"status500", "", "", "mcp: http status 500: " + std::string(4094, 'e')},
      {"accepted", "", "", "", true},
      {"big-json", R"({"big":true})", "", kReplyTooLarge.message()},
      {"big-json", "", "small", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.edge);
    auto c = MustConnect(Http(base_ + "/edge/" + tc.edge));
    ASSERT_TRUE(c);
    auto r = Call(*c, "anything", tc.args,
                  tc.deadline ? std::chrono::milliseconds(200) : std::chrono::seconds(20));
    if (!tc.want_text.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(Text(*r), tc.want_text);
    } else if (tc.deadline) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(base::kDeadlineExceeded)) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), tc.want_error);
    }
    // None of these ends the connection.
    EXPECT_FALSE(c->Closed());
  }
}

TEST_F(McpHttp, RequestHeaderFields) {
  ServerParams p = Http(base_ + "/edge/headers");
  p.headers = {{"X-Fenwyr-Test", "one"}, {"x-fenwyr-test", "two"}, {"User-Agent", "mine"}};
  auto c = MustConnect(p);
  ASSERT_TRUE(c);
  auto r = Call(*c, "headers");
  ASSERT_TRUE(r) << r.error().message();
  auto h = nlohmann::json::parse(Text(*r));
  // Of two names that differ only in case, one is sent; user fields replace the client's.
  EXPECT_THAT(h["x-fenwyr-test"].get<std::string>(), ::testing::AnyOf("one", "two"));
  EXPECT_EQ(h["user-agent"], "mine");
  EXPECT_EQ(h["accept"], "application/json, text/event-stream");
  EXPECT_EQ(h["content-type"], "application/json");
  EXPECT_EQ(h["mcp-protocol-version"], "2025-06-18");
  EXPECT_FALSE(h.contains("mcp-session-id"));  // this server gave none
}

TEST_F(McpHttp, RedirectsAreFollowedOnlyOnTheServerTheUserNamed) {
  // The same server elsewhere: the message goes there with the user's fields.
  ServerParams here = Http(base_ + "/edge/redirect-here");
  here.headers = {{"X-Fenwyr-Test", "kept"}};
  auto c = MustConnect(here);
  ASSERT_TRUE(c);
  auto r = Call(*c, "headers");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(nlohmann::json::parse(Text(*r))["x-fenwyr-test"], "kept");

  // Another origin would get the user's fields and the message: nothing is sent there.
  ServerParams away = Http(base_ + "/edge/redirect-away");
  away.headers = {{"X-Api-Key", "k-0123456789"}};
  base::CancelFunc hold;
  auto refused = Connect(Within(std::chrono::seconds(20), hold), away);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "mcp: initialize handshake: mcp: http redirect to another origin refused: "
            "http://localhost");
}

TEST(McpHttpDeath, ServerGoneFailsTheCallAndEndsTheConnection) {
  auto p = testsupport::NodeProcess::Start(kFixture, {"http"});
  ASSERT_TRUE(p) << p.error().message();
  const std::string url = "http://127.0.0.1:" + std::to_string((*p)->Port());
  auto c = MustConnect(Http(url + "/edge/die"));
  ASSERT_TRUE(c);
  std::promise<std::string> ended;
  c->SetEndHandler([&](const base::Error& why) { ended.set_value(why.message()); });
  auto r = Call(*c, "anything", "", std::chrono::seconds(60));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("mcp: http post: "));
  // One broken exchange fails its own call; the next finds nobody taking its connection, and
  // that ends the connection.
  EXPECT_FALSE(c->Closed());
  auto next = Call(*c, "anything");
  ASSERT_FALSE(next);
  EXPECT_THAT(ended.get_future().get(), HasSubstr("mcp: http post: "));
  EXPECT_TRUE(c->Closed());
  auto later = Call(*c, "anything");
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().Is(kTransportClosed));
  // Nobody listens there any more: connecting fails in the handshake.
  auto again = Connect(base::Context::Background(), Http(url + "/mcp"));
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().message(), HasSubstr("mcp: initialize handshake: mcp: http post: "));
}

// ---------------------------------------------------------------------------------------------

// Arguments for server-everything's tools that need some.
std::string EverythingArgs(const std::string& tool) {
  static const std::map<std::string, std::string> args = {
      {"echo", R"({"message":"hello"})"},
      {"get-sum", R"({"a":2,"b":3})"},
      {"get-annotated-message", R"({"messageType":"success","includeImage":true})"},
      {"get-resource-reference", R"({"resourceType":"Text","resourceId":1})"},
      {"get-resource-links", R"({"count":2})"},
      {"trigger-long-running-operation", R"({"duration":0.2,"steps":4})"},
      {"gzip-file-as-resource", R"({"name":"x.gz","data":"data:text/plain;base64,aGVsbG8="})"},
      {"get-structured-content", R"({"location":"Chicago"})"},
  };
  auto it = args.find(tool);
  return it == args.end() ? "{}" : it->second;
}

void ExpectEverything(Client& c) {
  base::CancelFunc hold;
  auto tools = c.ListTools(Within(std::chrono::seconds(20), hold));
  ASSERT_TRUE(tools) << tools.error().message();
  ASSERT_GE(tools->size(), 10u);
  for (const auto& t : *tools) {
    SCOPED_TRACE(t.name);
    auto r = Call(c, t.name, EverythingArgs(t.name));
    ASSERT_TRUE(r) << r.error().message();
    // A tool that works only as a task, which this client does not ask for, says so.
    if (t.name == "simulate-research-query") {
      EXPECT_TRUE(r->is_error);
      continue;
    }
    EXPECT_FALSE(r->is_error) << Text(*r);
  }
  auto echo = Call(c, "echo", R"({"message":"hello"})");
  ASSERT_TRUE(echo);
  EXPECT_THAT(Text(*echo), HasSubstr("hello"));
  auto sum = Call(c, "get-sum", R"({"a":2,"b":3})");
  ASSERT_TRUE(sum);
  EXPECT_THAT(Text(*sum), HasSubstr("5"));
}

TEST(McpEverything, Stdio) {
  ServerInfo info;
  auto c = MustConnect(
      Stdio({kEverything, "stdio"},
            {"PATH=/usr/bin:/bin", "GITHUB_TOKEN=ghp_abcdefghijklmnopqrstuvwxyz0123456789"}),
      &info);
  ASSERT_TRUE(c);
  EXPECT_TRUE(info.has_tools);
  ExpectEverything(*c);
  // Its environment tool shows the configured environment, with the token masked.
  auto env = Call(*c, "get-env");
  ASSERT_TRUE(env) << env.error().message();
  EXPECT_THAT(Text(*env), HasSubstr("GITHUB_TOKEN"));
  EXPECT_THAT(Text(*env), Not(HasSubstr("ghp_abcdefghijklmnopqrstuvwxyz0123456789")));
}

TEST(McpEverything, StreamableHttp) {
  auto p = testsupport::NodeProcess::Start(kPeer + "/everything-http.mjs", {});
  ASSERT_TRUE(p) << p.error().message();
  auto c = MustConnect(Http("http://127.0.0.1:" + std::to_string((*p)->Port()) + "/mcp"));
  ASSERT_TRUE(c);
  ExpectEverything(*c);
}

}  // namespace
}  // namespace fenwyr::mcp
