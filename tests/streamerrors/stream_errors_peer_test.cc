// How the agent service classifies the failures of a session stream, for the errors our Connect
// client really returns: the npm Connect server ends streams with codes, breaks them off, speaks
// only HTTP/1.1; a port refuses; a listener never answers.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/connect/client.h"
#include "internal/connect/http_client.h"
#include "internal/services/agentsvc/text.h"
#include "internal/utils/httpx/httpx.h"
#include "shared/useragent/useragent.h"
#include "tests/connect/echo_client.h"
#include "tests/support/support.h"

namespace fenwyr {
namespace {

using agentsvc::ClassifyStreamErrorV2;
using agentsvc::StreamErrorClass;
using connect_test::EchoServiceClient;
using testsupport::NodeProcess;
namespace pb = ::fenwyr::test::v1;

// Expected results shared by the tests below: a code string and a retry verdict. UNAVAILABLE and
// REQUEST_TIMEOUT are the two retryable ones, and STREAM_BROKEN is the one Fatal class.
const StreamErrorClass kUnavailable{"SERVER:UNAVAILABLE", "Retryable"};
const StreamErrorClass kTimeout{"PROVIDER:REQUEST_TIMEOUT", "Retryable"};
const StreamErrorClass kUnauthenticated{"AUTH:UNAUTHENTICATED", "NonRetryable"};
const StreamErrorClass kCredit{"BILLING:INSUFFICIENT_CREDIT", "NonRetryable"};
const StreamErrorClass kBroken{"AGENT:STREAM_BROKEN", "Fatal"};

// One certificate serves both ends: the peer presents it and the client trusts it as its CA, so
// SetUp must have made it before Start or TrustingClient is called.
class StreamErrorsPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cert = testsupport::MakeTestCert(dir_.path());
    // A fatal failure here makes gtest skip the test body, so no body runs with empty certificate
    // paths.
    ASSERT_TRUE(cert) << cert.error().message();
    cert_ = *cert;
  }
  // Records a failed start with EXPECT, since ASSERT cannot be used in a function that returns a
  // value, and returns null. Callers must therefore check the pointer before they use it.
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
  // The host is localhost because that is the DNS name written into the certificate.
  static std::string URL(const NodeProcess& peer) {
    return "https://localhost:" + std::to_string(peer.Port());
  }

  testsupport::TempDir dir_;
  testsupport::TestCert cert_;
};

// The error that ends a chat stream after one exchange; `last` is the second message.
base::Error ChatError(const EchoServiceClient& client, const base::Context& ctx,
                      const pb::ChatRequest& last) {
  auto stream = client.Chat(ctx);
  pb::ChatRequest hello;
  hello.set_text("hi");
  // A failure in the first exchange is returned like one in the second, so the caller's check on
  // the class or kind of the error has to tell them apart.
  if (auto st = stream->Send(hello); !st) return st.error();
  if (auto r = stream->Receive(); !r) return r.error();
  (void)stream->Send(last);
  // The result of the second Send is dropped because the server's verdict arrives through Receive.
  // A message here instead of a failure gives an empty Error, which the callers treat as a test
  // failure.
  auto r = stream->Receive();
  return r ? base::Error() : r.error();
}

TEST_F(StreamErrorsPeerTest, ServerEndsTheStreamWithAnError) {
  auto peer = Start("--tls");
  ASSERT_TRUE(peer);
  EchoServiceClient client(TrustingClient(), URL(*peer));
  struct Case {
    const char* code;
    const char* message;
    StreamErrorClass want;
  };
  // Several codes may share a class: permission_denied for a revoked token counts as
  // unauthenticated, and both resource_exhausted and failed_precondition with a credit message
  // count as missing credit.
  const Case cases[] = {
      {"unavailable", "overloaded, try later", kUnavailable},
      {"deadline_exceeded", "model did not answer in time", kTimeout},
      {"unauthenticated", "session expired", kUnauthenticated},
      {"permission_denied", "access token revoked", kUnauthenticated},
      {"resource_exhausted", "insufficient credit", kCredit},
      {"failed_precondition", "Credit balance is zero", kCredit},
      {"internal", "orchestrator crashed", kBroken},
      {"aborted", "session replaced", kBroken},
  };
  // ChatError opens a new stream for each case, so one case's failure does not end the stream of
  // the next; the client and the peer are shared.
  for (const auto& c : cases) {
    pb::ChatRequest fail;
    fail.set_fail_code(c.code);
    fail.set_fail_message(c.message);
    base::Error err = ChatError(client, base::Context::Background(), fail);
    ASSERT_FALSE(err.empty()) << c.code;
    EXPECT_EQ(ClassifyStreamErrorV2(err), c.want) << err.message();
  }

  // The server ends the stream cleanly: for a session that is a broken stream.
  pb::ChatRequest end;
  end.set_end(true);
  base::Error eof = ChatError(client, base::Context::Background(), end);
  // The kind of error is checked first because other failures, such as internal above, are also
  // classified as kBroken and would let the next check pass for the wrong reason.
  ASSERT_TRUE(base::Is(eof, connect::kEndOfStream)) << eof.message();
  EXPECT_EQ(ClassifyStreamErrorV2(eof), kBroken);

  // Our own deadline runs out while the server has nothing to say. It also bounds the first
  // exchange, which a loaded machine may not finish within a fraction of a second.
  auto [ctx, cancel] =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(3));
  auto stream = client.Chat(ctx);
  pb::ChatRequest hello;
  // This exchange must succeed, so that the deadline strikes on an open stream and not while it is
  // being set up.
  ASSERT_TRUE(stream->Send(hello));
  ASSERT_TRUE(stream->Receive());
  // No second message was sent, so this call has nothing to receive and waits until the three
  // seconds are over. Calling cancel before it returned could end the wait by cancellation instead
  // of by the deadline.
  auto r = stream->Receive();
  cancel();
  ASSERT_FALSE(r);
  EXPECT_EQ(ClassifyStreamErrorV2(r.error()), kTimeout) << r.error().message();
}

