// The client's own logic over a scripted transport: ids, routing of replies, refusals, bounds,
// lost replies, paging and masking. The wires themselves are tested against the SDK's servers
// in tests/mcp.

#include "internal/mcp/mcp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "internal/mcp/wire.h"

namespace fenwyr::mcp {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

struct Sent {
  std::string method, id, json;
};

// A transport whose server is a function run on every send.
class FakeTransport : public Transport {
 public:
  using Server = std::function<base::Status(const Sent&, MessageSink&)>;
  struct Shared {
    base::Mutex mu;
    base::CondVar cv;
    std::vector<Sent> sent GUARDED_BY(mu);
    MessageSink* sink GUARDED_BY(mu) = nullptr;
    Server server GUARDED_BY(mu);
    bool closed GUARDED_BY(mu) = false;
    base::Error err GUARDED_BY(mu);
  };

  explicit FakeTransport(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  base::Status Start(MessageSink* sink) override {
    base::MutexLock lock(s_->mu);
    s_->sink = sink;
    return base::Ok();
  }
  base::Status Send(const base::Context&, const OutgoingMessage& m) override {
    Sent sent{std::string(m.method), std::string(m.id), std::string(m.json)};
    Server server;
    MessageSink* sink;
    {
      base::MutexLock lock(s_->mu);
      if (s_->closed) return base::Fail(kTransportClosed);
      s_->sent.push_back(sent);
      server = s_->server;
      sink = s_->sink;
    }
    s_->cv.NotifyAll();
    return server ? server(sent, *sink) : base::Ok();
  }
  base::Status Close() override {
    base::MutexLock lock(s_->mu);
    s_->closed = true;
    return base::Ok();
  }
  base::Error Err() const override {
    base::MutexLock lock(s_->mu);
    return s_->err;
  }

 private:
  std::shared_ptr<Shared> s_;
};

std::string Reply(std::string_view id, std::string_view result) {
  return std::string(R"({"jsonrpc":"2.0","id":)") + std::string(id) + R"(,"result":)" +
         std::string(result) + "}";
}

constexpr std::string_view kInitResult =
    R"({"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"s","version":"9"},"instructions":"use me"})";

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s_ = std::make_shared<FakeTransport::Shared>();
    auto c = Client::New(std::make_unique<FakeTransport>(s_));
    ASSERT_TRUE(c);
    client_ = *c;
  }

  // Answers initialize; `then` answers the rest (none: nothing is answered).
  void Serve(const FakeTransport::Server& then) {
    base::MutexLock lock(s_->mu);
    s_->server = [then](const Sent& m, MessageSink& sink) -> base::Status {
      if (m.method == "initialize") {
        sink.OnMessage(Reply(m.id, kInitResult));
        return base::Ok();
      }
      return then ? then(m, sink) : base::Ok();
    };
  }

  std::vector<Sent> SentSoFar() {
    base::MutexLock lock(s_->mu);
    return s_->sent;
  }
  MessageSink& Sink() {
    base::MutexLock lock(s_->mu);
    return *s_->sink;
  }
  // Waits until `n` messages have been sent.
  void AwaitSent(size_t n) {
    base::MutexLock lock(s_->mu);
    while (s_->sent.size() < n) s_->cv.Wait(s_->mu);
  }

  base::Result<CallToolResult> Call(std::string_view args = "",
                                    std::chrono::milliseconds within = std::chrono::seconds(10)) {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), within);
    return client_->CallTool(ctx, "t", args);
  }

  std::shared_ptr<FakeTransport::Shared> s_;
  std::shared_ptr<Client> client_;
};

