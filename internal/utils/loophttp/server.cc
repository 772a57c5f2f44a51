#include "internal/utils/loophttp/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>

namespace fenwyr::loophttp {

using Clock = std::chrono::steady_clock;

// ---- Request

namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Lower(x) == Lower(y); });
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 &&
               HexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::string_view Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (SameName(k, name)) return v;
  }
  return {};
}

bool Request::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return SameName(h.first, name); });
}

std::string Request::Param(std::string_view name) const {
  std::string_view q = query;
  while (!q.empty()) {
    const size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    const size_t eq = pair.find('=');
    if (Unescape(pair.substr(0, eq)) == name) {
      return eq == std::string_view::npos ? std::string() : Unescape(pair.substr(eq + 1));
    }
  }
  return {};
}

// ---- what answers hand to the server's thread

struct Exchange::Shared {
  enum class Kind { kReply, kStart, kWrite, kEnd };
  struct Task {
    Kind kind;
    uint64_t conn;
    Response response;
    std::string data;
  };

  // False once the server's thread has taken the queue for the last time. Until then a task is
  // taken even after Stop was called, so an answer a handler gives while the server stops still
  // goes out.
  bool Post(Task task) EXCLUDES(mu) {
    base::MutexLock lock(mu);
    if (finished) return false;
    tasks.push_back(std::move(task));
    const uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
    return true;
  }

  base::Mutex mu;
  std::deque<Task> tasks GUARDED_BY(mu);
  bool stopped GUARDED_BY(mu) = false;
  bool finished GUARDED_BY(mu) = false;   // the thread takes no more tasks
  std::thread::id thread GUARDED_BY(mu);  // the server's
  int wake_fd = -1;  // eventfd; set before the thread starts, closed after it ends
};

void Exchange::Reply(Response response) {
  shared_->Post({Shared::Kind::kReply, conn_, std::move(response), {}});
}

void Exchange::StartStream(Response head) {
  shared_->Post({Shared::Kind::kStart, conn_, std::move(head), {}});
}

void Exchange::Write(std::string data) {
  shared_->Post({Shared::Kind::kWrite, conn_, {}, std::move(data)});
}

void Exchange::End() { shared_->Post({Shared::Kind::kEnd, conn_, {}, {}}); }

void Exchange::OnClose(std::function<void()> fn) {
  {
    base::MutexLock lock(mu_);
    if (!closed_) {
      on_close_ = std::move(fn);
      return;
    }
  }
  fn();
}

void Exchange::MarkClosed() {
  std::function<void()> fn;
  {
    base::MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    fn = std::move(on_close_);
  }
  if (fn) fn();
}

// ---- Server

namespace {

const char* StatusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 413:
      return "Content Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

std::string Head(const Response& r, bool with_length, bool keep) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + StatusText(r.status) + "\r\n";
  if (r.status != 204) out += "Content-Type: " + r.content_type + "\r\n";
  if (with_length && r.status != 204) {
    out += "Content-Length: " + std::to_string(r.body.size() + r.static_body.size()) + "\r\n";
  }
  for (const auto& [k, v] : r.headers) {
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  if (!keep) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

Response Plain(int status, std::string text) {
  Response r;
  r.status = status;
  r.body = std::move(text);
  return r;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= ' ' || c >= 0x7f ||
        std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) !=
            std::string_view::npos) {
      return false;
    }
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Parses a request head (without its blank line); an answer when it is malformed. `http11`: the
// request line says HTTP/1.1 (a connection may then carry more requests).
std::optional<Response> ParseHead(std::string_view head, Request* req, bool* http11) {
  const size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || !line.substr(sp2 + 1).starts_with("HTTP/1.")) {
    return Plain(400, "bad request line\n");
  }
  *http11 = line.substr(sp2 + 1) == "HTTP/1.1";
  req->method = line.substr(0, sp1);
  req->target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (!IsToken(req->method) || !req->target.starts_with('/'))
    return Plain(400, "bad request line\n");
  const size_t q = req->target.find('?');
  req->path = req->target.substr(0, q);
  if (q != std::string::npos) req->query = req->target.substr(q + 1);
  std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
  while (!rest.empty()) {
    const size_t end = rest.find("\r\n");
    std::string_view h = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    const size_t colon = h.find(':');
    if (colon == std::string_view::npos || !IsToken(h.substr(0, colon))) {
      return Plain(400, "bad header line\n");
    }
    std::string name(h.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), Lower);
    req->headers.emplace_back(std::move(name), std::string(Trim(h.substr(colon + 1))));
  }
  return std::nullopt;
}

