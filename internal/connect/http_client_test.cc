#include "internal/connect/http_client.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/support/support.h"

namespace fenwyr::connect {
namespace {

using testsupport::RawHTTPServer;

HTTPRequest Req(const std::string& method, const std::string& url, std::string body = "") {
  HTTPRequest r;
  r.ctx = base::Context::Background();
  r.method = method;
  r.url = url;
  r.body = std::move(body);
  return r;
}

int CountPath(const RawHTTPServer& s, std::string_view path) {
  int n = 0;
  for (const auto& a : s.Arrivals()) n += a.path == path ? 1 : 0;
  return n;
}

// The server answers a first request on a kept connection, then reads the second one whole and
// drops the connection; a new connection is answered. libcurl on its own sends such a request
// again on a new connection; a request that may change something must arrive once.
TEST(HTTPClientTest, RequestReadThenDroppedOnAReusedConnection) {
  struct Case {
    const char* name;
    const char* method;
    const char* body;
    std::optional<bool> idempotent;
    int want_arrivals;
  } cases[] = {
      {"post", "POST", R"({"x":1})", std::nullopt, 1},
      {"post without body", "POST", "", std::nullopt, 1},
      {"patch", "PATCH", "p", std::nullopt, 1},
      {"post the caller may send again", "POST", "b", true, 2},
      {"get", "GET", "", std::nullopt, 2},
      {"get the caller sends once", "GET", "", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server =
        RawHTTPServer::Start([](const RawHTTPServer::Arrival& a) -> std::optional<std::string> {
          if (a.conn == 0 && a.index == 1) return std::nullopt;
          return RawHTTPServer::OK("{}");
        });
    ASSERT_TRUE(server) << server.error().message();
    HTTPClient client(HTTPClientOptions{});
    auto first = client.Do(Req("GET", (*server)->URL("/first")));
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_EQ(first->status, 200);

    HTTPRequest second = Req(c.method, (*server)->URL("/second"), c.body);
    second.idempotent = c.idempotent;
    auto resp = client.Do(second);
    EXPECT_EQ(CountPath(**server, "/second"), c.want_arrivals);
    EXPECT_EQ(static_cast<bool>(resp), c.want_arrivals == 2);
    ASSERT_EQ((*server)->Arrivals().front().conn, (*server)->Arrivals()[1].conn)
        << "the second request did not reuse the connection";
  }
}

// HTTP/2 with prior knowledge: the server says it took no stream of the connection (a GOAWAY
// naming stream 0 as the last). It processed none of them (RFC 9113, section 8.7), so a request
// goes out once more on a new connection, one that may change something too; refused there
// again, it fails.
TEST(HTTPClientTest, RequestRefusedByGoawayOverHTTP2) {
  struct Case {
    const char* method;
    int want_connections;
  } cases[] = {{"POST", 2}, {"GET", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto server =
        RawHTTPServer::Start([](const RawHTTPServer::Arrival& a) -> std::optional<std::string> {
          if (a.method != "PRI") return "";  // the rest of the preface: read on
          // SETTINGS, then GOAWAY naming stream 0 as the last one taken.
          return std::string("\0\0\0\x04\0\0\0\0\0", 9) +
                 std::string("\0\0\x08\x07\0\0\0\0\0\0\0\0\0\0\0\0\0", 17);
        });
    ASSERT_TRUE(server) << server.error().message();
    HTTPClientOptions o;
    o.protocol = Protocol::kH2PriorKnowledge;
    HTTPClient client(o);
    auto resp = client.Do(Req(c.method, (*server)->URL("/call"), "body"));
    EXPECT_FALSE(resp);
    EXPECT_EQ(CountPath(**server, "*"), c.want_connections);
  }
}

}  // namespace
}  // namespace fenwyr::connect
