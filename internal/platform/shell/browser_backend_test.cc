#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "internal/platform/shell/app.h"
#include "internal/utils/loophttp/testutil.h"

namespace fenwyr::shell {
namespace {

using base::Json;

const char kIndex[] = "<!doctype html><title>Fenwyr</title>";
const char kScript[] = "console.log(1)";

class Calc {
 public:
  int Add(int a, int b) { return a + b; }
  base::Result<std::string> Fail(const base::Context&) { return base::Fail("calc: nothing to do"); }
  bool Keep(const base::Context& ctx) {
    kept = ctx;
    return ctx.Done();
  }
  // Holds the call until its context ends, then says so.
  bool Hold(const base::Context& ctx) {
    ctx.Wait();
    released.set_value();
    return true;
  }
  base::Context kept;
  std::promise<void> released;
};

// The application in browser mode, running on its own thread, with an HTTP client for it.
class BrowserModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    assets_ = AssetTree({
        {"/index.html", "text/html; charset=utf-8", reinterpret_cast<const unsigned char*>(kIndex),
         sizeof kIndex - 1},
        {"/assets/app.js", "text/javascript; charset=utf-8",
         reinterpret_cast<const unsigned char*>(kScript), sizeof kScript - 1},
    });
    std::promise<std::string> ready;
    auto url = ready.get_future();
    AppOptions opts;
    opts.name = "Fenwyr";
    opts.assets = &assets_;
    opts.backend = Backend::kBrowser;
    opts.on_browser_ready = [&ready](const std::string& u) { ready.set_value(u); };
    opts.on_first_call = [this] { first_calls_++; };
    auto app = Application::New(std::move(opts));
    ASSERT_TRUE(app) << app.error().message();
    app_ = std::move(*app);
    ASSERT_TRUE(app_->browser_mode());

    ServiceDef def("fenwyr/internal/services/calc", "Service");
    def.Method("Add", &calc_, &Calc::Add)
        .Method("Fail", &calc_, &Calc::Fail)
        .Method("Keep", &calc_, &Calc::Keep)
        .Method("Hold", &calc_, &Calc::Hold);
    ASSERT_TRUE(app_->binder().Bind(std::move(def)));
    ASSERT_TRUE(app_->events().Register("time", EventDataType::Text()));
    app_->OnShutdown([this] { hooks_ran_ = true; });
    app_->NewWindow({.name = "main", .title = "Fenwyr"});

    runner_ = std::thread([this] { ASSERT_TRUE(app_->Run()); });
    url_ = url.get();
    std::smatch m;
    ASSERT_TRUE(
        std::regex_match(url_, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]{64}))")))
        << url_;
    port_ = std::stoi(m[1]);
    token_ = m[2];
    origin_ = "http://127.0.0.1:" + std::to_string(port_);
  }

  void TearDown() override {
    if (app_) app_->Quit();
    if (runner_.joinable()) runner_.join();
    app_.reset();
  }

  httplib::Client Client() {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(std::chrono::seconds(30));
    return c;
  }

  // POSTs `body` to a bridge endpoint with the given headers.
  httplib::Result Post(const std::string& path, const Json& body, const httplib::Headers& headers) {
    return Client().Post(path.c_str(), headers, base::WriteJSON(body), "application/json");
  }
  httplib::Headers Authorised() { return {{"X-Fenwyr-Token", token_}, {"Origin", origin_}}; }

  AssetTree assets_;
  Calc calc_;
  std::unique_ptr<Application> app_;
  std::thread runner_;
  std::string url_, token_, origin_;
  int port_ = 0;
  std::atomic<bool> hooks_ran_{false};
  std::atomic<int> first_calls_{0};
};