// "Connection: close" among the request's connection options.
bool AsksClose(const Request& req) {
  for (const auto& [k, v] : req.headers) {
    if (k != "connection") continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      if (SameName(Trim(rest.substr(0, comma)), "close")) return true;
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return false;
}

// The declared body length, or an answer refusing what cannot be read within the limits.
std::optional<Response> BodyLength(const Request& req, size_t max, size_t* length) {
  if (req.HasHeader("transfer-encoding")) return Plain(411, "a body needs a Content-Length\n");
  *length = 0;
  bool seen = false;
  for (const auto& [k, v] : req.headers) {
    if (k != "content-length") continue;
    if (v.empty() || v.size() > 18 || !std::all_of(v.begin(), v.end(), ::isdigit)) {
      return Plain(400, "bad Content-Length\n");
    }
    const size_t n = std::stoull(v);
    if (seen && n != *length) return Plain(400, "bad Content-Length\n");
    seen = true;
    *length = n;
  }
  if (*length > max) return Plain(413, "request body too large\n");
  return std::nullopt;
}

}  // namespace

struct Server::Conn {
  enum class Phase { kHead, kBody, kServing, kStreaming, kSending };
  // Of the request being served: a late answer to an earlier one on this connection finds none.
  uint64_t id = 0;
  int fd = -1;
  Phase phase = Phase::kHead;
  Clock::time_point deadline;  // of the head, the body or the answer
  std::string in;
  Request req;
  size_t body_length = 0;
  std::string out;
  size_t sent = 0;
  std::string_view tail;  // a static body, sent after `out`
  ExchangePtr exchange;   // while an answer is owed or a stream runs
  Clock::time_point keepalive_at;
  bool reusable = false;  // the request allows another after it
  bool keep = false;      // the answer being sent leaves the connection open
  size_t served = 0;      // requests answered on this connection
  bool idle = false;      // kept, and no byte of the next request yet
  Clock::time_point idle_since;

  bool Pending() const { return phase == Phase::kHead || phase == Phase::kBody; }
  bool Unsent() const { return sent < out.size() || !tail.empty(); }
};

Server::Server(Handlers handlers, Options options)
    : handlers_(std::move(handlers)),
      options_(options),
      shared_(std::make_shared<Exchange::Shared>()) {}

Server::~Server() { Stop(); }

base::Result<int> Server::Start() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0) return base::Fail(base::ErrnoError("loophttp: socket", errno));
  const int on = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(options_.port));
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 128) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int err = errno;
    ::close(listen_fd_);
    listen_fd_ = -1;
    return base::Fail(
        base::ErrnoError("loophttp: listen on 127.0.0.1:" + std::to_string(options_.port), err));
  }
  shared_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (shared_->wake_fd < 0) {
    const int err = errno;
    ::close(listen_fd_);
    listen_fd_ = -1;
    return base::Fail(base::ErrnoError("loophttp: eventfd", err));
  }
  {
    // Held until the id is known: a handler that calls Stop reads it.
    base::MutexLock lock(shared_->mu);
    thread_ = std::thread([this] { Serve(); });
    shared_->thread = thread_.get_id();
  }
  return static_cast<int>(ntohs(addr.sin_port));
}

void Server::Stop() {
  bool from_handler;
  {
    base::MutexLock lock(shared_->mu);
    from_handler = std::this_thread::get_id() == shared_->thread;
    if (!shared_->stopped) {
      shared_->stopped = true;
      if (shared_->wake_fd >= 0) {
        const uint64_t one = 1;
        (void)!::write(shared_->wake_fd, &one, sizeof one);
      }
    }
  }
  // From a handler: the thread ends once the handler returns; a later Stop (the destructor's)
  // joins it.
  if (from_handler) return;
  std::call_once(joined_, [this] {
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
    // Exchanges may outlive us: they find the server finished and post nothing.
    if (shared_->wake_fd >= 0) ::close(shared_->wake_fd);
  });
}

// The serving thread's connections and the steps of its loop; only that thread touches them.
class Server::Loop {
 public:
  explicit Loop(Server& server) : server_(server), options_(server.options_) {}
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  ~Loop() {
    while (!conns_.empty()) CloseConn(conns_.size() - 1);
  }

  void Run();

 private:
  using Phase = Conn::Phase;
  using Task = Exchange::Shared::Task;