TEST_F(ClientTest, HandshakeAndRequestsOnTheWire) {
  Serve([](const Sent& m, MessageSink& sink) {
    if (m.method == "tools/list") {
      sink.OnMessage(
          Reply(m.id, m.json.find("cursor") == std::string::npos
                          ? R"({"tools":[{"name":"a"}],"nextCursor":"c2"})"
                          : R"({"tools":[{"name":"b","annotations":{"readOnlyHint":true}}]})"));
    }
    return base::Ok();
  });
  auto info = client_->Initialize(base::Context::Background());
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->name, "s");
  EXPECT_EQ(info->version, "9");
  EXPECT_EQ(info->protocol_version, "2025-06-18");
  EXPECT_EQ(info->instructions, "use me");
  EXPECT_TRUE(info->has_tools);
  auto tools = client_->ListTools(base::Context::Background());
  ASSERT_TRUE(tools) << tools.error().message();
  ASSERT_EQ(tools->size(), 2u);
  EXPECT_EQ(tools->at(1).annotations->read_only_hint, true);
  EXPECT_FALSE(tools->at(1).annotations->destructive_hint.has_value());

  auto sent = SentSoFar();
  ASSERT_EQ(sent.size(), 4u);
  // Ids are JSON numbers counted from 1; the notice carries none.
  EXPECT_EQ(
      sent[0].json,
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"fenwyr-mcp-client","version":"1.0.0"}}})");
  EXPECT_EQ(sent[1].json, R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");
  EXPECT_EQ(sent[1].id, "");
  EXPECT_EQ(sent[2].json, R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})");
  EXPECT_EQ(sent[3].json,
            R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{"cursor":"c2"}})");
}

TEST_F(ClientTest, OnlyTheSameNumberMatchesAReply) {
  Serve([](const Sent& m, MessageSink& sink) {
    for (const std::string& id :
         std::vector<std::string>{"\"" + m.id + "\"", m.id + ".0", m.id + "e0", "null", "99"}) {
      sink.OnMessage(Reply(id, R"({"content":[{"type":"text","text":"wrong"}]})"));
    }
    sink.OnMessage(Reply(m.id, R"({"content":[{"type":"text","text":"right"}]})"));
    return base::Ok();
  });
  auto r = Call();
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->content.size(), 1u);
  EXPECT_EQ(r->content[0].text, "right");
}

TEST_F(ClientTest, ToolCallArgumentsAndResults) {
  std::string last;
  Serve([&](const Sent& m, MessageSink& sink) {
    last = m.json;
    sink.OnMessage(Reply(
        m.id,
        R"({"content":[{"type":"text","text":"key: ghp_abcdefghijklmnopqrstuvwxyz0123456789"},{"type":"image","mimeType":"image/png","data":"AAA="}],"isError":true,"structuredContent":{"k":"password=hunter2hunter2"}})"));
    return base::Ok();
  });
  // Arguments are sent compact, left out when blank; text that is not JSON never leaves.
  ASSERT_TRUE(Call(" {\n \"a\" : [1, 2] } "));
  EXPECT_THAT(last, HasSubstr(R"("params":{"name":"t","arguments":{"a":[1,2]}})"));
  auto r = Call("  ");
  ASSERT_TRUE(r);
  EXPECT_THAT(last, HasSubstr(R"("params":{"name":"t"}})"));
  EXPECT_TRUE(r->is_error);
  ASSERT_EQ(r->content.size(), 2u);
  EXPECT_THAT(r->content[0].text, Not(HasSubstr("ghp_abcdef")));
  EXPECT_EQ(r->content[1].mime_type, "image/png");
  EXPECT_EQ(r->content[1].data, "AAA=");
  EXPECT_THAT(r->structured_content, Not(HasSubstr("hunter2hunter2")));
  auto bad = Call("{nope");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("mcp: marshal params: "));
}

TEST_F(ClientTest, ServerErrorsAndUndecodableResults) {
  struct Case {
    std::string answer;  // the reply's members after its id
    std::string want;
  } cases[] = {
      {R"("error":{"code":-32602,"message":"bad args, token=ghp_abcdefghijklmnopqrstuvwxyz0123456789"})",
       "bad args, token="},
      {R"("error":{"code":-32000})", "mcp: server error -32000"},
      {R"("result":{"content":"text"})", "mcp: decode tools/call: content: want an array"},
      {R"("result":{"isError":"yes"})", "mcp: decode tools/call: isError: want a boolean"},
  };
  for (const auto& tc : cases) {
    Serve([&](const Sent& m, MessageSink& sink) {
      sink.OnMessage(R"({"jsonrpc":"2.0","id":)" + m.id + "," + tc.answer + "}");
      return base::Ok();
    });
    auto r = Call();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr(tc.want));
    EXPECT_THAT(r.error().message(), Not(HasSubstr("ghp_abcdef")));
  }
}