TEST_F(BrowserModeTest, BridgeRequestsNeedTokenAndOrigin) {
  const Json call = {{"name", "fenwyr/internal/services/calc.Service.Add"}, {"args", {2, 3}}};
  std::string wrong = token_;
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  struct Case {
    const char* what;
    httplib::Headers headers;
    int status;
  };
  const Case cases[] = {
      {"no token", {{"Origin", origin_}}, 403},
      {"wrong token", {{"X-Fenwyr-Token", wrong}, {"Origin", origin_}}, 403},
      {"foreign origin", {{"X-Fenwyr-Token", token_}, {"Origin", "http://evil.example"}}, 403},
      {"other port", {{"X-Fenwyr-Token", token_}, {"Origin", "http://127.0.0.1:1"}}, 403},
      {"no origin", {{"X-Fenwyr-Token", token_}}, 200},
      {"localhost",
       {{"X-Fenwyr-Token", token_}, {"Origin", "http://localhost:" + std::to_string(port_)}},
       200},
      {"localhost other port", {{"X-Fenwyr-Token", token_}, {"Origin", "http://localhost:1"}}, 403},
      {"ours", Authorised(), 200},
  };
  for (const auto& c : cases) {
    for (const char* path : {"/_bridge/call", "/_bridge/emit", "/_bridge/window"}) {
      Json body = std::string(path) == "/_bridge/call" ? call : Json{{"name", "x"}, {"op", "show"}};
      auto res = Post(path, body, c.headers);
      ASSERT_TRUE(res) << c.what;
      int want = c.status == 200 && std::string(path) != "/_bridge/call" ? 204 : c.status;
      EXPECT_EQ(res->status, want) << c.what << " " << path;
    }
  }
  // The token in the query is taken only by the event stream.
  auto res = Client().Post(("/_bridge/call?token=" + token_).c_str(), base::WriteJSON(call),
                           "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  res = Client().Get("/_bridge/events");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
}

TEST_F(BrowserModeTest, CallsBoundService) {
  const std::string add = "fenwyr/internal/services/calc.Service.Add";
  struct Case {
    Json request;
    std::string reply;
  };
  const Case cases[] = {
      {{{"id", MethodID(add)}, {"args", {2, 3}}}, R"({"result":5})"},
      {{{"name", add}, {"args", {40, 2}}}, R"({"result":42})"},
      {{{"name", "fenwyr/internal/services/calc.Service.Fail"}, {"args", Json::array()}},
       R"({"error":"calc: nothing to do"})"},
      {{{"id", 7}, {"args", Json::array()}}, R"({"error":"unknown bound method id 7"})"},
      {{{"name", "calc.Service.Add"}, {"args", {1, 1}}},
       R"({"error":"unknown bound method name 'calc.Service.Add'"})"},
  };
  for (const auto& c : cases) {
    auto res = Post("/_bridge/call", c.request, Authorised());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, c.reply) << c.request.dump();
  }
}

// A page that loaded and runs calls in: announced once, and not by a request the bridge refused.
TEST_F(BrowserModeTest, ThePagesFirstCallIsAnnouncedOnce) {
  const Json call = {{"name", "fenwyr/internal/services/calc.Service.Add"}, {"args", {2, 3}}};
  auto page = Client().Get("/index.html");
  ASSERT_TRUE(page);
  auto refused = Post("/_bridge/call", call, {{"Origin", origin_}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(first_calls_, 0);
  for (int i = 0; i < 2; ++i) {
    auto res = Post("/_bridge/call", call, Authorised());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  EXPECT_EQ(first_calls_, 1);
}

TEST_F(BrowserModeTest, CallRunsOnItsOwnContextAndLeavesNothingBehind) {
  auto res =
      Post("/_bridge/call", {{"name", "fenwyr/internal/services/calc.Service.Keep"}}, Authorised());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"result":false})");
  EXPECT_TRUE(calc_.kept.Done());
  EXPECT_FALSE(app_->context().Done());
  EXPECT_EQ(app_->context().ChildCountForTesting(), 0u);
}

TEST_F(BrowserModeTest, ServesEmbeddedFilesWithPolicy) {
  auto res = Client().Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, kIndex);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(res->get_header_value("Content-Security-Policy"), kDocumentCSP);
  res = Client().Get("/assets/app.js");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, kScript);
  EXPECT_FALSE(res->has_header("Content-Security-Policy"));
  for (const char* missing : {"/nothing.html", "/assets/../index.html"}) {
    res = Client().Get(missing);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404) << missing;
  }
}

