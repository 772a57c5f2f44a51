// The Connect client against the npm Connect server (tests/peer/connect-echo.mjs).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "internal/base/timeutil.h"
#include "internal/connect/client.h"
#include "internal/utils/httpx/httpx.h"
#include "shared/useragent/useragent.h"
#include "tests/connect/echo_client.h"
#include "tests/support/support.h"

namespace fenwyr::connect_test {
namespace {

using namespace std::chrono_literals;
using connect::Code;
using connect::CodeOf;
using testsupport::NodeProcess;

// A peer for one test, and a client of it through the shared cleartext RPC client.
class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto peer = NodeProcess::Start("connect-echo.mjs", {testsupport::GenESDir()});
    ASSERT_TRUE(peer) << peer.error().message();
    peer_ = std::move(*peer);
    base_url_ = "http://127.0.0.1:" + std::to_string(peer_->Port()) + "/";
    auto http = httpx::ConnectRPCClient(base_url_);
    ASSERT_TRUE(http) << http.error().message();
    http_ = *http;
    client_ = std::make_unique<EchoServiceClient>(http_, base_url_);
  }

  std::unique_ptr<NodeProcess> peer_;
  std::string base_url_;
  std::shared_ptr<connect::HTTPClient> http_;
  std::unique_ptr<EchoServiceClient> client_;
};

TEST_F(PeerTest, UnaryCarriesHeadersBothWays) {
  httpx::SetUserAgent("v1.2.3");
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 20s);
  connect::Request<pb::SayRequest> req;
  req.msg.set_text("hello");
  (*req.msg.mutable_response_headers())["x-resp"] = "a";
  (*req.msg.mutable_response_trailers())["x-trail"] = "b";
  req.header.Set("Authorization", "Bearer tok");
  req.header.Add("X-Multi", "1");
  req.header.Add("X-Multi", "2");

  auto resp = client_->Say(ctx, req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->msg.text(), "hello");
  EXPECT_EQ(resp->header.Get("X-Resp"), "a");
  EXPECT_EQ(resp->trailer.Get("x-trail"), "b");
  EXPECT_FALSE(resp->header.Has("trailer-x-trail"));

  const auto& seen = resp->msg.request_headers();
  EXPECT_EQ(seen.at("authorization"), "Bearer tok");
  EXPECT_EQ(seen.at("x-multi"), "1, 2");
  EXPECT_EQ(seen.at("content-type"), "application/proto");
  EXPECT_EQ(seen.at("connect-protocol-version"), "1");
  EXPECT_EQ(seen.at("user-agent"), useragent::Current());
  EXPECT_EQ(seen.at("user-agent").rfind("fenwyr/1.2.3 (Linux ", 0), 0u);
  int timeout_ms = std::stoi(seen.at("connect-timeout-ms"));
  EXPECT_GT(timeout_ms, 0);
  EXPECT_LE(timeout_ms, 20000);
  cancel();
}

TEST_F(PeerTest, CallerUserAgentIsKeptAndNoDeadlineSendsNoTimeout) {
  connect::Request<pb::SayRequest> req;
  req.header.Set("user-agent", "caller/7");
  auto resp = client_->Say(base::Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->msg.request_headers().at("user-agent"), "caller/7");
  EXPECT_EQ(resp->msg.request_headers().count("connect-timeout-ms"), 0u);
}

TEST_F(PeerTest, EveryErrorCodeMapsWithItsName) {
  for (int i = 1; i <= 16; ++i) {
    auto code = static_cast<Code>(i);
    std::string name(connect::CodeName(code));
    SCOPED_TRACE(name);
    connect::Request<pb::SayRequest> req;
    req.msg.set_fail_code(name);
    req.msg.set_fail_message("went wrong " + name);
    auto resp = client_->Say(base::Context::Background(), req);
    ASSERT_FALSE(resp);
    EXPECT_EQ(CodeOf(resp.error()), code);
    EXPECT_EQ(resp.error().message(), std::string(name).append(": went wrong ").append(name));
    EXPECT_EQ(connect::MessageOf(resp.error()), "went wrong " + name);
  }
}

