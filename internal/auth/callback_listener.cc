#include "internal/auth/callback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace fenwyr::auth {
namespace {

using Clock = std::chrono::steady_clock;

struct Conn {
  int fd = -1;
  Clock::time_point deadline;
  std::string in;
  std::string out;  // non-empty once the answer is ready
  size_t sent = 0;
};

const char* StatusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Error";
  }
}

std::string Response(const CallbackReply& r) {
  return "HTTP/1.1 " + std::to_string(r.status) + " " + StatusText(r.status) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n" + r.body;
}

// "GET /callback?x HTTP/1.1" into method and target; false when the line is not of that shape.
bool ParseRequestLine(std::string_view head, std::string_view* method, std::string_view* target) {
  std::string_view line = head.substr(0, head.find("\r\n"));
  size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return false;
  size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || !line.substr(sp2 + 1).starts_with("HTTP/1.")) return false;
  *method = line.substr(0, sp1);
  *target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  return !method->empty() && target->starts_with('/');
}

}  // namespace

CallbackListener::CallbackListener(Handler handler, CallbackListenerOptions options)
    : handler_(std::move(handler)), options_(options) {}

CallbackListener::~CallbackListener() { Stop(); }

base::Result<int> CallbackListener::Start() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0) return base::Fail(base::ErrnoError("socket", errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int err = errno;
    ::close(listen_fd_);
    listen_fd_ = -1;
    return base::Fail(base::ErrnoError("listen on 127.0.0.1", err));
  }
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    const int err = errno;
    ::close(listen_fd_);
    listen_fd_ = -1;
    return base::Fail(base::ErrnoError("eventfd", err));
  }
  thread_ = std::thread([this] { Serve(); });
  return static_cast<int>(ntohs(addr.sin_port));
}

void CallbackListener::Stop() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
  for (int* fd : {&listen_fd_, &wake_fd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void CallbackListener::Serve() {
  std::vector<Conn> conns;
  auto drop = [&](size_t i) {
    ::close(conns[i].fd);
    conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(i));
  };
  for (;;) {
    const auto now = Clock::now();
    for (size_t i = conns.size(); i-- > 0;) {
      if (conns[i].deadline <= now) drop(i);
    }
    int timeout_ms = -1;
    for (const auto& c : conns) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.deadline - now).count();
      if (timeout_ms < 0 || left < timeout_ms) timeout_ms = static_cast<int>(left) + 1;
    }
    std::vector<pollfd> fds{{wake_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (const auto& c : conns) {
      fds.push_back({c.fd, static_cast<short>(c.out.empty() ? POLLIN : POLLOUT), 0});
    }
    if (::poll(fds.data(), fds.size(), timeout_ms) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;

    // Connections first, by index into the poll set, before accepting shifts nothing.
    for (size_t i = conns.size(); i-- > 0;) {
      const short ev = fds[i + 2].revents;
      if (ev == 0) continue;
      Conn& c = conns[i];
      if (c.out.empty()) {
        char buf[2048];
        const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) {
          drop(i);
          continue;
        }
        c.in.append(buf, static_cast<size_t>(n));
        const size_t end = c.in.find("\r\n\r\n");
        if (end == std::string::npos) {
          if (c.in.size() > options_.max_head_bytes) c.out = Response({431, "request too large"});
          continue;
        }
        std::string_view method, target;
        if (end > options_.max_head_bytes) {
          c.out = Response({431, "request too large"});
        } else if (!ParseRequestLine(c.in, &method, &target)) {
          c.out = Response({400, "bad request"});
        } else {
          c.out = Response(handler_(method, target));
        }
        c.in.clear();
      } else {
        const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n < 0 || (c.sent += static_cast<size_t>(n)) == c.out.size()) drop(i);
      }
    }

    if (fds[1].revents != 0) {
      for (;;) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;
        if (conns.size() >= options_.max_connections) drop(0);
        conns.push_back({fd, Clock::now() + options_.request_deadline, {}, {}, 0});
      }
    }
  }
  for (auto& c : conns) ::close(c.fd);
}

}  // namespace fenwyr::auth