// Reads an event stream on its own thread, collecting records.
class EventReader {
 public:
  EventReader(int port, const std::string& token) {
    thread_ = std::thread([this, port, token] {
      httplib::Client c("127.0.0.1", port);
      c.set_read_timeout(std::chrono::seconds(60));
      auto res =
          c.Get(("/_bridge/events?token=" + token).c_str(), [this](const char* data, size_t n) {
            std::lock_guard lock(mu_);
            text_.append(data, n);
            cv_.notify_all();
            return stop_at_.empty() || text_.find(stop_at_) == std::string::npos;
          });
      std::lock_guard lock(mu_);
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~EventReader() {
    if (thread_.joinable()) thread_.join();
  }
  // Waits until the stream holds `what` (or has ended), returning the text so far.
  std::string WaitFor(const std::string& what) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return text_.find(what) != std::string::npos || ended_; });
    return text_;
  }
  // Ends the stream once it holds `what`: a stop after the next read could come before it.
  void StopOnceItHolds(const std::string& what) {
    std::lock_guard lock(mu_);
    stop_at_ = what;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  bool ended_ = false;
  std::string stop_at_;
  std::thread thread_;
};

TEST_F(BrowserModeTest, EventsArriveInOrder) {
  EventReader reader(port_, token_);
  ASSERT_NE(reader.WaitFor(": open\n\n").find(": open"), std::string::npos);

  EXPECT_TRUE(app_->Emit("time", Json("12:00:01")));
  auto refused = app_->Emit("time", Json(5));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "data of type number for event 'time' does not match registered data type string");
  EXPECT_TRUE(app_->Emit("app:show-window"));
  auto res = Post("/_bridge/emit", {{"name", "child:broadcast"}, {"data", {{"from", "tray"}}}},
                  Authorised());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  res = Post("/_bridge/emit", {{"name", "time"}, {"data", 1}}, Authorised());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_TRUE(app_->Emit("mcp:status:a", Json{{"state", "connected"}}));

  reader.StopOnceItHolds("event: last\n");
  EXPECT_TRUE(app_->Emit("last", Json("<&>")));
  std::string text = reader.WaitFor("event: last\n");
  EXPECT_EQ(text,
            ": open\n\n"
            "event: time\ndata: \"12:00:01\"\n\n"
            "event: app:show-window\ndata: null\n\n"
            "event: child:broadcast\ndata: {\"from\":\"tray\"}\n\n"
            "event: mcp:status:a\ndata: {\"state\":\"connected\"}\n\n"
            "event: last\ndata: \"\\u003c\\u0026\\u003e\"\n\n");
}

// What a hostile local process can do without the token: huge bodies and heads that never end.
// Neither is read beyond its head, and calls go on being answered meanwhile.
TEST_F(BrowserModeTest, HostileTrafficWithoutTokenHoldsNothingUp) {
  constexpr size_t kHuge = 200u << 20;
  const std::string huge_head =
      "POST /_bridge/call HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kHuge) +
      "\r\n\r\n";
  // Answered at once, on the head alone.
  {
    loophttp::RawClient head_only(port_);
    ASSERT_TRUE(head_only.Send(huge_head));
    EXPECT_EQ(loophttp::StatusLine(head_only.ReadAll()), "HTTP/1.1 403 Forbidden");
  }
  std::vector<std::unique_ptr<loophttp::RawClient>> slow;
  for (int i = 0; i < 32; ++i) {
    slow.push_back(std::make_unique<loophttp::RawClient>(port_));
    ASSERT_TRUE(slow.back()->Send("POST /_bridge/call HTTP/1.1\r\nHost: x\r\n"));
  }
  std::vector<std::thread> floods;
  std::vector<size_t> sent(16);
  for (size_t i = 0; i < sent.size(); ++i) {
    floods.emplace_back([&, i] {
      loophttp::RawClient c(port_);
      if (c.Send(huge_head)) sent[i] = c.Flood(kHuge);
    });
  }
  const Json call = {{"name", "fenwyr/internal/services/calc.Service.Add"}, {"args", {2, 3}}};
  auto res = Post("/_bridge/call", call, Authorised());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"result":5})");
  for (auto& t : floods) t.join();
  // The server closed on each of them long before the body could have been taken in.
  for (size_t n : sent) EXPECT_LT(n, kHuge / 4);
  // The slow heads are still open (their deadline is far off) and still held nothing up.
  res = Post("/_bridge/call", call, Authorised());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"result":5})");
}