TEST_F(PeerTest, NonConnectErrorsMapFromHTTPStatus) {
  struct Case {
    const char* path;
    Code want;
  } cases[] = {{"raw/status/503", Code::kUnavailable},
               {"raw/status/401", Code::kUnauthenticated},
               {"raw/status/500", Code::kUnknown},
               {"fenwyr.test.v1.EchoService/Missing", Code::kUnimplemented}};
  for (const auto& c : cases) {
    auto resp = connect::CallUnaryBytes(*http_, base::Context::Background(), base_url_ + c.path,
                                        base::Header(), "");
    ASSERT_FALSE(resp) << c.path;
    EXPECT_EQ(CodeOf(resp.error()), c.want) << c.path << ": " << resp.error().message();
  }
}

TEST_F(PeerTest, DeadlineExpires) {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 300ms);
  connect::Request<pb::SayRequest> req;
  req.msg.set_delay_ms(60000);
  auto resp = client_->Say(ctx, req);
  ASSERT_FALSE(resp);
  EXPECT_EQ(CodeOf(resp.error()), Code::kDeadlineExceeded);
  EXPECT_EQ(resp.error().message().rfind("deadline_exceeded: ", 0), 0u) << resp.error().message();

  // A context already past its deadline sends nothing.
  auto again = client_->Say(ctx, req);
  ASSERT_FALSE(again);
  EXPECT_EQ(CodeOf(again.error()), Code::kDeadlineExceeded);
  cancel();
}

TEST_F(PeerTest, LargeMessages) {
  std::string big(4 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + (i >> 12));

  connect::Request<pb::SayRequest> req;
  req.msg.set_payload(big);
  auto resp = client_->Say(base::Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_TRUE(resp->msg.payload() == big);

  auto stream = client_->Chat(base::Context::Background());
  pb::ChatRequest msg;
  msg.set_payload(big);
  const int64_t sent_at = base::NowUnixMs();
  ASSERT_TRUE(stream->Send(msg));
  auto got = stream->Receive();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->payload() == big);
  // When its last byte came off the connection.
  EXPECT_GE(stream->LastArrivalUnixMs(), sent_at);
  EXPECT_LE(stream->LastArrivalUnixMs(), base::NowUnixMs());

  // A stream that takes less refuses the message as soon as its length is read.
  auto small = client_->Chat(base::Context::Background());
  small->SetReadMaxBytes(1 << 20);
  ASSERT_TRUE(small->Send(msg));
  auto refused = small->Receive();
  ASSERT_FALSE(refused);
  EXPECT_EQ(connect::CodeOf(refused.error()), connect::Code::kResourceExhausted);
  EXPECT_EQ(refused.error().message().rfind("resource_exhausted: message size ", 0), 0u)
      << refused.error().message();
  EXPECT_EQ(small->Receive().error().message(), refused.error().message());
}

TEST_F(PeerTest, UnaryAnswerPastTheLimitIsRefused) {
  // The service echoes the payload: its answer is a little more than a unary call takes.
  connect::Request<pb::SayRequest> req;
  req.msg.set_payload(std::string(connect::kMaxUnaryResponseBytes, 'x'));
  auto resp = client_->Say(base::Context::Background(), req);
  ASSERT_FALSE(resp) << "an answer of " << resp->msg.ByteSizeLong() << " bytes was taken";
  EXPECT_EQ(CodeOf(resp.error()), Code::kResourceExhausted);
  EXPECT_EQ(resp.error().message(), "resource_exhausted: response larger than configured max " +
                                        std::to_string(connect::kMaxUnaryResponseBytes));
  // The connection stays good for the next call.
  req.msg.set_payload("small");
  auto next = client_->Say(base::Context::Background(), req);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->msg.payload(), "small");
}

