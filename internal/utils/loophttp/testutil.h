#pragma once

// For tests: a blocking client socket that speaks raw bytes, so a test can send what no
// well-behaved HTTP client would (half a head, a body that never ends).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

namespace fenwyr::loophttp {

// A blocking client socket speaking raw bytes.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool connected() const { return connected_; }
  // False once the peer refuses more.
  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Sends `total` bytes of filler, stopping when the peer refuses more; returns what went out.
  size_t Flood(size_t total) {
    const std::string chunk(size_t{64} * 1024, 'x');
    size_t sent = 0;
    while (sent < total) {
      ssize_t n = ::send(fd_, chunk.data(), std::min(chunk.size(), total - sent), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    return sent;
  }
  // Reads until `what` has arrived or the peer closed; returns everything read so far.
  std::string ReadUntil(std::string_view what) {
    while ((what.empty() || text_.find(what) == std::string::npos) && !closed_) ReadMore();
    return text_;
  }
  std::string ReadAll() { return ReadUntil(""); }
  // Reads one answer with a Content-Length (or none, as a 204) and takes it off what was read,
  // so the next answer on a kept connection reads on from there. Empty when the peer closed.
  std::string ReadResponse() {
    const std::string text = ReadUntil("\r\n\r\n");
    const size_t head = text.find("\r\n\r\n");
    if (head == std::string::npos) return {};
    size_t length = 0;
    const size_t at = text.find("Content-Length: ");
    if (at != std::string::npos && at < head) length = std::stoul(text.substr(at + 16));
    while (text_.size() < head + 4 + length && !closed_) ReadMore();
    std::string one = text_.substr(0, std::min(text_.size(), head + 4 + length));
    text_.erase(0, one.size());
    return one;
  }
  // Without reading: waits until the peer resets or hangs up the connection, at most `ms`.
  bool WaitHangUp(int ms) {
    pollfd p{fd_, 0, 0};
    return ::poll(&p, 1, ms) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
  }
  bool closed() const { return closed_; }

 private:
  void ReadMore() {
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      return;
    }
    text_.append(buf, static_cast<size_t>(n));
  }

  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string text_;
};

// The status line of a response text.
inline std::string StatusLine(const std::string& text) { return text.substr(0, text.find("\r\n")); }

}  // namespace fenwyr::loophttp
