#include "internal/utils/loophttp/server.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "internal/utils/loophttp/testutil.h"

namespace fenwyr::loophttp {
namespace {

class ServerTest : public ::testing::Test {
 protected:
  void StartWith(Options options) {
    Handlers h;
    h.check = [](const Request& req) -> std::optional<Response> {
      if (req.Header("X-Key") != "open") return Response{.status = 403, .body = "no key\n"};
      return std::nullopt;
    };
    h.serve = [this](const Request& req, const ExchangePtr& ex) {
      if (req.path == "/later") {
        std::lock_guard lock(mu_);
        later_.set_value(ex);
        return;
      }
      if (req.path == "/stop") {
        server_->Stop();
        ex->Reply(Response{.body = "bye"});
        return;
      }
      if (req.path == "/big") {
        // More than the sockets on both sides hold, so a peer that never reads holds it up.
        static const std::string big(size_t{64} << 20, 'b');
        ex->Reply(Response{.static_body = big});
        return;
      }
      if (req.path == "/stream") {
        ex->StartStream(Response{.content_type = "text/event-stream"});
        ex->Write(": open\n\n");
        std::lock_guard lock(mu_);
        later_.set_value(ex);
        return;
      }
      ex->Reply(Response{.body = req.method + " " + req.path + " p=" + req.Param("p") + " [" +
                                 req.body + "]"});
    };
    server_ = std::make_unique<Server>(std::move(h), options);
    auto port = server_->Start();
    ASSERT_TRUE(port) << port.error().message();
    port_ = *port;
  }
  ExchangePtr Later() { return later_.get_future().get(); }