TEST_F(PeerTest, StreamSendsAfterReceivingAndEndsCleanly) {
  auto stream = client_->Chat(base::Context::Background());
  stream->RequestHeader().Set("X-Stream", "s1");
  stream->RequestHeader().Set("Authorization", "Bearer stream-token");

  pb::ChatRequest msg;
  msg.set_text("one");
  ASSERT_TRUE(stream->Send(msg));
  auto first = stream->Receive();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->text(), "echo: one");
  EXPECT_EQ(first->request_headers().at("x-stream"), "s1");
  EXPECT_EQ(first->request_headers().at("authorization"), "Bearer stream-token");
  EXPECT_EQ(first->request_headers().at("content-type"), "application/connect+proto");
  EXPECT_EQ(first->request_headers().at("user-agent"), useragent::Current());
  EXPECT_EQ(stream->ResponseHeader().Get("x-chat"), "1");

  // The second message goes out only now, on the same stream.
  msg.set_text("two");
  ASSERT_TRUE(stream->Send(msg));
  auto second = stream->Receive();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->text(), "echo: two");

  // Sends never wait for answers: three in a row, then their three answers.
  for (const char* t : {"a", "b", "c"}) {
    msg.set_text(t);
    ASSERT_TRUE(stream->Send(msg));
  }
  for (const char* t : {"a", "b", "c"}) {
    auto r = stream->Receive();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->text(), std::string("echo: ") + t);
  }

  msg.Clear();
  msg.set_end(true);
  ASSERT_TRUE(stream->Send(msg));
  auto end = stream->Receive();
  ASSERT_FALSE(end);
  EXPECT_TRUE(base::Is(end.error(), connect::kEndOfStream)) << end.error().message();
  EXPECT_EQ(stream->ResponseTrailer().Get("x-done"), "yes");
  // The end is sticky.
  EXPECT_TRUE(base::Is(stream->Receive().error(), connect::kEndOfStream));
}

TEST_F(PeerTest, ConcurrentSendersAreSerialised) {
  auto stream = client_->Chat(base::Context::Background());
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> senders;
  senders.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      pb::ChatRequest msg;
      msg.set_payload(std::string(10000 + t, static_cast<char>('a' + t)));
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(stream->Send(msg));
    });
  }
  for (int i = 0; i < kThreads * kEach; ++i) {
    auto r = stream->Receive();
    ASSERT_TRUE(r) << r.error().message();
    size_t t = r->payload().size() - 10000;
    ASSERT_LT(t, size_t{kThreads});
    EXPECT_EQ(r->payload(), std::string(10000 + t, 'a' + t));  // frames never interleave
  }
  for (auto& s : senders) s.join();
}

TEST_F(PeerTest, ServerEndsStreamWithError) {
  auto stream = client_->Chat(base::Context::Background());
  pb::ChatRequest msg;
  msg.set_text("hi");
  ASSERT_TRUE(stream->Send(msg));
  ASSERT_TRUE(stream->Receive());
  msg.set_fail_code("resource_exhausted");
  msg.set_fail_message("no more credit");
  ASSERT_TRUE(stream->Send(msg));
  auto r = stream->Receive();
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error()), Code::kResourceExhausted);
  EXPECT_EQ(r.error().message(), "resource_exhausted: no more credit");
  EXPECT_EQ(stream->ResponseTrailer().Get("x-why"), "asked");
}

// The service ends each stream with an error while a second thread is still sending on it; the
// reader must get that error, not wait for the deadline.
void EndStreamsWithErrorWhileSending(EchoServiceClient& client) {
  constexpr int kStreams = 40;
  for (int n = 0; n < kStreams; ++n) {
    SCOPED_TRACE("stream " + std::to_string(n));
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 20s);
    auto stream = client.Chat(ctx);
    std::atomic<bool> stop{false};
    std::thread sender([&] {
      pb::ChatRequest msg;
      msg.set_payload(std::string(512, 's'));
      for (int i = 0; !stop.load(); ++i) {
        if (i == 3) {
          msg.set_fail_code("unavailable");
          msg.set_fail_message("going away");
        } else {
          msg.clear_fail_code();
        }
        if (!stream->Send(msg)) return;
      }
    });
    base::Result<pb::ChatResponse> r;
    int echoes = 0;
    while ((r = stream->Receive())) ++echoes;
    stop = true;
    EXPECT_EQ(echoes, 3);
    EXPECT_EQ(CodeOf(r.error()), Code::kUnavailable) << r.error().message();
    EXPECT_EQ(r.error().message(), "unavailable: going away");
    // Sends after the end fail rather than block.
    sender.join();
    EXPECT_FALSE(stream->Send(pb::ChatRequest()));
    cancel();
  }
}

