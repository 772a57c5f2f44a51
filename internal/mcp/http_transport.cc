// A server over streamable HTTP: one POST per message, its answer a JSON body or a stream of
// server-sent events in the POST's response. No separate event stream is opened.

#include <chrono>
#include <utility>

#include "internal/base/strings.h"
#include "internal/connect/http_client.h"
#include "internal/mcp/wire.h"

namespace fenwyr::mcp::wire {

namespace {

// Bounds each whole exchange: connecting, sending and reading the answer to its end.
constexpr auto kExchangeTimeout = std::chrono::seconds(120);
constexpr size_t kMaxErrorBody = 4096;
constexpr int kMaxRedirects = 10;

// Made on first use, never destroyed: exchanges may run until the process ends. MCP's own, so a
// large answer being read never holds up the client's other HTTP calls. Redirects are judged by
// the transport: the user's header fields are secrets for the server they named.
connect::HTTPClient& HTTP() {
  static auto* const client = new connect::HTTPClient(connect::HTTPClientOptions{
      .protocol = connect::Protocol::kGeneral, .follow_redirects = false});
  return *client;
}

bool Is2xx(int status) { return status >= 200 && status <= 299; }

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Why the message may not follow a redirect from `from` to `to`; empty when it may: only to the
// same scheme, host and port.
std::string RedirectRefusal(const std::string& from, const std::string& to) {
  auto a = connect::ParseURL(from);
  auto b = connect::ParseURL(to);
  if (!a || !b) return "mcp: http redirect target cannot be parsed";
  if (a->scheme != b->scheme || !base::EqualFoldASCII(a->host, b->host) || a->port != b->port) {
    return "mcp: http redirect to another origin refused: " + b->scheme + "://" + b->host;
  }
  return "";
}

// What the transport and its exchanges in flight share.
struct Core {
  base::Mutex gate_mu ACQUIRED_BEFORE(mu);  // held while delivering, so Close waits for that
  MessageSink* sink GUARDED_BY(gate_mu) = nullptr;

  base::Mutex mu;
  bool closed GUARDED_BY(mu) = false;
  base::Error end_err GUARDED_BY(mu);
  std::string session_id GUARDED_BY(mu);
  int unanswered GUARDED_BY(mu) = 0;  // exchanges in a row that broke before any answer

  // Ends every exchange at Close.
  base::Context ctx;
  base::CancelFunc cancel;

  Core() {
    auto [c, f] = base::Context::WithCancel(base::Context::Background());
    ctx = std::move(c);
    cancel = std::move(f);
  }

  // The server went away: everything waiting fails now, and so does every later call.
  void End(const base::Error& why) EXCLUDES(gate_mu, mu) {
    {
      base::MutexLock lock(mu);
      if (closed) return;
      closed = true;
      end_err = why;
    }
    base::MutexLock lock(gate_mu);
    if (sink != nullptr) sink->OnTransportEnd(why);
    sink = nullptr;
  }
};

// One POST. Its callbacks run on the HTTP client's thread; the sender waits for its head.
class Exchange {
 public:
  Exchange(std::shared_ptr<Core> core, std::string id)
      : core_(std::move(core)), id_(std::move(id)) {}

  // HTTP client thread ----------------------------------------------------------------------

  void OnHead(int status, const base::Header& header) {
    {
      base::MutexLock lock(core_->mu);
      core_->unanswered = 0;
      // Kept whatever the status: the server decides what a session is.
      if (std::string sid = header.Get("Mcp-Session-Id"); !sid.empty()) {
        core_->session_id = std::move(sid);
      }
    }
    json_.clear();
    too_large_ = false;
    sse_.reset();
    if (status == 202 || status == 204 || IsRedirect(status)) {
      mode_ = Mode::kIgnore;
    } else if (!Is2xx(status)) {
      mode_ = Mode::kError;
    } else if (header.Get("Content-Type").starts_with("text/event-stream")) {
      mode_ = Mode::kEvents;
      sse_ = std::make_unique<EventStreamParser>(
          kMaxMessageBytes, [this](std::string_view event) { Deliver(event); });
    } else {
      mode_ = Mode::kJSON;
    }
    {
      base::MutexLock lock(mu_);
      head_ = true;
      status_ = status;
    }
    cv_.NotifyAll();
  }