TEST_F(ClientTest, ListingStopsPastTheToolBoundAndFailsWhole) {
  // Pages with a further cursor each time, for 100 pages: the listing stops at the page that
  // crosses the bound on tools, or on their bytes.
  struct Case {
    int per_page;
    size_t description_bytes;
    int pages;
  };
  for (const Case& c : {Case{4000, 0, 3}, Case{1, size_t{1} << 20, 16}}) {
    int pages = 0;
    const std::string description(c.description_bytes, 'd');
    Serve([&](const Sent& m, MessageSink& sink) {
      ++pages;
      std::string tools;
      for (int i = 0; i < c.per_page; ++i) {
        tools += std::string(i ? "," : "") + R"({"name":"t","description":")" + description + "\"}";
      }
      sink.OnMessage(Reply(
          m.id, R"({"tools":[)" + tools + "]" + (pages < 100 ? R"(,"nextCursor":"more"})" : "}")));
      return base::Ok();
    });
    auto tools = client_->ListTools(base::Context::Background());
    ASSERT_TRUE(tools) << tools.error().message();
    EXPECT_EQ(pages, c.pages) << c.per_page;
    EXPECT_EQ(tools->size(), static_cast<size_t>(c.pages * c.per_page)) << c.per_page;
  }

  Serve([](const Sent& m, MessageSink& sink) {
    sink.OnMessage(Reply(m.id, m.json.find("cursor") == std::string::npos
                                   ? R"({"tools":[{"name":"a"}],"nextCursor":"2"})"
                                   : R"({"tools":[{"name":7}]})"));
    return base::Ok();
  });
  auto failed = client_->ListTools(base::Context::Background());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "mcp: decode tools/list: name: want a string");
}

TEST_F(ClientTest, ServerRequestsAreRefusedWithinABound) {
  // The first refusal is held on the wire while the server sends a hundred more requests.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Serve([released](const Sent& m, MessageSink&) {
    if (m.method.empty()) released.wait();
    return base::Ok();
  });
  Sink().OnMessage(R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");
  Sink().OnMessage(R"({"jsonrpc":"2.0","id":"first","method":"sampling/createMessage"})");
  AwaitSent(1);
  for (int i = 0; i < 100; ++i) {
    Sink().OnMessage(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"ping"})");
  }
  release.set_value();
  AwaitSent(1 + kMaxQueuedRefusals);
  auto sent = SentSoFar();
  EXPECT_EQ(
      sent[0].json,
      R"({"jsonrpc":"2.0","id":"first","error":{"code":-32601,"message":"method not supported by fenwyr mcp client"}})");
  // Closing joins the worker, so nothing more can be sent after this.
  EXPECT_TRUE(client_->Close());
  EXPECT_EQ(SentSoFar().size(), 1 + kMaxQueuedRefusals);
}

TEST_F(ClientTest, TransportEndFailsEveryWaitingCallAtOnce) {
  Serve(nullptr);
  std::vector<std::future<base::Result<CallToolResult>>> calls;
  calls.reserve(3);
  for (int i = 0; i < 3; ++i)
    calls.push_back(std::async(std::launch::async, [&] { return Call(); }));
  AwaitSent(3);
  std::promise<std::string> ended;
  client_->SetEndHandler([&](const base::Error& why) { ended.set_value(why.message()); });
  Sink().OnTransportEnd(base::Error::New("mcp: stdio server exited: exit status 2"));
  for (auto& c : calls) {
    auto r = c.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "mcp: stdio server exited: exit status 2");
  }
  EXPECT_EQ(ended.get_future().get(), "mcp: stdio server exited: exit status 2");
  EXPECT_TRUE(client_->Closed());
  auto later = Call();
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().Is(kTransportClosed));
  // A handler set afterwards hears of it at once.
  std::string again;
  client_->SetEndHandler([&](const base::Error& why) { again = why.message(); });
  EXPECT_EQ(again, "mcp: stdio server exited: exit status 2");
}

TEST_F(ClientTest, GivingUpDropsTheLateReply) {
  Serve(nullptr);
  auto r = Call("", std::chrono::milliseconds(50));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kDeadlineExceeded));
  Sink().OnMessage(Reply("1", R"({"content":[]})"));
  EXPECT_FALSE(Sink().Waiting("1"));
  EXPECT_FALSE(client_->Closed());
}