TEST_F(PeerTest, ServerErrorEndsStreamWhileClientSends) {
  EndStreamsWithErrorWhileSending(*client_);
}

TEST_F(PeerTest, ClientCancelsStreamThroughContext) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto stream = client_->Chat(ctx);
  pb::ChatRequest msg;
  msg.set_text("hi");
  ASSERT_TRUE(stream->Send(msg));
  ASSERT_TRUE(stream->Receive());

  // A receiver blocked on another thread wakes with the cancellation.
  base::Result<pb::ChatResponse> blocked;
  std::thread receiver([&] { blocked = stream->Receive(); });
  cancel();
  receiver.join();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(CodeOf(blocked.error()), Code::kCanceled);
  EXPECT_EQ(blocked.error().message().rfind("canceled: ", 0), 0u);
  auto send = stream->Send(msg);
  ASSERT_FALSE(send);
  EXPECT_EQ(CodeOf(send.error()), Code::kCanceled);

  // The server saw the stream go away.
  connect::Request<pb::WaitCanceledRequest> wait;
  wait.msg.set_count(1);
  auto [wctx, wcancel] = base::Context::WithTimeout(base::Context::Background(), 20s);
  auto seen = client_->WaitCanceled(wctx, wait);
  ASSERT_TRUE(seen) << seen.error().message();
  EXPECT_EQ(seen->msg.count(), 1);
  wcancel();
}

// Reads a stream only where its messages arrive, through the arrival hook (on the HTTP client's
// thread), never waiting; while it is not taking, the hook leaves them to the connection.
class HookReader {
 public:
  using Stream = connect::BidiStreamForClient<pb::ChatRequest, pb::ChatResponse>;

  // The hook may run after the stream has gone: it finds the reader through `state`.
  static std::shared_ptr<HookReader> On(Stream& stream) {
    auto r = std::make_shared<HookReader>(stream);
    stream.SetArrivalHook([w = std::weak_ptr<HookReader>(r)] {
      if (auto r = w.lock()) r->Drain();
    });
    return r;
  }
  explicit HookReader(Stream& stream) : stream_(&stream) {}

  void Take() {
    {
      std::lock_guard lock(mu_);
      taking_ = true;
    }
    Drain();
  }
  // Waits until `n` messages were taken (false when they did not come in time).
  bool WaitForMessages(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return got_.size() >= n; });
  }
  // Waits until the hook has run once.
  bool WaitForArrival() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return arrivals_ > 0; });
  }
  // Waits for the end; the messages that came before it.
  std::vector<pb::ChatResponse> WaitEnd(base::Error& end) {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, 60s, [&] { return end_.has_value(); })) << "no end came";
    end = end_.value_or(base::Error::New("none"));
    return got_;
  }
  // No more reading: the stream may go.
  void Detach() {
    std::lock_guard lock(mu_);
    stream_ = nullptr;
  }

 private:
  // One caller at a time, so that the messages are kept in the order they were taken.
  void Drain() {
    std::lock_guard lock(mu_);
    ++arrivals_;
    cv_.notify_all();
    while (taking_ && stream_ != nullptr && !end_) {
      auto r = stream_->TryReceive();
      if (!r) {
        end_ = r.error();
      } else if (!*r) {
        return;
      } else {
        got_.push_back(std::move(**r));
      }
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  Stream* stream_;
  bool taking_ = false;
  size_t arrivals_ = 0;  // hook calls
  std::vector<pb::ChatResponse> got_;
  std::optional<base::Error> end_;
};

std::string PayloadOf(int i) {
  return std::string((i * 7919) % 70000, static_cast<char>('a' + i % 26));
}

// Messages of many sizes, so that envelopes split anywhere across what the connection hands over:
// each comes once and in order, up to the server's end or the client's cancel midway.
TEST_F(PeerTest, AnArrivalHookReadsEveryMessageOnceInOrder) {
  constexpr int kMessages = 300, kCancelAfter = 100;
  for (bool cancel_midway : {false, true}) {
    SCOPED_TRACE(cancel_midway ? "client cancels" : "server ends");
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    auto stream = client_->Chat(ctx);
    auto reader = HookReader::On(*stream);
    reader->Take();
    pb::ChatRequest msg;
    for (int i = 0; i < kMessages; ++i) {
      if (cancel_midway && i == kCancelAfter) {
        ASSERT_TRUE(reader->WaitForMessages(kCancelAfter / 2));
        cancel();
        break;
      }
      msg.set_text(std::to_string(i));
      msg.set_payload(PayloadOf(i));
      ASSERT_TRUE(stream->Send(msg));
    }
    if (!cancel_midway) {
      msg.Clear();
      msg.set_end(true);
      ASSERT_TRUE(stream->Send(msg));
    }
    base::Error end;
    auto got = reader->WaitEnd(end);
    if (cancel_midway) {
      EXPECT_EQ(CodeOf(end), Code::kCanceled) << end.message();
      EXPECT_GE(got.size(), size_t{kCancelAfter / 2});
      EXPECT_LE(got.size(), size_t{kCancelAfter});
    } else {
      EXPECT_TRUE(base::Is(end, connect::kEndOfStream)) << end.message();
      EXPECT_EQ(got.size(), size_t{kMessages});
    }
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i].text(), "echo: " + std::to_string(i));
      ASSERT_EQ(got[i].payload(), PayloadOf(static_cast<int>(i)));
    }
    reader->Detach();
  }
}

