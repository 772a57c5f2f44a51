#include "internal/auth/callback_listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <vector>

namespace fenwyr::auth {
namespace {

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// Reads until the peer closes.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, n);
  return out;
}

TEST(CallbackListenerTest, AnswersWhileSlowAndOversizedClientsHangOn) {
  std::atomic<int> calls{0};
  CallbackListener listener(
      [&](std::string_view method, std::string_view target) {
        ++calls;
        return CallbackReply{200, std::string(method) + " " + std::string(target)};
      },
      {.request_deadline = std::chrono::milliseconds(60000), .max_head_bytes = 8192});
  auto port = listener.Start();
  ASSERT_TRUE(port) << port.error().message();

  // Slow clients that never finish their request head, more than any thread pool would hold.
  std::vector<int> slow;
  for (int i = 0; i < 16; ++i) {
    slow.push_back(Connect(*port));
    ASSERT_GT(::send(slow.back(), "GET /callback HTTP/1.1\r\nX-Slow: 1\r\n", 36, 0), 0);
  }
  // One that sends an endless head gets 431 and is closed, never buffered without end.
  int big = Connect(*port);
  std::string junk = "GET /callback HTTP/1.1\r\nX: " + std::string(20000, 'a');
  (void)::send(big, junk.data(), junk.size(), MSG_NOSIGNAL);
  EXPECT_NE(ReadAll(big).find("HTTP/1.1 431"), std::string::npos);
  ::close(big);

  httplib::Client http("127.0.0.1", *port);
  auto res = http.Get("/callback?code=x&state=y");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "GET /callback?code=x&state=y");
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(calls.load(), 1);
  for (int fd : slow) ::close(fd);
}

TEST(CallbackListenerTest, ASlowRequestIsCutAtItsDeadline) {
  // Long enough that the second request below, sent right after its connection, is never cut
  // by a stall of this thread on a loaded machine.
  CallbackListener listener([](std::string_view, std::string_view) { return CallbackReply{}; },
                            {.request_deadline = std::chrono::seconds(1)});
  auto port = listener.Start();
  ASSERT_TRUE(port);
  int fd = Connect(*port);
  ASSERT_GT(::send(fd, "GET / HTTP/1.1\r\n", 16, 0), 0);
  // The listener closes the connection without an answer once its deadline passes.
  EXPECT_EQ(ReadAll(fd), "");
  ::close(fd);

  fd = Connect(*port);
  ASSERT_GT(::send(fd, "nonsense\r\n\r\n", 12, 0), 0);
  EXPECT_EQ(ReadAll(fd).rfind("HTTP/1.1 400", 0), 0u);
  ::close(fd);
  listener.Stop();
  listener.Stop();
}

}  // namespace
}  // namespace fenwyr::auth