// A reply too large to keep fails its call; where the kept part hides the id, the call it
// belonged to is the one left once the others have their replies.
TEST_F(ClientTest, OversizedRepliesFailTheirCall) {
  Serve(nullptr);
  auto a = std::async(std::launch::async, [&] { return Call(); });
  auto b = std::async(std::launch::async, [&] { return Call(); });
  AwaitSent(2);
  // Not replies: ignored.
  Sink().OnOversized(R"({"jsonrpc":"2.0","method":"notifications/message","params":{"data":"xx)");
  Sink().OnOversized("garbage garbage");
  // The id is after the cut: ids 1 and 2 are both waiting, so nothing is decided yet.
  Sink().OnOversized(R"({"result":{"content":[{"type":"text","text":"xxxxxxxx)");
  EXPECT_TRUE(Sink().Waiting("1"));
  EXPECT_TRUE(Sink().Waiting("2"));
  // Call 2 gets its reply, so the lost one was call 1's.
  Sink().OnMessage(Reply("2", R"({"content":[{"type":"text","text":"ok"}]})"));
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_NE(ra.has_value(), rb.has_value());
  const auto& lost = ra ? rb : ra;
  EXPECT_TRUE(lost.error().Is(kReplyTooLarge)) << lost.error().message();

  // An id before the cut names its call at once.
  auto c = std::async(std::launch::async, [&] { return Call(); });
  AwaitSent(3);
  Sink().OnOversized(R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"x)");
  auto rc = c.get();
  ASSERT_FALSE(rc);
  EXPECT_TRUE(rc.error().Is(kReplyTooLarge));
}

TEST_F(ClientTest, ExchangeEndFailsTheCallStillWaiting) {
  Serve([](const Sent& m, MessageSink& sink) {
    sink.OnExchangeEnd(m.id, base::Error());
    return base::Ok();
  });
  auto r = Call();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "mcp: http reply ended without a response");
}

TEST_F(ClientTest, ForgottenSessionGetsOneNewHandshake) {
  int expired = 1;
  Serve([&](const Sent& m, MessageSink& sink) -> base::Status {
    if (m.method == "tools/call" && expired-- > 0) return base::Fail(kSessionExpired);
    sink.OnMessage(Reply(m.id, R"({"content":[]})"));
    return base::Ok();
  });
  ASSERT_TRUE(client_->Initialize(base::Context::Background()));
  auto r = Call();
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> methods;
  for (const auto& s : SentSoFar()) methods.push_back(s.method);
  EXPECT_THAT(methods, ElementsAre("initialize", "notifications/initialized", "tools/call",
                                   "initialize", "notifications/initialized", "tools/call"));
}

TEST_F(ClientTest, UndecodableHandshake) {
  Serve(nullptr);
  {
    base::MutexLock lock(s_->mu);
    s_->server = [](const Sent& m, MessageSink& sink) {
      sink.OnMessage(Reply(m.id, R"({"protocolVersion":2025})"));
      return base::Ok();
    };
  }
  auto info = client_->Initialize(base::Context::Background());
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message(),
            "mcp: decode initialize result: protocolVersion: want a string");
}

// ---------------------------------------------------------------------------------------------

TEST(DialTransport, RefusesWhatItCannotDial) {
  struct Case {
    ServerParams p;
    std::string want;
  } cases[] = {
      {{.kind = " stdio", .command = "x"}, R"(mcp: unsupported transport kind: " stdio")"},
      {{.kind = "ws", .url = "http://x"}, R"(mcp: unsupported transport kind: "ws")"},
      {{.kind = "stdio"}, "mcp: stdio command is empty"},
      {{.kind = "Http", .url = "  "}, "mcp: http url is empty"},
      {{.kind = "sse", .url = "HTTP://x"}, "mcp: http url must be http(s): HTTP://x"},
      {{.kind = "http", .url = " http://x"}, "mcp: http url must be http(s):  http://x"},
  };
  for (const auto& tc : cases) {
    auto t = DialTransport(tc.p);
    ASSERT_FALSE(t) << tc.want;
    EXPECT_EQ(t.error().message(), tc.want);
  }
  EXPECT_TRUE(DialTransport({.kind = "HTTP", .url = "https://x"}));
}