// A reader that stops taking holds its stream back (beyond its buffer the transfer pauses) while
// another stream of the same client, on the same thread, goes on; taken again, nothing is lost.
TEST_F(PeerTest, AReaderThatStopsTakingHoldsBackOnlyItsStream) {
  constexpr int kMessages = 64;
  const std::string payload(64 << 10, 'p');
  auto [held_ctx, cancel_held] = base::Context::WithCancel(base::Context::Background());
  auto held = client_->Chat(held_ctx);
  auto reader = HookReader::On(*held);
  std::atomic<int> sent{0};
  std::thread sender([&] {
    pb::ChatRequest msg;
    msg.set_payload(payload);
    for (int i = 0; i < kMessages; ++i) {
      msg.set_text(std::to_string(i));
      if (!held->Send(msg)) return;
      ++sent;
    }
    msg.Clear();
    msg.set_end(true);
    if (held->Send(msg)) ++sent;
  });
  ASSERT_TRUE(reader->WaitForArrival());  // answers are coming, and left alone

  auto other = client_->Chat(base::Context::Background());
  pb::ChatRequest msg;
  for (int i = 0; i < 20; ++i) {
    msg.set_text("other " + std::to_string(i));
    ASSERT_TRUE(other->Send(msg));
    auto r = other->Receive();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->text(), "echo: other " + std::to_string(i));
  }

  reader->Take();
  base::Error end;
  auto got = reader->WaitEnd(end);
  cancel_held();  // a sender still waiting, had the stream stuck, gives up
  sender.join();
  EXPECT_EQ(sent.load(), kMessages + 1);
  EXPECT_TRUE(base::Is(end, connect::kEndOfStream)) << end.message();
  ASSERT_EQ(got.size(), size_t{kMessages});
  for (int i = 0; i < kMessages; ++i) {
    EXPECT_EQ(got[i].text(), "echo: " + std::to_string(i));
    EXPECT_EQ(got[i].payload().size(), payload.size());
  }
  reader->Detach();
}

// ---- TLS --------------------------------------------------------------------------------------

class TLSPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cert = testsupport::MakeTestCert(dir_.path());
    ASSERT_TRUE(cert) << cert.error().message();
    cert_ = *cert;
  }
  std::unique_ptr<NodeProcess> Start(const char* mode) {
    auto peer = NodeProcess::Start(
        "connect-echo.mjs", {testsupport::GenESDir(), mode, cert_.cert_file, cert_.key_file});
    EXPECT_TRUE(peer) << peer.error().message();
    return peer ? std::move(*peer) : nullptr;
  }
  std::shared_ptr<connect::HTTPClient> TrustingClient() {
    connect::HTTPClientOptions o;
    o.protocol = connect::Protocol::kH2TLS;
    o.ca_file = cert_.cert_file;
    o.prepare = useragent::WithRoundTripper();
    return std::make_shared<connect::HTTPClient>(o);
  }

  testsupport::TempDir dir_;
  testsupport::TestCert cert_;
};

TEST_F(TLSPeerTest, UnaryAndStreamOverHTTP2) {
  auto peer = Start("--tls");
  ASSERT_TRUE(peer);
  std::string url = "https://localhost:" + std::to_string(peer->Port());
  EchoServiceClient client(TrustingClient(), url);

  connect::Request<pb::SayRequest> req;
  req.msg.set_text("secure");
  auto resp = client.Say(base::Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->msg.text(), "secure");
  EXPECT_EQ(resp->msg.request_headers().at("user-agent"), useragent::Current());

  auto stream = client.Chat(base::Context::Background());
  pb::ChatRequest msg;
  msg.set_text("one");
  ASSERT_TRUE(stream->Send(msg));
  auto r = stream->Receive();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->text(), "echo: one");
}

TEST_F(TLSPeerTest, SharedClientTrustsOnlyTheSystemStore) {
  auto peer = Start("--tls");
  ASSERT_TRUE(peer);
  std::string url = "https://127.0.0.1:" + std::to_string(peer->Port());
  auto http = httpx::ConnectRPCClient(url);
  ASSERT_TRUE(http);
  EchoServiceClient client(*http, url);
  auto resp = client.Say(base::Context::Background(), {});
  ASSERT_FALSE(resp);
  EXPECT_EQ(CodeOf(resp.error()), Code::kUnavailable);
  EXPECT_NE(resp.error().message().find("certificate"), std::string::npos)
      << resp.error().message();
}

TEST_F(TLSPeerTest, ServerErrorEndsStreamWhileClientSends) {
  auto peer = Start("--tls");
  ASSERT_TRUE(peer);
  EchoServiceClient client(TrustingClient(), "https://localhost:" + std::to_string(peer->Port()));
  EndStreamsWithErrorWhileSending(client);
}

// libcurl 7.88 resets every stream it has finished; the npm server's HTTP/2 library answers a
// burst of more than 1,000 resets by dropping the connection. Calls caught by that are sent again,
// and a stream open meanwhile lives on a connection of its own.
TEST_F(TLSPeerTest, ABurstOfCallsNeitherFailsNorEndsAnOpenStream) {
  auto peer = Start("--tls");
  ASSERT_TRUE(peer);
  EchoServiceClient client(TrustingClient(), "https://localhost:" + std::to_string(peer->Port()));
  auto stream = client.Chat(base::Context::Background());
  pb::ChatRequest msg;
  msg.set_text("before");
  ASSERT_TRUE(stream->Send(msg));
  ASSERT_TRUE(stream->Receive());

  // One call after another, as the service's unary calls go, until the server has dropped the
  // calls' connection twice.
  std::set<std::string> conns;  // the connections the calls were answered on
  int calls = 0;
  connect::Request<pb::SayRequest> req;
  req.msg.set_text("x");
  for (; conns.size() < 3 && calls < 20000; ++calls) {
    auto resp = client.Say(base::Context::Background(), req);
    ASSERT_TRUE(resp) << "call " << calls << ": " << resp.error().message();
    conns.insert(resp->header.Get("x-conn"));
  }
  EXPECT_EQ(conns.size(), 3u) << calls << " calls";
  EXPECT_EQ(conns.count(stream->ResponseHeader().Get("x-conn")), 0u);

  msg.set_text("after");
  ASSERT_TRUE(stream->Send(msg));
  auto r = stream->Receive();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->text(), "echo: after");
}