  void CloseConn(size_t i);
  size_t Find(uint64_t id) const;
  size_t Count(bool pending) const;
  void Answer(Conn& c, const Response& r, bool keep = false);
  // Steps of one turn of the loop.
  void ExpireDeadlines(Clock::time_point now);
  int PollTimeout(Clock::time_point now);
  std::vector<pollfd> PollSet() const;
  bool TakeTasks(std::deque<Task>* tasks);
  void FlushAtStop(std::deque<Task>* tasks);
  void OnEvents(size_t i, short ev);
  void Read(size_t i);
  void JudgeHead(Conn& c, size_t end);
  void Dispatch(Conn& c);
  void Send(size_t i);
  void KeepOpen(Conn& c);
  void TrimIdle();
  void Accept();
  void Apply(Task& t);

  Server& server_;
  const Options& options_;
  std::vector<std::unique_ptr<Conn>> conns_;  // in accept order
  uint64_t next_id_ = 1;
};

void Server::Serve() { Loop(*this).Run(); }

void Server::Loop::Run() {
  Exchange::Shared& shared = *server_.shared_;
  for (;;) {
    const auto now = Clock::now();
    ExpireDeadlines(now);
    const int timeout_ms = PollTimeout(now);
    std::vector<pollfd> fds = PollSet();
    if (::poll(fds.data(), fds.size(), timeout_ms) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    std::deque<Task> tasks;
    if (fds[0].revents != 0 && TakeTasks(&tasks)) {
      FlushAtStop(&tasks);
      break;
    }
    for (size_t i = conns_.size(); i-- > 0;) {
      if (fds[i + 2].revents != 0) OnEvents(i, fds[i + 2].revents);
    }
    if (fds[1].revents != 0) Accept();
    // Last, as they may close connections that the poll set above still names.
    TrimIdle();
    for (auto& t : tasks) Apply(t);
  }
  base::MutexLock lock(shared.mu);
  shared.finished = true;
}

void Server::Loop::CloseConn(size_t i) {
  std::unique_ptr<Conn> c = std::move(conns_[i]);
  conns_.erase(conns_.begin() + static_cast<std::ptrdiff_t>(i));
  ::close(c->fd);
  if (c->exchange) c->exchange->MarkClosed();
}

size_t Server::Loop::Find(uint64_t id) const {
  for (size_t i = 0; i < conns_.size(); ++i) {
    if (conns_[i]->id == id) return i;
  }
  return conns_.size();
}

// Connections still sending their request (`pending`), or past it.
size_t Server::Loop::Count(bool pending) const {
  return static_cast<size_t>(std::count_if(conns_.begin(), conns_.end(),
                                           [&](const auto& c) { return c->Pending() == pending; }));
}

// Only an answer made by the handler, after the whole body was read, may keep the connection.
void Server::Loop::Answer(Conn& c, const Response& r, bool keep) {
  c.keep = keep;
  c.out = Head(r, true, keep) + r.body;
  c.sent = 0;
  c.tail = r.static_body;
  c.phase = Phase::kSending;
  c.deadline = Clock::now() + options_.send_deadline;
  c.exchange.reset();  // answered: a later close is no news
}

void Server::Loop::ExpireDeadlines(Clock::time_point now) {
  for (size_t i = conns_.size(); i-- > 0;) {
    Conn& c = *conns_[i];
    if (c.phase == Phase::kSending && c.deadline <= now) {
      // Reset, so the kernel does not keep the rest of the answer for a peer that takes none.
      const linger reset{1, 0};
      (void)::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      CloseConn(i);
    } else if (c.Pending() && c.deadline <= now) {
      CloseConn(i);
    }
  }
}

// Until the next deadline or keep-alive comment (queued here when one is due); -1 for none.
int Server::Loop::PollTimeout(Clock::time_point now) {
  Clock::time_point wake = Clock::time_point::max();
  for (auto& c : conns_) {
    if (c->phase == Phase::kStreaming && !c->Unsent()) {
      if (c->keepalive_at <= now) {
        c->out = ": keep-alive\n\n";
        c->sent = 0;
        c->keepalive_at = now + options_.stream_keepalive;
      } else {
        wake = std::min(wake, c->keepalive_at);
      }
    }
    if (c->Pending() || c->phase == Phase::kSending) wake = std::min(wake, c->deadline);
  }
  if (wake == Clock::time_point::max()) return -1;
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count() + 1);
}

// The wake-up event, the listener, then one entry per connection in order.
std::vector<pollfd> Server::Loop::PollSet() const {
  std::vector<pollfd> fds{{server_.shared_->wake_fd, POLLIN, 0}, {server_.listen_fd_, POLLIN, 0}};
  for (const auto& c : conns_) {
    short ev = 0;
    // While an answer is made or a stream runs, only a hang-up is news: a next request waits
    // in the socket until the answer went out.
    if (c->Pending()) ev |= POLLIN | POLLRDHUP;
    if (c->phase == Phase::kServing || c->phase == Phase::kStreaming) ev |= POLLRDHUP;
    if (c->Unsent()) ev |= POLLOUT;
    fds.push_back({c->fd, ev, 0});
  }
  return fds;
}