// A server that shuts its input and exits a moment later: the write that met the closed pipe
// reports the exit, as every other call does.
TEST(StdioTransport, AWriteThatMeetsTheClosedPipeReportsTheExit) {
  struct Sink : MessageSink {
    std::promise<void> ready;
    void OnMessage(std::string_view) override { ready.set_value(); }
    void OnOversized(std::string_view) override {}
    void OnExchangeEnd(std::string_view, const base::Error&) override {}
    void OnTransportEnd(const base::Error&) override {}
    bool Waiting(std::string_view) override { return false; }
  } sink;
  auto t = wire::NewStdioTransport(nullptr, "/bin/sh",
                                   {"-c", "exec 0<&-; echo '{}'; sleep 0.3; exit 5"}, {}, "");
  ASSERT_TRUE(t->Start(&sink));
  sink.ready.get_future().wait();
  auto st = t->Send(base::Context::Background(), {.method = "ping", .id = "1", .json = "{}"});
  ASSERT_FALSE(st);
  if (st.error().Is(kTransportClosed)) GTEST_SKIP() << "the server had exited before the write";
  EXPECT_EQ(st.error().message(), "mcp: stdio server exited: exit status 5");
  EXPECT_TRUE(t->Close());
}

// A message sent after the server has exited names the exit, not a closed transport: a server
// that fails at once is often gone before the handshake's first write.
TEST(StdioTransport, ASendAfterTheExitReportsTheExit) {
  struct Sink : MessageSink {
    std::promise<void> ended;
    void OnMessage(std::string_view) override {}
    void OnOversized(std::string_view) override {}
    void OnExchangeEnd(std::string_view, const base::Error&) override {}
    void OnTransportEnd(const base::Error&) override { ended.set_value(); }
    bool Waiting(std::string_view) override { return false; }
  } sink;
  auto t = wire::NewStdioTransport(nullptr, "/bin/sh", {"-c", "exit 3"}, {}, "");
  ASSERT_TRUE(t->Start(&sink));
  sink.ended.get_future().wait();
  auto st = t->Send(base::Context::Background(), {.method = "ping", .id = "1", .json = "{}"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), kServerExited)) << st.error().message();
  EXPECT_EQ(st.error().message(), "mcp: stdio server exited: exit status 3");
  EXPECT_TRUE(t->Close());
}

TEST(StdioTransport, AFailureNamesItsCause) {
  struct Case {
    ServerParams p;
    const base::Error* cause;
    std::string want_prefix;
  };
  const Case cases[] = {
      // A command typed with its arguments is looked up as one program's name.
      {{.kind = "stdio", .command = "npx -y some-server"},
       &kProgramNotFound,
       "mcp: start stdio server: procx: start npx -y some-server: "},
      {{.kind = "stdio", .command = "/etc/hostname"},
       &kProgramNotExecutable,
       "mcp: start stdio server: "},
      {{.kind = "stdio", .command = "/bin/sh", .dir = "/nonexistent-mcp-dir"},
       &kFolderUnusable,
       ""},
      {{.kind = "stdio",
        .command = "/bin/sh",
        .args = {"-c", "echo starting >&2; echo 'error: missing API key' >&2; exit 3"}},
       &kServerExited,
       "mcp: initialize handshake: "},
  };
  for (const auto& c : cases) {
    ServerParams p = c.p;
    p.output = std::make_shared<ServerOutput>();
    auto conn = Connect(base::Context::Background(), p);
    ASSERT_FALSE(conn) << p.command;
    EXPECT_TRUE(base::Is(conn.error(), *c.cause)) << conn.error().message();
    EXPECT_TRUE(conn.error().message().starts_with(c.want_prefix)) << conn.error().message();
    if (c.cause == &kServerExited) {
      EXPECT_EQ(p.output->ExitCode(), 3);
      EXPECT_EQ(p.output->StderrTail(), "starting\nerror: missing API key\n");
    }
  }
}

TEST(ServerOutput, KeepsTheLastWholeLinesWithinItsBound) {
  ServerOutput out;
  const std::string line(1000, 'a');
  for (int i = 0; i < 10; ++i) out.AppendStderrLine(line + std::to_string(i));
  const std::string tail = out.StderrTail();
  EXPECT_LE(tail.size(), kMaxStderrTail);
  EXPECT_TRUE(tail.starts_with("aaa")) << "a cut line would start elsewhere";
  EXPECT_TRUE(tail.ends_with("a9\n"));
  EXPECT_EQ(std::count(tail.begin(), tail.end(), '\n'), 4);

  out.AppendStderrLine(std::string(kMaxStderrTail * 2, 'b') + "end");
  EXPECT_EQ(out.StderrTail().size(), kMaxStderrTail);
  EXPECT_TRUE(out.StderrTail().ends_with("bend\n"));
}