// A page that leaks event streams keeps the newest few; the oldest are ended, and calls go on.
TEST_F(BrowserModeTest, ManyEventStreamsLeaveCallsTheirThreads) {
  constexpr size_t kKept = 8;
  std::vector<std::unique_ptr<loophttp::RawClient>> streams;
  for (int i = 0; i < 40; ++i) {
    streams.push_back(std::make_unique<loophttp::RawClient>(port_));
    ASSERT_TRUE(streams.back()->Send("GET /_bridge/events?token=" + token_ + " HTTP/1.1\r\n\r\n"));
    // One at a time, so which are the oldest is known.
    ASSERT_NE(streams.back()->ReadUntil(": open\n\n").find(": open\n\n"), std::string::npos);
  }
  auto res =
      Post("/_bridge/call",
           {{"name", "fenwyr/internal/services/calc.Service.Add"}, {"args", {1, 2}}}, Authorised());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"result":3})");
  EXPECT_TRUE(app_->Emit("time", Json("12:00")));
  for (size_t i = 0; i < streams.size(); ++i) {
    const bool kept = i >= streams.size() - kKept;
    std::string text = kept ? streams[i]->ReadUntil("event: time\n") : streams[i]->ReadAll();
    EXPECT_EQ(text.find("event: time\ndata: \"12:00\"\n\n") != std::string::npos, kept)
        << i << ": " << text;
  }
}

// With the token, one body is bounded, and so are all bodies at once: large calls in parallel are
// answered "busy" on their heads, while a small call still goes through.
TEST_F(BrowserModeTest, BridgeBodiesAreBounded) {
  auto head = [&](size_t length) {
    return "POST /_bridge/call HTTP/1.1\r\nX-Fenwyr-Token: " + token_ +
           "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  {
    loophttp::RawClient too_large(port_);
    ASSERT_TRUE(too_large.Send(head(size_t{17} << 20)));
    EXPECT_EQ(loophttp::StatusLine(too_large.ReadAll()), "HTTP/1.1 413 Content Too Large");
  }
  std::vector<std::unique_ptr<loophttp::RawClient>> large;
  for (int i = 0; i < 4; ++i) {
    large.push_back(std::make_unique<loophttp::RawClient>(port_));
    ASSERT_TRUE(large.back()->Send(head(size_t{15} << 20) + "{"));
  }
  // A round trip: the server has taken in the heads above by the time it answers.
  const Json call = {{"name", "fenwyr/internal/services/calc.Service.Add"}, {"args", {2, 3}}};
  auto res = Post("/_bridge/call", call, Authorised());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"result":5})");
  loophttp::RawClient one_more(port_);
  ASSERT_TRUE(one_more.Send(head(size_t{15} << 20)));
  EXPECT_EQ(loophttp::StatusLine(one_more.ReadAll()), "HTTP/1.1 503 Service Unavailable");
  res = Post("/_bridge/call", call, Authorised());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"result":5})");
}