// Takes what the exchanges posted; true when the server is stopping.
bool Server::Loop::TakeTasks(std::deque<Task>* tasks) {
  Exchange::Shared& shared = *server_.shared_;
  uint64_t n;
  (void)!::read(shared.wake_fd, &n, sizeof n);
  base::MutexLock lock(shared.mu);
  tasks->swap(shared.tasks);
  shared.finished = shared.stopped;
  return shared.stopped;
}

// Answers given before the stop go out if the socket takes them at once (a page's "quit" is
// answered, then the server stops).
void Server::Loop::FlushAtStop(std::deque<Task>* tasks) {
  for (auto& t : *tasks) Apply(t);
  for (auto& c : conns_) {
    if (c->sent < c->out.size()) {
      ssize_t n = ::send(c->fd, c->out.data() + c->sent, c->out.size() - c->sent,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) c->sent += static_cast<size_t>(n);
    }
    if (c->sent == c->out.size() && !c->tail.empty()) {
      (void)!::send(c->fd, c->tail.data(), c->tail.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  }
}

void Server::Loop::OnEvents(size_t i, short ev) {
  Conn& c = *conns_[i];
  if ((ev & (POLLERR | POLLNVAL)) != 0 || ((ev & POLLHUP) != 0 && c.phase == Phase::kSending)) {
    return CloseConn(i);
  }
  if ((c.phase == Phase::kServing || c.phase == Phase::kStreaming) &&
      (ev & (POLLRDHUP | POLLHUP)) != 0) {
    return CloseConn(i);
  }
  if ((ev & (POLLIN | POLLRDHUP | POLLHUP)) != 0 && c.Pending()) return Read(i);
  if ((ev & POLLOUT) != 0 && c.Unsent()) Send(i);
}

// Reads what the request's phase still allows: the head up to its cap, the body up to its length.
void Server::Loop::Read(size_t i) {
  Conn& c = *conns_[i];
  char buf[16384];
  size_t want = sizeof buf;
  if (c.phase == Phase::kHead) want = std::min(want, options_.max_head_bytes + 4 - c.in.size());
  if (c.phase == Phase::kBody) want = std::min(want, c.body_length - c.in.size());
  const ssize_t n = ::recv(c.fd, buf, want, 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) return CloseConn(i);
  if (c.idle) {
    c.idle = false;
    c.deadline = Clock::now() + options_.head_deadline;
  }
  if (c.phase == Phase::kHead) {
    const size_t from = c.in.size() < 3 ? 0 : c.in.size() - 3;
    c.in.append(buf, static_cast<size_t>(n));
    const size_t end = c.in.find("\r\n\r\n", from);
    if (end == std::string::npos) {
      if (c.in.size() > options_.max_head_bytes) Answer(c, Plain(431, "request head too large\n"));
    } else if (end > options_.max_head_bytes) {
      Answer(c, Plain(431, "request head too large\n"));
    } else {
      JudgeHead(c, end);
    }
  } else if (c.phase == Phase::kBody) {
    c.in.append(buf, static_cast<size_t>(n));
    if (c.in.size() == c.body_length) {
      c.req.body = std::move(c.in);
      Dispatch(c);
    }
  }
}

// A complete head, judged whole before a byte of its body is read: its form, the handler's
// check (the token and the origin), the body's declared length and the bodies held together.
void Server::Loop::JudgeHead(Conn& c, size_t end) {
  std::string rest = c.in.substr(end + 4);
  bool http11 = false;
  if (auto bad = ParseHead(std::string_view(c.in).substr(0, end), &c.req, &http11)) {
    return Answer(c, *bad);
  }
  // A HEAD answer carries a body here, so it never leaves the connection to another request.
  c.reusable = http11 && !AsksClose(c.req) && c.req.method != "HEAD";
  if (server_.handlers_.check) {
    if (auto refused = server_.handlers_.check(c.req)) return Answer(c, *refused);
  }
  if (auto bad = BodyLength(c.req, options_.max_body_bytes, &c.body_length)) {
    return Answer(c, *bad);
  }
  if (options_.max_total_body_bytes > 0) {
    size_t held = 0;
    for (const auto& other : conns_) {
      if (other.get() != &c && (other->phase == Phase::kBody || other->phase == Phase::kServing)) {
        held += other->body_length;
      }
    }
    if (held + c.body_length > options_.max_total_body_bytes) {
      return Answer(c, Plain(503, "server busy\n"));
    }
  }
  if (rest.size() > c.body_length) return Answer(c, Plain(400, "more data than Content-Length\n"));
  c.in = std::move(rest);
  if (c.in.size() == c.body_length) {
    c.req.body = std::move(c.in);
    return Dispatch(c);
  }
  c.phase = Phase::kBody;
  c.deadline = Clock::now() + options_.body_deadline;
}

// A whole request goes to the handler with an exchange of its own.
void Server::Loop::Dispatch(Conn& c) {
  if (Count(false) >= options_.max_active) return Answer(c, Plain(503, "server busy\n"));
  c.phase = Phase::kServing;
  c.in.clear();
  c.id = next_id_++;
  c.exchange = ExchangePtr(new Exchange(server_.shared_, c.id));
  server_.handlers_.serve(std::move(c.req), c.exchange);
}

void Server::Loop::Send(size_t i) {
  Conn& c = *conns_[i];
  ssize_t n;
  if (c.sent < c.out.size()) {
    n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
    if (n > 0) c.sent += static_cast<size_t>(n);
  } else {
    n = ::send(c.fd, c.tail.data(), c.tail.size(), MSG_NOSIGNAL);
    if (n > 0) c.tail.remove_prefix(static_cast<size_t>(n));
  }
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n < 0) return CloseConn(i);
  if (c.Unsent()) return;
  if (c.phase == Phase::kSending && c.keep) {
    KeepOpen(c);
  } else if (c.phase == Phase::kSending) {
    CloseConn(i);
  } else {
    c.out.clear();
    c.sent = 0;
  }
}

// A kept connection after its answer went out whole: it waits for the next request.
void Server::Loop::KeepOpen(Conn& c) {
  c.phase = Phase::kHead;
  c.in.clear();
  c.req = Request();
  c.body_length = 0;
  c.out.clear();
  c.sent = 0;
  c.tail = {};
  c.keep = false;
  c.reusable = false;
  ++c.served;
  c.idle = true;
  c.idle_since = Clock::now();
  c.deadline = c.idle_since + options_.keep_alive_idle;
}

// Closes the connections that waited longest beyond max_idle.
void Server::Loop::TrimIdle() {
  for (;;) {
    size_t idle = 0;
    size_t oldest = conns_.size();
    for (size_t i = 0; i < conns_.size(); ++i) {
      if (!conns_[i]->idle) continue;
      ++idle;
      if (oldest == conns_.size() || conns_[i]->idle_since < conns_[oldest]->idle_since) {
        oldest = i;
      }
    }
    if (idle <= options_.max_idle) return;
    CloseConn(oldest);
  }
}

void Server::Loop::Accept() {
  for (;;) {
    const int fd = ::accept4(server_.listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    // An event stream writes small records one after another: without this, a record waits
    // for the page's delayed acknowledgement of the one before (up to 40 ms).
    const int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (Count(true) >= options_.max_pending) {
      auto oldest =
          std::find_if(conns_.begin(), conns_.end(), [](const auto& c) { return c->Pending(); });
      CloseConn(static_cast<size_t>(oldest - conns_.begin()));
    }
    auto c = std::make_unique<Conn>();
    c->id = next_id_++;
    c->fd = fd;
    c->deadline = Clock::now() + options_.head_deadline;
    conns_.push_back(std::move(c));
  }
}

void Server::Loop::Apply(Task& t) {
  using Kind = Exchange::Shared::Kind;
  const size_t i = Find(t.conn);
  if (i == conns_.size()) return;
  Conn& c = *conns_[i];
  switch (t.kind) {
    case Kind::kReply:
      if (c.phase == Phase::kServing) {
        Answer(c, t.response,
               c.reusable && options_.keep_alive_idle.count() > 0 &&
                   c.served + 1 < options_.max_requests_per_connection);
      }
      break;
    case Kind::kStart:
      if (c.phase != Phase::kServing) break;
      c.out = Head(t.response, false, false);
      c.sent = 0;
      c.phase = Phase::kStreaming;
      c.keepalive_at = Clock::now() + options_.stream_keepalive;
      break;
    case Kind::kWrite:
      if (c.phase != Phase::kStreaming) break;
      c.out += t.data;
      if (c.out.size() - c.sent > options_.max_stream_backlog) CloseConn(i);
      break;
    case Kind::kEnd:
      if (c.phase != Phase::kStreaming) break;
      c.phase = Phase::kSending;
      c.deadline = Clock::now() + options_.send_deadline;
      c.exchange.reset();
      if (!c.Unsent()) CloseConn(i);
      break;
  }
}

}  // namespace fenwyr::loophttp