  bool OnBody(std::string_view chunk) {
    switch (mode_) {
      case Mode::kIgnore:
        return true;
      case Mode::kError: {
        base::MutexLock lock(mu_);
        error_body_.append(chunk.substr(0, kMaxErrorBody - error_body_.size()));
        if (error_body_.size() < kMaxErrorBody) return true;
        refused_ = true;
        return false;
      }
      case Mode::kJSON:
        if (json_.size() + chunk.size() > kMaxMessageBytes) {
          too_large_ = true;
          json_.clear();
          json_.shrink_to_fit();
          return false;
        }
        json_.append(chunk);
        return true;
      case Mode::kEvents:
        sse_->Feed(chunk);
        return true;
    }
    return true;
  }

  void OnDone(const base::Result<connect::HTTPResponse>& r) {
    base::Error why;
    bool gone = false;
    bool refused;
    bool answered;
    {
      base::MutexLock lock(mu_);
      refused = refused_;
      answered = reply_seen_;
    }
    if (mode_ == Mode::kJSON && !too_large_ && r) {
      if (std::string_view body = base::TrimSpace(json_); !body.empty()) Deliver(body);
    }
    if (mode_ == Mode::kEvents) {
      sse_->Finish();
      if (sse_->oversized() > 0) too_large_ = true;
    }
    if (too_large_) {
      why = kReplyTooLarge;
    } else if (!r && !refused) {
      why = base::Error::Wrap("mcp: http post", r.error());
      const base::Error& e = r.error();
      // A connection that broke after its reply had come has done its work. One that broke
      // before fails its own message only: the server is gone when nothing takes the
      // connection, or when the next exchange breaks too.
      if (!answered && !e.Is(base::kCanceled) && !e.Is(base::kDeadlineExceeded) &&
          !e.Is(connect::kBodyRefused)) {
        base::MutexLock lock(core_->mu);
        gone = e.Is(connect::kUnreachable) || ++core_->unanswered >= 2;
      }
    }
    if (!id_.empty() && (mode_ == Mode::kJSON || mode_ == Mode::kEvents)) {
      base::MutexLock lock(core_->gate_mu);
      if (core_->sink != nullptr) core_->sink->OnExchangeEnd(id_, why);
    }
    if (gone) core_->End(why);
    base::Context::Registration link;
    base::CancelFunc cancel;
    {
      base::MutexLock lock(mu_);
      finished_ = true;
      failure_ = r ? base::Error() : (why.empty() ? r.error() : why);
      if (r) redirect_url_ = r->redirect_url;
      link = std::move(caller_link_);
      cancel = std::move(cancel_);
    }
    cv_.NotifyAll();
  }

  // Any thread -------------------------------------------------------------------------------

  // The sender's caller has given up: an answer nobody waits for is not read any longer.
  void CallerGone() {
    base::CancelFunc cancel;
    {
      base::MutexLock lock(mu_);
      if (!reply_seen_ && !finished_) cancel = std::move(cancel_);
    }
    cancel();
    cv_.NotifyAll();
  }

  base::Mutex mu_;
  base::CondVar cv_;
  bool head_ GUARDED_BY(mu_) = false;
  int status_ GUARDED_BY(mu_) = 0;
  bool finished_ GUARDED_BY(mu_) = false;
  base::Error failure_ GUARDED_BY(mu_);
  std::string error_body_ GUARDED_BY(mu_);
  bool refused_ GUARDED_BY(mu_) = false;  // the error body's cut, not a failure
  bool reply_seen_ GUARDED_BY(mu_) = false;
  std::string redirect_url_ GUARDED_BY(mu_);  // the target of a redirect answer
  base::CancelFunc cancel_ GUARDED_BY(mu_);
  base::Context::Registration caller_link_ GUARDED_BY(mu_);

 private:
  enum class Mode { kIgnore, kError, kJSON, kEvents };

  void Deliver(std::string_view message) {
    bool answered = false;
    {
      base::MutexLock lock(core_->gate_mu);
      if (core_->sink == nullptr) return;
      core_->sink->OnMessage(message);
      answered = !id_.empty() && !core_->sink->Waiting(id_);
    }
    if (!answered) return;
    base::Context::Registration link;
    {
      base::MutexLock lock(mu_);
      reply_seen_ = true;
      link = std::move(caller_link_);
    }
  }

  const std::shared_ptr<Core> core_;
  const std::string id_;
  // HTTP client thread only.
  Mode mode_ = Mode::kIgnore;
  std::string json_;
  bool too_large_ = false;
  std::unique_ptr<EventStreamParser> sse_;
};

class HTTPTransport final : public Transport {
 public:
  HTTPTransport(std::string url, std::map<std::string, std::string> headers)
      : url_(std::move(url)), headers_(std::move(headers)), core_(std::make_shared<Core>()) {}

