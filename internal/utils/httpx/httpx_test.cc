/*
 * Checks which base URLs the RPC client accepts, how clients are shared, what defaults a new
 * request gets, and a real exchange with a local HTTP server. The clients and the User-Agent
 * belong to the process, not to a test, so tests that look at the User-Agent first set their own
 * value. The last test follows one request path through success, a header set by the caller, and a
 * stopped server.
 */
#include "internal/utils/httpx/httpx.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "shared/useragent/useragent.h"

namespace fenwyr::httpx {
namespace {

using namespace std::chrono_literals;

TEST(ConnectRPCClientTest, URLChecks) {
  // The rejected URLs cover the checks in turn: text that lacks a usable scheme or host, a scheme
  // other than http and https, then plain http to a host that isn't loopback.
  // "localhost.example.com" shows that a loopback name as a mere prefix is not enough.
  struct Case {
    const char* url;
    const char* want_error;  // nullptr: accepted
  } cases[] = {
      {"  https://api.example.com/  ", nullptr},
      {"HTTPS://api.example.com", nullptr},
      {"http://127.0.0.1:8876", nullptr},
      {"http://127.10.0.3", nullptr},
      {"http://localhost:8876/", nullptr},
      {"http://[::1]:8876", nullptr},
      {"ftp://example.com", "httpx: connect rpc base url must start with http:// or https://"},
      {"localhost:8080", "httpx: invalid connect rpc base url"},
      {"", "httpx: invalid connect rpc base url"},
      {"https://", "httpx: invalid connect rpc base url"},
      {"http://example.com",
       "httpx: plain http:// connect rpc base url is allowed only for "
       "loopback hosts (example.com); use https://"},
      {"http://10.0.0.1:8876",
       "httpx: plain http:// connect rpc base url is allowed only for "
       "loopback hosts (10.0.0.1); use https://"},
      {"http://localhost.example.com",
       "httpx: plain http:// connect rpc base url is allowed only "
       "for loopback hosts (localhost.example.com); use https://"},
  };
  for (const auto& c : cases) {
    auto client = ConnectRPCClient(c.url);
    if (c.want_error == nullptr) {
      // The message is evaluated only when the expectation fails, so error() isn't called on an
      // accepted client.
      EXPECT_TRUE(client) << c.url << ": " << client.error().message();
    } else {
      ASSERT_FALSE(client) << c.url;
      EXPECT_EQ(client.error().message(), c.want_error) << c.url;
    }
  }
}

TEST(ConnectRPCClientTest, OneSharedClientPerScheme) {
  auto a = ConnectRPCClient("https://a.example.com");
  auto b = ConnectRPCClient("https://b.example.org:8443/x");
  auto c = ConnectRPCClient("http://127.0.0.1:1");
  auto d = ConnectRPCClient("http://localhost:2");
  ASSERT_TRUE(a && b && c && d);
  // Host, port and path differ between the two URLs, yet the client is the same one: the scheme
  // alone decides.
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(c->get(), d->get());
  EXPECT_NE(a->get(), c->get());
  EXPECT_EQ((*a)->options().protocol, connect::Protocol::kH2TLS);
  EXPECT_EQ((*c)->options().protocol, connect::Protocol::kH2PriorKnowledge);
}

TEST(NewRequestTest, Defaults) {
  useragent::Set("fenwyr/test");
  auto plain = NewRequest(std::nullopt, "", "https://example.com/balance");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->request.method, "GET");
  EXPECT_EQ(plain->request.header.Get("User-Agent"), "fenwyr/test");
  auto deadline = plain->request.ctx.Deadline();
  ASSERT_TRUE(deadline.has_value());
  // The clock is read after the request was built, so the deadline can't lie beyond now plus 30 s.
  // The lower bound of 20 s leaves room for a slow machine.
  EXPECT_LE(*deadline, base::Clock::now() + 30s);
  EXPECT_GT(*deadline, base::Clock::now() + 20s);
  EXPECT_FALSE(plain->request.ctx.Done());
  plain->cancel();
  EXPECT_TRUE(plain->request.ctx.Done());  // the cancel function releases the 30 s context

  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 5s);
  auto own = NewRequest(ctx, "POST", "http://127.0.0.1/x", "body");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->request.method, "POST");
  // Equal deadlines show that the caller's 5 s were kept and not stretched to the default 30 s.
  EXPECT_EQ(own->request.ctx.Deadline(), ctx.Deadline());
  own->cancel();
  EXPECT_FALSE(ctx.Done());  // the caller's context is not ours to end
  cancel();

  // The empty method becomes GET and passes, so the first pair fails on its URL; the second has a
  // valid URL and fails on the blank in its method.
  for (auto [method, url] :
       {std::pair{"", "not a url"}, std::pair{"GE T", "https://example.com"}}) {
    auto bad = NewRequest(std::nullopt, method, url);
    ASSERT_FALSE(bad) << url;
    EXPECT_EQ(bad.error().message().rfind("httpx: build request: ", 0), 0u)
        << bad.error().message();
  }
}

TEST(DoTest, SendsUserAgentAndKeepsCallerValue) {
  httplib::Server server;
  server.Get("/ua", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("User-Agent"), "text/plain");
  });
  server.set_keep_alive_max_count(1);  // a kept connection would hold stop up
  // Binding before the thread starts means the port is known when the URL is built.
  int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serve([&] { server.listen_after_bind(); });
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/ua";

  useragent::Set("fenwyr/9.9 (Linux 1.2.3; x64) gcc/12.2.0");
  auto req = NewRequest(std::nullopt, "GET", url);
  ASSERT_TRUE(req);
  auto resp = Do(req->request);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "fenwyr/9.9 (Linux 1.2.3; x64) gcc/12.2.0");
  req->cancel();

  req = NewRequest(std::nullopt, "GET", url);
  ASSERT_TRUE(req);
  // Replaces the value NewRequest put in; the echoed body shows that sending doesn't overwrite the
  // caller's choice.
  req->request.header.Set("User-Agent", "caller/1");
  resp = Do(req->request);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->body, "caller/1");
  req->cancel();

  // stop makes the listening call return, without which join would wait forever.
  server.stop();
  serve.join();

  // Nothing listens any more: the failure is wrapped.
  req = NewRequest(std::nullopt, "GET", url);
  // Building still succeeds because NewRequest never connects; the failure appears when the
  // request is sent.
  ASSERT_TRUE(req);
  resp = Do(req->request);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message().rfind("httpx: do request: ", 0), 0u) << resp.error().message();
  req->cancel();
}

}  // namespace
}  // namespace fenwyr::httpx