TEST_F(StreamErrorsPeerTest, StreamsBrokenOffByTheServer) {
  auto peer = Start("--tls");
  ASSERT_TRUE(peer);
  auto http = TrustingClient();
  for (const char* path : {"/raw/gone", "/raw/reset"}) {
    // The raw paths are not methods of the echo service, so the stream is opened directly on the
    // HTTP client.
    connect::BidiStream stream(http, base::Context::Background(), URL(*peer) + path);
    (void)stream.Send("");
    base::Result<std::string> r;
    // Skips whatever arrives before the break. The loop ends only on a failed result, so r surely
    // holds an error afterwards.
    while ((r = stream.Receive())) {
    }
    EXPECT_EQ(ClassifyStreamErrorV2(r.error()), kUnavailable)
        << path << ": " << r.error().message();
  }
}

TEST_F(StreamErrorsPeerTest, AServerThatSpeaksOnlyHTTP1) {
  // The client is set to HTTP/2 over TLS while this peer offers only HTTP/1.1, so no stream can
  // come about and the failure is read from Receive.
  auto peer = Start("--http1-tls");
  ASSERT_TRUE(peer);
  EchoServiceClient client(TrustingClient(), URL(*peer));
  auto stream = client.Chat(base::Context::Background());
  (void)stream->Send(pb::ChatRequest());
  auto r = stream->Receive();
  ASSERT_FALSE(r);
  EXPECT_EQ(ClassifyStreamErrorV2(r.error()), kUnavailable) << r.error().message();
}

// A socket bound to a loopback port: listening, it accepts connections and never answers;
// not listening, it refuses them.
class LoopbackSocket {
 public:
  // The zeroed address leaves the port at 0, which lets the kernel pick a free one; getsockname
  // then reads it back. If either call fails, port_ stays 0, and the test checks for that.
  explicit LoopbackSocket(bool listen_on) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
    // Once the socket listens, the kernel completes connections by itself without a call to
    // accept. Without listen the port stays bound, so no other server can take it and connecting
    // is refused.
    if (listen_on) ::listen(fd_, 4);
  }
  ~LoopbackSocket() { ::close(fd_); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Failing to build the client is returned as an error too, so the caller sees one error whichever
// step failed. The deadline covers the connection as well as the exchange.
base::Error OpenStream(const std::string& base_url, std::chrono::milliseconds timeout) {
  auto http = httpx::ConnectRPCClient(base_url);
  if (!http) return http.error();
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), timeout);
  EchoServiceClient client(*http, base_url);
  auto stream = client.Chat(ctx);
  (void)stream->Send(pb::ChatRequest());
  auto r = stream->Receive();
  cancel();
  return r ? base::Error() : r.error();
}

TEST(StreamErrorsTransportTest, RefusedAndSilentServers) {
  LoopbackSocket refusing(false);
  ASSERT_NE(refusing.port(), 0);
  // Twenty seconds is only an upper bound: a refusal should come at once, and a wait that long
  // would be classified as a timeout and fail the check.
  base::Error refused = OpenStream(refusing.URL(), std::chrono::seconds(20));
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(ClassifyStreamErrorV2(refused), kUnavailable) << refused.message();

  LoopbackSocket silent(true);
  ASSERT_NE(silent.port(), 0);
  // The silent server never sends a byte, so the 200 ms deadline is what ends this call.
  base::Error late = OpenStream(silent.URL(), std::chrono::milliseconds(200));
  ASSERT_FALSE(late.empty());
  EXPECT_EQ(ClassifyStreamErrorV2(late), kTimeout) << late.message();
}

}  // namespace
}  // namespace fenwyr