  ~HTTPTransport() override { (void)Close(); }

  base::Status Start(MessageSink* sink) override {
    base::MutexLock lock(core_->gate_mu);
    core_->sink = sink;
    return base::Ok();
  }

  base::Status Send(const base::Context& ctx, const OutgoingMessage& message) override {
    std::string session;
    {
      base::MutexLock lock(core_->mu);
      if (core_->closed) return base::Fail(kTransportClosed);
      // A new session starts with an initialize that carries none.
      if (message.method != "initialize") session = core_->session_id;
    }
    std::string url = url_;
    for (int hop = 0;; ++hop) {
      std::string redirect;
      if (auto st = Post(ctx, message, session, url, &redirect); !st || redirect.empty()) return st;
      if (hop >= kMaxRedirects) return base::Fail("mcp: http post: stopped after 10 redirects");
      if (std::string refusal = RedirectRefusal(url_, redirect); !refusal.empty()) {
        return base::Fail(refusal);
      }
      url = std::move(redirect);
    }
  }

  base::Status Close() override {
    {
      base::MutexLock lock(core_->gate_mu);
      core_->sink = nullptr;
    }
    {
      base::MutexLock lock(core_->mu);
      core_->closed = true;
    }
    core_->cancel();
    return base::Ok();
  }

  base::Error Err() const override {
    base::MutexLock lock(core_->mu);
    return core_->end_err;
  }

 private:
  // One POST of `message` to `url`. A redirect answer sets `*redirect` to its target.
  base::Status Post(const base::Context& ctx, const OutgoingMessage& message,
                    const std::string& session, const std::string& url, std::string* redirect) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    auto ex = std::make_shared<Exchange>(core_, std::string(message.id));
    auto [ectx, cancel] = base::Context::WithTimeout(core_->ctx, kExchangeTimeout);
    {
      base::MutexLock lock(ex->mu_);
      ex->cancel_ = std::move(cancel);
    }
    connect::HTTPRequest req;
    req.ctx = ectx;
    req.method = "POST";
    req.url = url;
    req.header = PostHeader(session, headers_);
    req.body = std::string(message.json);
    req.on_head = [ex](int status, const base::Header& h) { ex->OnHead(status, h); };
    req.on_body = [ex](std::string_view chunk) { return ex->OnBody(chunk); };
    if (auto st = HTTP().Start(
            req, [ex](const base::Result<connect::HTTPResponse>& r) { ex->OnDone(r); });
        !st) {
      return base::Fail(base::Error::Wrap("mcp: build http request", st.error()));
    }
    auto link = ctx.OnDone([weak = std::weak_ptr<Exchange>(ex)] {
      if (auto e = weak.lock()) e->CallerGone();
    });
    base::MutexLock lock(ex->mu_);
    while (!ex->finished_ && !(ex->head_ && Is2xx(ex->status_)) && !ctx.Done()) {
      ex->cv_.Wait(ex->mu_);
    }
    if (ex->head_ && Is2xx(ex->status_)) {
      // Until its reply has come, the request's caller may still give up on it.
      if (!message.id.empty() && !ex->reply_seen_ && !ex->finished_ && ex->status_ != 202 &&
          ex->status_ != 204) {
        ex->caller_link_ = std::move(link);
      }
      return base::Ok();
    }
    if (!ex->finished_) return base::Fail(ctx.Err());
    if (!ex->head_) {
      if (ctx.Done()) return base::Fail(ctx.Err());
      return base::Fail(ex->failure_);
    }
    if (IsRedirect(ex->status_) && ex->failure_.empty() && !ex->redirect_url_.empty()) {
      *redirect = ex->redirect_url_;
      return base::Ok();
    }
    if (ex->status_ == 404 && !session.empty()) return base::Fail(kSessionExpired);
    return base::Fail("mcp: http status " + std::to_string(ex->status_) + ": " +
                      std::string(base::TrimSpace(ex->error_body_)));
  }

  const std::string url_;
  const std::map<std::string, std::string> headers_;
  const std::shared_ptr<Core> core_;
};

}  // namespace

std::unique_ptr<Transport> NewHTTPTransport(std::string url,
                                            std::map<std::string, std::string> headers) {
  return std::make_unique<HTTPTransport>(std::move(url), std::move(headers));
}

}  // namespace fenwyr::mcp::wire