  std::mutex mu_;
  std::promise<ExchangePtr> later_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
};

TEST_F(ServerTest, AnswersAndRefusals) {
  StartWith({.max_head_bytes = 512, .max_body_bytes = 64});
  struct Case {
    std::string request;
    std::string status;
    std::string body;  // expected body, when not empty
  };
  const std::string big_head =
      "GET / HTTP/1.1\r\nX-Key: open\r\nX-Pad: " + std::string(600, 'a') + "\r\n\r\n";
  const Case cases[] = {
      {"POST /a?p=x%20y+z HTTP/1.1\r\nx-key: open\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.1 200 OK", "POST /a p=x y z [hello]"},
      {"GET /b HTTP/1.1\r\nX-Key:   open  \r\n\r\n", "HTTP/1.1 200 OK", "GET /b p= []"},
      {"GET /b HTTP/1.1\r\nX-Key: shut\r\n\r\n", "HTTP/1.1 403 Forbidden", "no key\n"},
      {"GET /b HTTP/1.1\r\n\r\n", "HTTP/1.1 403 Forbidden", ""},
      // Refused on the head alone: the 100 MB body is never sent, let alone read.
      {"POST /b HTTP/1.1\r\nContent-Length: 100000000\r\n\r\n", "HTTP/1.1 403 Forbidden", ""},
      {"POST /b HTTP/1.1\r\nX-Key: open\r\nContent-Length: 65\r\n\r\n",
       "HTTP/1.1 413 Content Too Large", ""},
      {"POST /b HTTP/1.1\r\nX-Key: open\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 411 Length Required", ""},
      {"POST /b HTTP/1.1\r\nX-Key: open\r\nContent-Length: -1\r\n\r\n", "HTTP/1.1 400 Bad Request",
       ""},
      {"POST /b HTTP/1.1\r\nX-Key: open\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n",
       "HTTP/1.1 400 Bad Request", ""},
      {"POST /b HTTP/1.1\r\nX-Key: open\r\nContent-Length: 1\r\n\r\nab", "HTTP/1.1 400 Bad Request",
       ""},
      {"GET b HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"GET /b\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"GET /b HTTP/1.1\r\nno colon\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {big_head, "HTTP/1.1 431 Request Header Fields Too Large", ""},
  };
  for (const auto& c : cases) {
    RawClient r(port_);
    ASSERT_TRUE(r.Send(c.request));
    std::string text = r.ReadAll();
    EXPECT_EQ(StatusLine(text), c.status) << c.request.substr(0, 60);
    EXPECT_NE(text.find("Connection: close\r\n"), std::string::npos);
    if (!c.body.empty()) {
      EXPECT_EQ(text.substr(text.find("\r\n\r\n") + 4), c.body) << c.request.substr(0, 60);
    }
  }
}

// A kept connection carries requests one after another; each is judged on its head as the first
// was, and every refusal, a "close", HTTP/1.0 and the last request allowed close it.
TEST_F(ServerTest, EveryRequestOnAKeptConnectionIsJudged) {
  StartWith({.max_body_bytes = 64,
             .keep_alive_idle = std::chrono::seconds(30),
             .max_requests_per_connection = 3});
  const std::string ok = "GET /a HTTP/1.1\r\nX-Key: open\r\n\r\n";
  struct Case {
    std::string second;
    std::string status;
    bool kept;
  };
  const Case cases[] = {
      {"POST /b HTTP/1.1\r\nX-Key: open\r\nContent-Length: 2\r\n\r\nhi", "HTTP/1.1 200 OK", true},
      // No key: refused before its body, which is never sent.
      {"POST /b HTTP/1.1\r\nContent-Length: 100000000\r\n\r\n", "HTTP/1.1 403 Forbidden", false},
      {"GET /b HTTP/1.1\r\nX-Key: shut\r\n\r\n", "HTTP/1.1 403 Forbidden", false},
      {"POST /b HTTP/1.1\r\nX-Key: open\r\nContent-Length: 65\r\n\r\n",
       "HTTP/1.1 413 Content Too Large", false},
      {"GET /b HTTP/1.1\r\nX-Key: open\r\nConnection: keep-alive, Close\r\n\r\n", "HTTP/1.1 200 OK",
       false},
      {"GET /b HTTP/1.0\r\nX-Key: open\r\n\r\n", "HTTP/1.1 200 OK", false},
  };
  for (const auto& c : cases) {
    RawClient r(port_);
    ASSERT_TRUE(r.Send(ok));
    const std::string first = r.ReadResponse();
    ASSERT_EQ(StatusLine(first), "HTTP/1.1 200 OK");
    EXPECT_EQ(first.find("Connection: close"), std::string::npos);
    ASSERT_TRUE(r.Send(c.second));
    const std::string second = r.ReadResponse();
    EXPECT_EQ(StatusLine(second), c.status) << c.second.substr(0, 60);
    EXPECT_EQ(second.find("Connection: close\r\n") == std::string::npos, c.kept) << c.second;
    if (c.kept) {
      // The third and last request the connection carries.
      ASSERT_TRUE(r.Send(ok));
      EXPECT_NE(r.ReadResponse().find("Connection: close\r\n"), std::string::npos);
    }
    EXPECT_EQ(r.ReadAll(), "");
    EXPECT_TRUE(r.closed());
  }
}

// A late answer to a request that was answered already never answers the next one on the same
// connection.
TEST_F(ServerTest, AnEarlierRequestsAnswerNeverAnswersTheNext) {
  StartWith({.keep_alive_idle = std::chrono::seconds(30)});
  RawClient r(port_);
  ASSERT_TRUE(r.Send("GET /later HTTP/1.1\r\nX-Key: open\r\n\r\n"));
  ExchangePtr first = Later();
  first->Reply(Response{.status = 204});
  EXPECT_EQ(StatusLine(r.ReadResponse()), "HTTP/1.1 204 No Content");
  later_ = {};
  ASSERT_TRUE(r.Send("GET /later HTTP/1.1\r\nX-Key: open\r\n\r\n"));
  ExchangePtr second = Later();
  first->Reply(Response{.status = 500});
  second->Reply(Response{.body = "second"});
  const std::string text = r.ReadResponse();
  EXPECT_EQ(StatusLine(text), "HTTP/1.1 200 OK");
  EXPECT_EQ(text.substr(text.find("\r\n\r\n") + 4), "second");
}

TEST_F(ServerTest, KeptConnectionsAreBoundedAndCloseWhenIdle) {
  const std::string ok = "GET /a HTTP/1.1\r\nX-Key: open\r\n\r\n";
  StartWith({.keep_alive_idle = std::chrono::seconds(30), .max_idle = 2});
  std::vector<std::unique_ptr<RawClient>> kept;
  for (int i = 0; i < 3; ++i) {
    kept.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(kept.back()->Send(ok));
    ASSERT_EQ(StatusLine(kept.back()->ReadResponse()), "HTTP/1.1 200 OK");
  }
  // The third made the first, idle longest, go; the other two still carry requests.
  EXPECT_EQ(kept[0]->ReadAll(), "");
  EXPECT_TRUE(kept[0]->closed());
  for (int i = 1; i < 3; ++i) {
    ASSERT_TRUE(kept[i]->Send(ok));
    EXPECT_EQ(StatusLine(kept[i]->ReadResponse()), "HTTP/1.1 200 OK");
  }

  StartWith({.keep_alive_idle = std::chrono::milliseconds(50)});
  RawClient idle(port_);
  ASSERT_TRUE(idle.Send(ok));
  ASSERT_EQ(StatusLine(idle.ReadResponse()), "HTTP/1.1 200 OK");
  EXPECT_EQ(idle.ReadAll(), "");  // closed once it waited its time for a next request
  EXPECT_TRUE(idle.closed());
}

TEST_F(ServerTest, SlowAndIdleConnectionsHoldNothingUp) {
  // Long enough that the served request, sent right after its connection, is never cut by a
  // stall of this thread on a loaded machine.
  StartWith({.head_deadline = std::chrono::seconds(1)});
  // Half a head each, never finished: the server drops them at the deadline...
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 32; ++i) {
    slow.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(slow.back()->Send("GET / HTTP/1.1\r\nX-Key: open\r\n"));
  }
  // ...and meanwhile others are served at once.
  RawClient ok(port_);
  ASSERT_TRUE(ok.Send("GET /now HTTP/1.1\r\nX-Key: open\r\n\r\n"));
  EXPECT_EQ(StatusLine(ok.ReadAll()), "HTTP/1.1 200 OK");
  for (auto& s : slow) {
    EXPECT_EQ(s->ReadAll(), "");
    EXPECT_TRUE(s->closed());
  }
}

TEST_F(ServerTest, OldestUnfinishedRequestMakesRoom) {
  StartWith({.max_pending = 4});
  std::vector<std::unique_ptr<RawClient>> idle;
  idle.reserve(4);
  for (int i = 0; i < 4; ++i) idle.push_back(std::make_unique<RawClient>(port_));
  RawClient ok(port_);  // the fifth: the first idle one is dropped for it
  EXPECT_EQ(idle[0]->ReadAll(), "");
  ASSERT_TRUE(ok.Send("GET / HTTP/1.1\r\nX-Key: open\r\n\r\n"));
  EXPECT_EQ(StatusLine(ok.ReadAll()), "HTTP/1.1 200 OK");
}

TEST_F(ServerTest, AnAnswerItsPeerDoesNotTakeIsCutAtTheDeadline) {
  StartWith({.send_deadline = std::chrono::milliseconds(200), .max_active = 1});
  RawClient stuck(port_);
  ASSERT_TRUE(stuck.Send("GET /big HTTP/1.1\r\nX-Key: open\r\n\r\n"));
  // It reads nothing: the server resets it once the answer is due, and serves others again.
  EXPECT_TRUE(stuck.WaitHangUp(20000));
  RawClient ok(port_);
  ASSERT_TRUE(ok.Send("GET /now HTTP/1.1\r\nX-Key: open\r\n\r\n"));
  EXPECT_EQ(StatusLine(ok.ReadAll()), "HTTP/1.1 200 OK");
}

TEST_F(ServerTest, LateAnswerAndCloseNotice) {
  StartWith({});
  {
    RawClient r(port_);
    ASSERT_TRUE(r.Send("GET /later HTTP/1.1\r\nX-Key: open\r\n\r\n"));
    ExchangePtr ex = Later();
    std::thread([ex] { ex->Reply(Response{.status = 204}); }).join();
    std::string text = r.ReadAll();
    EXPECT_EQ(StatusLine(text), "HTTP/1.1 204 No Content");
    EXPECT_EQ(text.find("Content-Length"), std::string::npos);
  }
  later_ = {};
  RawClient r(port_);
  ASSERT_TRUE(r.Send("GET /later HTTP/1.1\r\nX-Key: open\r\n\r\n"));
  ExchangePtr ex = Later();
  std::promise<void> closed;
  ex->OnClose([&closed] { closed.set_value(); });
  r.Close();  // the peer goes away before the answer
  closed.get_future().wait();
  ex->Reply(Response{});  // too late: nothing happens
}

TEST_F(ServerTest, StreamsCarryWritesAndKeepAlives) {
  StartWith({.stream_keepalive = std::chrono::milliseconds(50)});
  RawClient r(port_);
  ASSERT_TRUE(r.Send("GET /stream HTTP/1.1\r\nX-Key: open\r\n\r\n"));
  ExchangePtr ex = Later();
  ex->Write("data: 1\n\n");
  std::string text = r.ReadUntil(": keep-alive\n\n");
  EXPECT_EQ(StatusLine(text), "HTTP/1.1 200 OK");
  EXPECT_EQ(text.find("Content-Length"), std::string::npos);
  EXPECT_NE(text.find("\r\n\r\n: open\n\ndata: 1\n\n"), std::string::npos) << text;
  ex->End();
  r.ReadAll();
  EXPECT_TRUE(r.closed());
}

TEST_F(ServerTest, StopClosesStreamsAndNotifies) {
  StartWith({});
  RawClient r(port_);
  ASSERT_TRUE(r.Send("GET /stream HTTP/1.1\r\nX-Key: open\r\n\r\n"));
  ExchangePtr ex = Later();
  bool closed = false;
  ex->OnClose([&closed] { closed = true; });
  server_->Stop();
  EXPECT_TRUE(closed);
  r.ReadAll();
  EXPECT_TRUE(r.closed());
  ex->Write("after");  // the server is gone: nothing happens
}

// The answer of a request that ends the server's business (a sign-in's callback) is made while
// the server is already stopping; it must still reach the browser, not an empty close.
TEST_F(ServerTest, AnAnswerGivenWhileStoppingStillGoesOut) {
  StartWith({});
  RawClient r(port_);
  ASSERT_TRUE(r.Send("GET /stop HTTP/1.1\r\nX-Key: open\r\n\r\n"));
  std::string text = r.ReadAll();
  EXPECT_EQ(StatusLine(text), "HTTP/1.1 200 OK");
  EXPECT_EQ(text.substr(text.find("\r\n\r\n") + 4), "bye");
  server_->Stop();  // joins the thread that the handler stopped
  RawClient late(port_);
  EXPECT_FALSE(late.connected());
}

}  // namespace
}  // namespace fenwyr::loophttp