TEST_F(BrowserModeTest, ClosedConnectionCancelsItsCall) {
  auto released = calc_.released.get_future();
  loophttp::RawClient c(port_);
  const std::string body = base::WriteJSON(
      Json{{"name", "fenwyr/internal/services/calc.Service.Hold"}, {"args", Json::array()}});
  ASSERT_TRUE(c.Send("POST /_bridge/call HTTP/1.1\r\nX-Fenwyr-Token: " + token_ +
                     "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  c.Close();
  released.wait();  // the call saw its context end
  EXPECT_FALSE(app_->context().Done());
}

// The page's calls share a connection; a request without the token on it is still refused on its
// head, and the connection with it.
TEST_F(BrowserModeTest, KeptConnectionChecksTheTokenOnEveryRequest) {
  const std::string body = base::WriteJSON(
      Json{{"name", "fenwyr/internal/services/calc.Service.Add"}, {"args", {2, 3}}});
  auto request = [&](const std::string& token) {
    return "POST /_bridge/call HTTP/1.1\r\nX-Fenwyr-Token: " + token +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  loophttp::RawClient c(port_);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.Send(request(token_)));
    const std::string text = c.ReadResponse();
    ASSERT_EQ(loophttp::StatusLine(text), "HTTP/1.1 200 OK");
    EXPECT_EQ(text.substr(text.find("\r\n\r\n") + 4), R"({"result":5})");
    EXPECT_EQ(text.find("Connection: close"), std::string::npos);
  }
  std::string wrong = token_;
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  ASSERT_TRUE(c.Send(request(wrong)));
  EXPECT_EQ(loophttp::StatusLine(c.ReadResponse()), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(c.ReadAll(), "");
  EXPECT_TRUE(c.closed());
  // A client that keeps its connection, as a browser does.
  httplib::Client kept = Client();
  kept.set_keep_alive(true);
  for (int i = 0; i < 3; ++i) {
    auto res = kept.Post("/_bridge/call", Authorised(), body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, R"({"result":5})");
  }
}

TEST_F(BrowserModeTest, QuitFromPageRunsShutdownHooks) {
  auto res = Post("/_bridge/window", {{"op", "quit"}}, Authorised());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  runner_.join();
  EXPECT_TRUE(hooks_ran_);
  EXPECT_TRUE(app_->context().Done());
}

// A relaunch hands down the bridge's port and token, so that an open page goes on: a token of the
// bridge's own form is kept, anything else replaced by a new one; a port that was only wished for
// gives way to a free one when it is taken, one the user chose does not.
TEST(BrowserModeHandOffTest, AGivenTokenAndPortAreKeptWhereTheyCanBe) {
  const AssetTree assets{{}};
  auto start = [&](int port, bool preferred, std::string token) {
    AppOptions opts;
    opts.assets = &assets;
    opts.backend = Backend::kBrowser;
    opts.port = port;
    opts.port_preferred = preferred;
    opts.token = std::move(token);
    return Application::New(std::move(opts));
  };
  const std::string token(64, 'a');
  auto first = start(0, false, token);
  ASSERT_TRUE(first) << first.error().message();
  const BridgeAddress taken = *(*first)->bridge_address();
  EXPECT_EQ(taken.token, token);
  for (const std::string& bad :
       {std::string(63, 'a'), std::string(64, 'A'), std::string(64, 'g'), std::string()}) {
    SCOPED_TRACE(bad);
    auto app = start(0, false, bad);
    ASSERT_TRUE(app);
    const std::string made = (*app)->bridge_address()->token;
    EXPECT_NE(made, bad);
    EXPECT_EQ(made.size(), 64u);
  }
  auto elsewhere = start(taken.port, true, token);
  ASSERT_TRUE(elsewhere) << elsewhere.error().message();
  EXPECT_NE((*elsewhere)->bridge_address()->port, taken.port);
  EXPECT_FALSE(start(taken.port, false, token)) << "the user's own port is not given up";
  const int port = taken.port;
  first->reset();
  auto again = start(port, true, token);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)->bridge_address()->port, port);
}

}  // namespace
}  // namespace fenwyr::shell