// The server reads a call on the connection an earlier call used and drops the connection
// unanswered: a call that may change something has arrived, once, and fails.
TEST_F(TLSPeerTest, ACallReadThenDroppedArrivesOnce) {
  auto peer = Start("--tls");
  ASSERT_TRUE(peer);
  const std::string base = "https://localhost:" + std::to_string(peer->Port());
  auto http = TrustingClient();
  EchoServiceClient client(http, base);
  ASSERT_TRUE(client.Say(base::Context::Background(), {}));  // the connection the call reuses
  auto r = connect::CallUnaryBytes(*http, base::Context::Background(),
                                   base + "/raw/read-then-drop/claim", {}, "claim");
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error()), Code::kUnavailable) << r.error().message();
  connect::HTTPRequest count;
  count.ctx = base::Context::Background();
  count.url = base + "/raw/arrivals/claim";
  auto n = http->Do(count);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(n->body, "1");
}

// The server turns a call away unread, as HTTP/2 lets it say: with REFUSED_STREAM on the call's
// new connection, or with a GOAWAY whose last stream is below the call's on the connection an
// earlier call used. The call may change something and goes out again all the same: it arrives
// once and is answered.
TEST_F(TLSPeerTest, ACallTheServerSaysItDidNotProcessIsSentAgain) {
  struct Case {
    const char* path;
    bool reuse;  // on a connection an earlier call opened
  } cases[] = {{"refuse-once/fresh", false}, {"goaway-once/kept", true}};
  auto peer = Start("--tls");
  ASSERT_TRUE(peer);
  const std::string base = "https://localhost:" + std::to_string(peer->Port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto http = TrustingClient();
    if (c.reuse) {
      ASSERT_TRUE(EchoServiceClient(http, base).Say(base::Context::Background(), {}));
    }
    auto r = connect::CallUnaryBytes(*http, base::Context::Background(), base + "/raw/" + c.path,
                                     {}, "claim");
    EXPECT_TRUE(r) << r.error().message();
    connect::HTTPRequest count;
    count.ctx = base::Context::Background();
    count.url =
        base + "/raw/arrivals/" + std::string(c.path).substr(std::string(c.path).find('/') + 1);
    auto n = http->Do(count);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(n->body, "1");
  }
}

TEST_F(TLSPeerTest, NoFallbackToHTTP1) {
  auto peer = Start("--http1-tls");
  ASSERT_TRUE(peer);
  EchoServiceClient client(TrustingClient(), "https://localhost:" + std::to_string(peer->Port()));
  auto resp = client.Say(base::Context::Background(), {});
  ASSERT_FALSE(resp);
  EXPECT_EQ(CodeOf(resp.error()), Code::kUnavailable);
  EXPECT_NE(resp.error().message().find("HTTP/2"), std::string::npos) << resp.error().message();
}

// Over TLS: libcurl 7.88's cleartext prior-knowledge HTTP/2 can stall a new connection that
// follows a failed one, which the cleartext client (loopback development only) lives with.
TEST_F(TLSPeerTest, BrokenStreamsAreErrorsNotCleanEnds) {
  auto peer = Start("--tls");
  ASSERT_TRUE(peer);
  std::string base_url = "https://localhost:" + std::to_string(peer->Port()) + "/";
  auto http = TrustingClient();
  // The server sends one message, then drops the connection or resets the stream.
  for (const char* path : {"raw/gone", "raw/reset"}) {
    SCOPED_TRACE(path);
    connect::BidiStream stream(http, base::Context::Background(), base_url + path);
    (void)stream.Send("");  // the server may reset before it took the message
    base::Result<std::string> r;
    int messages = 0;
    while ((r = stream.Receive())) ++messages;
    EXPECT_LE(messages, 1);
    EXPECT_FALSE(base::Is(r.error(), connect::kEndOfStream));
    EXPECT_EQ(CodeOf(r.error()), Code::kUnavailable) << r.error().message();
  }
  // The same shape with an end-of-stream message is a clean end.
  connect::BidiStream ok(http, base::Context::Background(), base_url + "raw/clean");
  ASSERT_TRUE(ok.Send(""));
  ASSERT_TRUE(ok.Receive());
  EXPECT_TRUE(base::Is(ok.Receive().error(), connect::kEndOfStream));
}

}  // namespace
}  // namespace fenwyr::connect_test