TEST(ScanEnvelope, ReadsTheTopLevelOfWhatWasKept) {
  struct Case {
    std::string text;
    bool object, method, outcome;
    std::optional<std::string> id;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":12,"result":{"a":"}"})", true, false, true, "12"},
      {R"({"result":{"id":5,"s":"\"}{"},"id":"x\"y"})", true, false, true, R"("x\"y")"},
      {R"( { "method" : "m", "id" : [1,{"b":2}], "params":{"p":"xx)", true, true, false,
       R"([1,{"b":2}])"},
      {R"({"result":{"content":[{"text":"cut here)", true, false, true, std::nullopt},
      {R"({"error":{"code":1},"id":4)", true, false, true, std::nullopt},  // "4" may go on
      {R"({"id":4 ,"result":1})", true, false, true, "4"},
      // Keys are compared as the strings they spell, escapes and all.
      {R"({"\u0069d":5,"result":{"content":[{"text":"cut here)", true, false, true, "5"},
      {R"({"\u006Dethod":"m","id":1,"params":{"p":"xx)", true, true, false, "1"},
      {R"({"r\u0065sult":{"content":[{"text":"cut here)", true, false, true, std::nullopt},
      {R"({"i\\d":5,"result":{"content":[{"text":"cut here)", true, false, true, std::nullopt},
      {"[1,2]", false, false, false, std::nullopt},
      {"", false, false, false, std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    Envelope e = ScanEnvelope(tc.text);
    EXPECT_EQ(e.object, tc.object);
    EXPECT_EQ(e.has_method, tc.method);
    EXPECT_EQ(e.has_outcome, tc.outcome);
    EXPECT_EQ(e.id, tc.id);
  }
}

TEST(EventStreamParser, Events) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> want;
    size_t oversized = 0;
  } cases[] = {
      // Two data lines of one event joined with nothing between them, CRLF line ends.
      {{"data: {\"a\":\r\n", "data: 1}\r\n\r\n"}, {R"({"a":1})"}},
      // Other fields and comments ignored; events split across chunks anywhere.
      {{": hi\nevent: message\nid: 3\nretry: 5\nda", "ta: one\n", "\ndata:two\n\n"},
       {"one", "two"}},
      // The last event needs no blank line; empty data is no event.
      {{"data:\n\ndata: \n\ndata: last"}, {"last"}},
      // An event over the bound is dropped whole, in data or in one long line; the next is not.
      {{"data: 0123456789\ndata: abc\n\ndata: ok\n\n"}, {"ok"}, 1},
      {{"data: 0123456789012345678901234567890", "123\n\ndata: ok2\n\n"}, {"ok2"}, 1},
  };
  for (const auto& tc : cases) {
    std::vector<std::string> got;
    EventStreamParser p(12, [&](std::string_view e) { got.emplace_back(e); });
    for (const auto& c : tc.chunks) p.Feed(c);
    p.Finish();
    EXPECT_EQ(got, tc.want);
    EXPECT_EQ(p.oversized(), tc.oversized);
  }
}

TEST(PostHeader, FixedFieldsThenTheUsers) {
  base::Header none = wire::PostHeader("", {});
  EXPECT_EQ(none.Get("Content-Type"), "application/json");
  EXPECT_EQ(none.Get("Accept"), "application/json, text/event-stream");
  EXPECT_EQ(none.Get("MCP-Protocol-Version"), "2025-06-18");
  EXPECT_FALSE(none.Has("Mcp-Session-Id"));
  base::Header h = wire::PostHeader("s1", {{"accept", "text/event-stream"}, {"X-K", "v"}});
  EXPECT_EQ(h.Get("Mcp-Session-Id"), "s1");
  EXPECT_THAT(h.Values("Accept"), ElementsAre("text/event-stream"));
  EXPECT_EQ(h.Get("x-k"), "v");
}

}  // namespace
}  // namespace fenwyr::mcp
