#include "internal/connect/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/base/strings.h"
#include "internal/base/timeutil.h"
#include "internal/connect/curl_handles.h"

namespace fenwyr::connect {

const base::Error kBodyRefused = base::Error::Sentinel("connect: response body refused");
const base::Error kUnreachable = base::Error::Sentinel("connect: server unreachable");

namespace {

constexpr long kKeepIdleSec = 30;
constexpr long kKeepIntervalSec = 10;
constexpr int kUserTimeoutMs = 40000;
// Response bytes of an exchange that may wait for its reader; beyond them the transfer pauses and
// flow control holds the server back.
constexpr size_t kMaxUnreadExchangeBytes = size_t{1} << 20;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl before 8.0 breaks a reused prior-knowledge HTTP/2 connection ("error in the HTTP2
// framing layer", curl issue 10634), so there every cleartext call gets a connection of its own.
bool CanReusePriorKnowledge() {
  static const bool ok = curl_version_info(CURLVERSION_NOW)->version_num >= 0x080000;
  return ok;
}

bool ValidHeaderText(std::string_view s) {
  for (char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Shared state of one request. Fields marked "loop" belong to the engine thread; the rest are
// guarded by mu.

struct HTTPClient::Transfer {
  std::shared_ptr<Engine> engine;
  HTTPRequest request;  // header already prepared; immutable once started
  bool streaming = false;
  bool fresh_connect = false;  // a retry: open a new connection rather than reuse one
  bool resend_ok = false;  // the request may go out again after an unanswered attempt; immutable
  const HTTPClientOptions* options = nullptr;  // the client's; the client outlives its engine

  // loop
  CurlEasy easy;
  CurlSlist slist;
  char errbuf[CURL_ERROR_SIZE] = {};

  mutable base::Mutex mu;
  base::CondVar cv;
  bool started GUARDED_BY(mu) = false;
  // Request body; bytes from out_off on are not yet taken (streaming).
  std::string out GUARDED_BY(mu);
  size_t out_off GUARDED_BY(mu) = 0;
  curl_off_t taken GUARDED_BY(mu) = 0;  // bytes the transport has taken from out in all
  bool read_paused GUARDED_BY(mu) = false;
  int status GUARDED_BY(mu) = 0;
  bool head_done GUARDED_BY(mu) = false;
  base::Header header GUARDED_BY(mu);
  base::Header trailer GUARDED_BY(mu);
  std::string in GUARDED_BY(mu);             // response body not yet read
  int64_t in_arrived_ms GUARDED_BY(mu) = 0;  // Unix ms at which the latest bytes of `in` came
  bool write_paused GUARDED_BY(mu) = false;  // receiving paused until the reader takes `in`
  bool answered GUARDED_BY(mu) = false;      // a byte of the response (head or body) has arrived
  int heads GUARDED_BY(mu) = 0;              // status lines received
  int heads_at_send GUARDED_BY(mu) = -1;     // `heads` when the request last went out
  // HTTP/2: the stream the request last went out on, and whether the server said that stream was
  // not processed (RST_STREAM with REFUSED_STREAM, or a GOAWAY whose last stream is below it).
  int64_t h2_stream GUARDED_BY(mu) = -1;
  bool refused GUARDED_BY(mu) = false;
  bool done GUARDED_BY(mu) = false;
  CURLcode code GUARDED_BY(mu) = CURLE_OK;
  base::Error err GUARDED_BY(mu);
  base::Error abort_reason GUARDED_BY(mu);     // why a callback aborted the transfer
  bool body_truncated GUARDED_BY(mu) = false;  // stopped at the request's max_body_bytes
  std::string redirect_url GUARDED_BY(mu);     // a redirect target not followed

  base::Context::Registration ctx_reg;
  base::Mutex write_mu;  // serialises writers

  // Start's: run once by whoever marks the transfer done, after the lock is released.
  std::function<void(Transfer&)> on_finish GUARDED_BY(mu);
  // An exchange's: run, without the lock, whenever Read would no longer wait.
  std::shared_ptr<const std::function<void()>> on_arrival GUARDED_BY(mu);
};

namespace {
void Notify(const std::shared_ptr<const std::function<void()>>& hook) {
  if (hook) (*hook)();
}
}  // namespace

struct HTTPClient::Engine : std::enable_shared_from_this<Engine> {
  CurlMulti multi;
  std::thread thread;
  base::Mutex mu;
  std::vector<std::function<void()>> queue GUARDED_BY(mu);
  bool stopping GUARDED_BY(mu) = false;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;  // loop

  Engine() {
    GlobalInit();
    multi.reset(curl_multi_init());
    curl_multi_setopt(multi.get(), CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, 100L);
  }

  void StartThread() {
    thread = std::thread([this] { Run(); });
  }

  // Runs `fn` on the engine thread; false once the engine has stopped.
  bool Post(std::function<void()> fn) {
    {
      base::MutexLock lock(mu);
      if (stopping) return false;
      queue.push_back(std::move(fn));
    }
    curl_multi_wakeup(multi.get());
    return true;
  }

  void Stop() {
    {
      base::MutexLock lock(mu);
      if (stopping) return;
      stopping = true;
    }
    curl_multi_wakeup(multi.get());
    if (thread.joinable()) thread.join();
    multi.reset();
  }

  void Run() {
    for (;;) {
      std::vector<std::function<void()>> batch;
      bool stop;
      {
        base::MutexLock lock(mu);
        batch.swap(queue);
        stop = stopping;
      }
      for (auto& fn : batch) fn();
      if (stop) break;
      int running = 0;
      curl_multi_perform(multi.get(), &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = active.find(msg->easy_handle);
        if (it == active.end()) continue;
        auto t = it->second;
        Finish(t, msg->data.result, base::Error());
      }
      KickStalledUploads();
      curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    }
    std::vector<std::shared_ptr<Transfer>> rest;
    rest.reserve(active.size());
    for (auto& [easy, t] : active) rest.push_back(t);
    for (auto& t : rest)
      Finish(t, CURLE_ABORTED_BY_CALLBACK, base::Error::New("connect: http client closed"));
  }

  // Ends a transfer: releases its handles and records the outcome (`why`, when given, wins).
  void Finish(const std::shared_ptr<Transfer>& t, CURLcode code, const base::Error& why) {
    if (t->easy && code == CURLE_OK) {
      char* target = nullptr;
      if (curl_easy_getinfo(t->easy.get(), CURLINFO_REDIRECT_URL, &target) == CURLE_OK &&
          target != nullptr) {
        base::MutexLock lock(t->mu);
        t->redirect_url = target;
      }
    }
    if (t->easy) {
      curl_multi_remove_handle(multi.get(), t->easy.get());
      active.erase(t->easy.get());
      t->easy.reset();
    }
    t->slist.reset();
    std::function<void(Transfer&)> finish;
    std::shared_ptr<const std::function<void()>> arrival;
    {
      base::MutexLock lock(t->mu);
      arrival = t->on_arrival;
      if (!t->done) {
        finish = std::move(t->on_finish);
        t->done = true;
        t->code = code;
        if (!why.empty()) {
          t->err = why;
        } else if (!t->abort_reason.empty()) {
          t->err = t->abort_reason;
        } else if (code != CURLE_OK) {
          std::string text = curl_easy_strerror(code);
          if (t->errbuf[0] != '\0') text += ": " + std::string(t->errbuf);
          text = base::ToLowerASCII(text.substr(0, 1)) + text.substr(1);
          const bool unreachable = code == CURLE_COULDNT_CONNECT ||
                                   code == CURLE_COULDNT_RESOLVE_HOST ||
                                   code == CURLE_COULDNT_RESOLVE_PROXY;
          t->err = unreachable ? base::Error::WithCause(std::move(text), kUnreachable)
                               : base::Error::New(std::move(text));
        }
      }
    }
    t->cv.NotifyAll();
    Notify(arrival);
    if (finish) finish(*t);
  }

  void Cancel(const std::shared_ptr<Transfer>& t, const base::Error& why) {
    Finish(t, CURLE_ABORTED_BY_CALLBACK, why);
  }

  // libcurl 7.88 stops sending what it has already buffered of a request body once the read
  // callback has paused (a full HTTP/2 window then stays unused). While it still holds such bytes
  // the transfer is unpaused; the read callback pauses it again when there is nothing to send.
  void KickStalledUploads() {
    for (auto& [easy, t] : active) {
      if (!t->streaming) continue;
      curl_off_t sent = 0;
      curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &sent);
      bool stalled;
      int bits = CURLPAUSE_CONT;
      {
        base::MutexLock lock(t->mu);
        stalled = t->read_paused && sent < t->taken;
        if (stalled) t->read_paused = false;
        if (t->write_paused) bits = CURLPAUSE_RECV;
      }
      if (stalled) curl_easy_pause(easy, bits);
    }
  }

  // curl_easy_pause sets both directions at once: each side keeps the other's pause.
  void Unpause(const std::shared_ptr<Transfer>& t) {
    if (t->easy == nullptr) return;
    int bits = CURLPAUSE_CONT;
    {
      base::MutexLock lock(t->mu);
      if (!t->read_paused) return;
      t->read_paused = false;
      if (t->write_paused) bits = CURLPAUSE_RECV;
    }
    curl_easy_pause(t->easy.get(), bits);
  }

  void ResumeReceiving(const std::shared_ptr<Transfer>& t) {
    if (t->easy == nullptr) return;
    int bits = CURLPAUSE_CONT;
    {
      base::MutexLock lock(t->mu);
      if (t->write_paused) return;  // paused again meanwhile
      if (t->read_paused) bits = CURLPAUSE_SEND;
    }
    // May call OnWrite at once with what libcurl held back.
    curl_easy_pause(t->easy.get(), bits);
  }

  void Start(const std::shared_ptr<Transfer>& t);
};

namespace {

using Transfer = HTTPClient::Transfer;

size_t OnRead(char* buf, size_t size, size_t nitems, void* p) {
  auto* t = static_cast<Transfer*>(p);
  base::MutexLock lock(t->mu);
  if (t->out_off == t->out.size()) {
    t->read_paused = true;
    return CURL_READFUNC_PAUSE;
  }
  size_t n = std::min(size * nitems, t->out.size() - t->out_off);
  std::copy_n(t->out.data() + t->out_off, n, buf);
  t->out_off += n;
  t->taken += static_cast<curl_off_t>(n);
  if (t->out_off == t->out.size()) {
    t->out.clear();
    t->out_off = 0;
    t->cv.NotifyAll();
  }
  return n;
}

size_t OnWrite(char* data, size_t size, size_t nmemb, void* p) {
  auto* t = static_cast<Transfer*>(p);
  size_t n = size * nmemb;
  if (t->request.on_body) {
    {
      base::MutexLock lock(t->mu);
      t->answered = true;
    }
    if (t->request.on_body(std::string_view(data, n))) return n;
    base::MutexLock lock(t->mu);
    t->abort_reason = kBodyRefused;
    return 0;
  }
  std::shared_ptr<const std::function<void()>> arrival;
  {
    base::MutexLock lock(t->mu);
    t->answered = true;
    if (t->streaming && !t->in.empty() && t->in.size() + n > kMaxUnreadExchangeBytes) {
      t->write_paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    const size_t max = t->request.max_body_bytes;
    if (!t->streaming && max > 0 && t->in.size() + n > max) {
      // Returning less than was given ends the transfer; Do reports what was kept.
      t->in.append(data, max - t->in.size());
      t->body_truncated = true;
      return 0;
    }
    t->in.append(data, n);
    t->in_arrived_ms = base::NowUnixMs();
    arrival = t->on_arrival;
  }
  t->cv.NotifyAll();
  Notify(arrival);
  return n;
}

size_t OnHeader(char* data, size_t size, size_t nitems, void* p) {
  auto* t = static_cast<Transfer*>(p);
  size_t n = size * nitems;
  std::string_view line(data, n);
  bool notify = false;
  int head_status = 0;
  base::Header head;
  std::shared_ptr<const std::function<void()>> arrival;
  {
    base::MutexLock lock(t->mu);
    arrival = t->on_arrival;
    t->answered = true;
    if (line.starts_with("HTTP/")) {
      ++t->heads;
      // A new status line (after a 1xx answer, or a redirect) starts a fresh head.
      auto parts = base::Split(base::TrimSpace(line), ' ');
      t->status = parts.size() >= 2 ? std::atoi(parts[1].c_str()) : 0;
      t->header = base::Header();
      t->head_done = false;
    } else if (base::TrimSpace(line).empty()) {
      if (t->status >= 200 && !t->head_done) {
        t->head_done = true;
        notify = true;
        if (t->request.on_head) {
          head_status = t->status;
          head = t->header;
        }
      }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      auto name = base::TrimSpace(line.substr(0, colon));
      auto value = base::TrimSpace(line.substr(colon + 1));
      (t->head_done ? t->trailer : t->header).Add(name, value);
    }
  }
  if (notify) {
    t->cv.NotifyAll();
    Notify(arrival);
    if (t->request.on_head) t->request.on_head(head_status, head);
  }
  return n;
}

int OnSockopt(void*, curl_socket_t fd, curlsocktype purpose) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &one, sizeof one);
  int user_timeout = kUserTimeoutMs;
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
  return CURL_SOCKOPT_OK;
}

bool NegotiatedH2(Transfer* t) {
  struct curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(t->easy.get(), CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK ||
      info == nullptr || info->backend != CURLSSLBACKEND_OPENSSL || info->internals == nullptr) {
    return false;
  }
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(static_cast<SSL*>(info->internals), &proto, &len);
  return len == 2 && std::memcmp(proto, "h2", 2) == 0;
}

// The number after `key` in `text`, or -1.
int64_t NumberAfter(std::string_view text, std::string_view key) {
  const size_t at = text.find(key);
  if (at == std::string_view::npos) return -1;
  int64_t n = -1;
  for (size_t i = at + key.size(); i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    n = (n < 0 ? 0 : n) * 10 + (text[i] - '0');
    if (n > (int64_t{1} << 32)) return -1;
  }
  return n;
}

// libcurl tells what HTTP/2 said of a request's stream only in its informational texts: the
// stream a request went out on, a stream the server refused, a GOAWAY's last stream. Those say
// that the server did not process the request (RFC 9113, section 8.7), so it may go out again
// whatever it does. Headers and data passed here are not looked at.
int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* p) {
  if (type != CURLINFO_TEXT) return 0;
  auto* t = static_cast<Transfer*>(p);
  const std::string_view text(data, size);
  base::MutexLock lock(t->mu);
  if (const int64_t id = NumberAfter(text, "Using Stream ID: "); id >= 0) {
    t->h2_stream = id;
    t->refused = false;
  } else if (text.starts_with("REFUSED_STREAM")) {
    t->refused = true;
  } else if (text.find("GOAWAY") != std::string_view::npos) {
    const int64_t last = NumberAfter(text, "last_stream=");
    if (last >= 0 && t->h2_stream > last) t->refused = true;
  }
  return 0;
}

// Runs each time the request is about to go out. libcurl sends a request again on a new
// connection when the kept one it chose died before any answer, and the server may have read it
// by then: a request that may not go out twice is stopped here instead, unless the server said
// it did not process it. A redirect follows an answer, so it passes. Over TLS, refuses a
// connection on which ALPN did not select HTTP/2.
int OnPrereq(void* p, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(p);
  if (t->options->protocol == Protocol::kH2TLS && !NegotiatedH2(t)) {
    base::MutexLock lock(t->mu);
    t->abort_reason = base::Error::New("server did not negotiate HTTP/2 (ALPN h2)");
    return CURL_PREREQFUNC_ABORT;
  }
  if (t->resend_ok) return CURL_PREREQFUNC_OK;
  base::MutexLock lock(t->mu);
  if (t->heads_at_send == t->heads && !t->refused) {
    t->abort_reason = base::Error::New(
        "connection lost before any answer; the request is not sent again, since it may have "
        "been carried out");
    return CURL_PREREQFUNC_ABORT;
  }
  t->heads_at_send = t->heads;
  t->refused = false;
  return CURL_PREREQFUNC_OK;
}

bool Idempotent(const HTTPRequest& r) {
  if (r.idempotent) return *r.idempotent;
  return r.method == "GET" || r.method == "HEAD" || r.method == "OPTIONS" || r.method == "PUT" ||
         r.method == "DELETE";
}

}  // namespace

void HTTPClient::Engine::Start(const std::shared_ptr<Transfer>& t) {
  {
    base::MutexLock lock(t->mu);
    if (t->done) return;  // cancelled before it began
  }
  const HTTPClientOptions& o = *t->options;
  const HTTPRequest& r = t->request;
  t->easy.reset(curl_easy_init());
  CURL* e = t->easy.get();
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, kKeepIdleSec);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, kKeepIntervalSec);
  switch (o.protocol) {
    case Protocol::kH2PriorKnowledge:
      curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http");
      curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
      curl_easy_setopt(e, CURLOPT_PROXY, "");
      curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, OnSockopt);
      if (!CanReusePriorKnowledge()) {
        curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
      }
      break;
    case Protocol::kH2TLS:
      curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
      curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
      curl_easy_setopt(e, CURLOPT_PROXY, "");
      curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, OnSockopt);
      break;
    case Protocol::kGeneral:
      // Proxies come from the environment (libcurl reads http_proxy, https_proxy, no_proxy).
      curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
      curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
      if (o.follow_redirects) {
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
      }
      curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
      curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
      curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 90L);
      break;
  }
  if (t->fresh_connect) curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  if (o.protocol == Protocol::kH2TLS || !t->resend_ok) {
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, OnPrereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());
  }
  // A whole request that may not go out twice may all the same after a refusal of its stream;
  // libcurl's texts say so. A stream's body cannot be sent again, so streams go without.
  if (!t->resend_ok && !t->streaming && o.protocol != Protocol::kGeneral) {
    curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, OnDebug);
    curl_easy_setopt(e, CURLOPT_DEBUGDATA, t.get());
    curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);
  }
  if (!o.ca_file.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, o.ca_file.c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }

  if (t->streaming) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(e, CURLOPT_READDATA, t.get());
  } else if (r.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
  }
  if (r.method != "GET" && r.method != "POST") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }

  for (const auto& [name, value] : r.header.fields()) {
    // curl sends "Name;" as a header with an empty value.
    std::string line = name;
    line += value.empty() ? ";" : ": ";
    line += value;
    SlistAppend(t->slist, line.c_str());
  }
  if (!r.header.Has("Expect")) SlistAppend(t->slist, "Expect:");
  if (!r.header.Has("Accept")) SlistAppend(t->slist, "Accept:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->slist.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());

  if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) {
    Finish(t, CURLE_FAILED_INIT, base::Error::New("cannot add transfer"));
    return;
  }
  active[e] = t;
}

// ---------------------------------------------------------------------------------------------

HTTPClient::HTTPClient(HTTPClientOptions options) : options_(std::move(options)) {}

HTTPClient::~HTTPClient() {
  if (engine_) engine_->Stop();
  if (stream_engine_) stream_engine_->Stop();
}

const std::shared_ptr<HTTPClient::Engine>& HTTPClient::EngineFor(bool streaming) {
  std::shared_ptr<Engine>& engine = streaming ? stream_engine_ : engine_;
  std::call_once(streaming ? stream_engine_once_ : engine_once_, [&engine] {
    engine = std::make_shared<Engine>();
    engine->StartThread();
  });
  return engine;
}

base::Result<std::shared_ptr<HTTPClient::Transfer>> HTTPClient::NewTransfer(
    const HTTPRequest& request, bool streaming, std::function<void(Transfer&)> on_finish) {
  auto url = ParseURL(request.url);
  if (!url) return base::Fail(url.error());
  if (options_.loopback_only && !IsLoopbackHost(url->host)) {
    return base::Fail("plain http is allowed only to loopback hosts, not " + url->host);
  }
  auto t = std::make_shared<Transfer>();
  t->engine = EngineFor(streaming);
  t->options = &options_;
  t->request = request;
  t->streaming = streaming;
  {
    base::MutexLock lock(t->mu);
    t->on_finish = std::move(on_finish);
  }
  if (t->request.method.empty()) t->request.method = "GET";
  t->resend_ok = Idempotent(t->request);
  if (options_.prepare) options_.prepare(t->request.header);
  for (const auto& [name, value] : t->request.header.fields()) {
    if (name.empty() || !ValidHeaderText(name) || !ValidHeaderText(value) ||
        name.find(':') != std::string::npos) {
      return base::Fail("invalid header field " + name);
    }
  }
  std::weak_ptr<Transfer> weak = t;
  t->ctx_reg = request.ctx.OnDone([weak] {
    auto t = weak.lock();
    if (!t) return;
    base::Error why = t->request.ctx.Err();
    if (!t->engine->Post([t, why] { t->engine->Cancel(t, why); })) return;
  });
  return t;
}

base::Result<HTTPResponse> HTTPClient::Do(const HTTPRequest& request) {
  struct Outcome {
    base::Mutex mu;
    base::CondVar cv;
    std::optional<base::Result<HTTPResponse>> result GUARDED_BY(mu);
  };
  auto out = std::make_shared<Outcome>();
  auto st = Start(request, [out](base::Result<HTTPResponse> r) {
    {
      base::MutexLock lock(out->mu);
      out->result = std::move(r);
    }
    out->cv.NotifyAll();
  });
  if (!st) return base::Fail(st.error());
  base::MutexLock lock(out->mu);
  while (!out->result) out->cv.Wait(out->mu);
  return std::move(*out->result);
}

base::Status HTTPClient::Start(const HTTPRequest& request, const DoneFunc& done) {
  return StartAttempt(request, done, 0);
}

base::Status HTTPClient::StartAttempt(const HTTPRequest& request, const DoneFunc& done,
                                      int attempt) {
  // The client outlives its engines, whose last act is to finish every transfer they hold.
  auto finish = [this, attempt, done](Transfer& f) {
    base::MutexLock lock(f.mu);
    if (!f.err.empty() && !(f.body_truncated && f.code == CURLE_WRITE_ERROR)) {
      // A server that refuses more streams on a connection (nghttp2 answers the RST_STREAM that
      // libcurl 7.88 sends after every complete response with GOAWAY once 1,000 of them came in
      // a burst) fails the calls still waiting on it with a framing-layer error. Such a call got
      // no answer, so it is sent once more, on a new connection, unless the server may have read
      // it and it may not go out twice: one whose stream the GOAWAY left out was not read.
      if (attempt == 0 && f.code == CURLE_HTTP2 && !f.answered && (f.resend_ok || f.refused) &&
          !f.request.ctx.Done()) {
        HTTPRequest again = f.request;
        lock.Unlock();
        if (auto st = StartAttempt(again, done, 1); !st) done(base::Fail(st.error()));
        return;
      }
      base::Error err = f.err;
      lock.Unlock();
      done(base::Fail(err));
      return;
    }
    HTTPResponse resp;
    resp.status = f.status;
    resp.header = std::move(f.header);
    resp.trailer = std::move(f.trailer);
    resp.body = std::move(f.in);
    resp.body_truncated = f.body_truncated;
    resp.redirect_url = std::move(f.redirect_url);
    lock.Unlock();
    done(std::move(resp));
  };
  auto t = NewTransfer(request, false, std::move(finish));
  if (!t) return base::Fail(t.error());
  auto tr = *t;
  tr->fresh_connect = attempt > 0;
  {
    base::MutexLock lock(tr->mu);
    tr->started = true;
  }
  if (!tr->engine->Post([tr] { tr->engine->Start(tr); })) {
    // Stopped: the engine has finished (or will finish) what it held, this one included if
    // its context's end reached it first.
    base::MutexLock lock(tr->mu);
    if (!tr->done) {
      tr->done = true;
      tr->err = base::Error::New("connect: http client closed");
      auto f = std::move(tr->on_finish);
      lock.Unlock();
      if (f) f(*tr);
    }
  }
  return base::Ok();
}

base::Result<std::unique_ptr<Exchange>> HTTPClient::Open(const HTTPRequest& request) {
  auto t = NewTransfer(request, true);
  if (!t) return base::Fail(t.error());
  return std::unique_ptr<Exchange>(new Exchange(*t));
}

// ---------------------------------------------------------------------------------------------

Exchange::~Exchange() { Cancel(base::Error::New("exchange closed")); }

void Exchange::Start() {
  {
    base::MutexLock lock(t_->mu);
    if (t_->started || t_->done) return;
    t_->started = true;
  }
  auto t = t_;
  if (!t->engine->Post([t] { t->engine->Start(t); })) {
    Cancel(base::Error::New("connect: http client closed"));
  }
}

base::Status Exchange::Write(std::string_view data) {
  base::MutexLock writer(t_->write_mu);
  bool started;
  {
    base::MutexLock lock(t_->mu);
    if (t_->done) {
      return base::Fail(t_->err.empty() ? base::Error::New("response already complete") : t_->err);
    }
    t_->out.append(data);
    started = t_->started;
  }
  // The data is in place before the transfer starts: its first read must never pause.
  auto t = t_;
  if (!started) {
    Start();
  } else {
    t->engine->Post([t] { t->engine->Unpause(t); });
  }
  base::MutexLock lock(t_->mu);
  while (!(t_->out.empty() || t_->done)) t_->cv.Wait(t_->mu);
  if (!t_->out.empty()) {
    t_->out.clear();
    t_->out_off = 0;
    return base::Fail(t_->err.empty() ? base::Error::New("response already complete") : t_->err);
  }
  return base::Ok();
}

base::Status Exchange::WaitHead() {
  base::MutexLock lock(t_->mu);
  while (!(t_->head_done || t_->done)) t_->cv.Wait(t_->mu);
  if (t_->head_done) return base::Ok();
  return base::Fail(t_->err.empty() ? base::Error::New("response without head") : t_->err);
}

bool Exchange::Read(std::string& out, int64_t* arrived_unix_ms) {
  return Take(true, out, arrived_unix_ms) == ReadState::kBytes;
}

Exchange::ReadState Exchange::TryRead(std::string& out, int64_t* arrived_unix_ms) {
  return Take(false, out, arrived_unix_ms);
}

Exchange::ReadState Exchange::Take(bool wait, std::string& out, int64_t* arrived_unix_ms) {
  bool resume = false;
  {
    base::MutexLock lock(t_->mu);
    while (wait && t_->in.empty() && !t_->done) t_->cv.Wait(t_->mu);
    if (t_->in.empty()) return t_->done ? ReadState::kEnded : ReadState::kEmpty;
    out.append(t_->in);
    t_->in.clear();
    if (arrived_unix_ms != nullptr) *arrived_unix_ms = t_->in_arrived_ms;
    resume = t_->write_paused && !t_->done;
    t_->write_paused = false;
  }
  if (resume) {
    auto t = t_;
    t->engine->Post([t] { t->engine->ResumeReceiving(t); });
  }
  return ReadState::kBytes;
}

bool Exchange::HeadReady() const {
  base::MutexLock lock(t_->mu);
  return t_->head_done || t_->done;
}

void Exchange::SetArrivalHook(std::function<void()> hook) {
  std::shared_ptr<const std::function<void()>> h;
  if (hook) h = std::make_shared<const std::function<void()>>(std::move(hook));
  base::MutexLock lock(t_->mu);
  t_->on_arrival = std::move(h);
}

base::Error Exchange::Result() const {
  base::MutexLock lock(t_->mu);
  return t_->err;
}

void Exchange::Cancel(const base::Error& why) {
  bool started = false;
  std::shared_ptr<const std::function<void()>> arrival;
  {
    base::MutexLock lock(t_->mu);
    if (t_->done) return;
    started = t_->started;
    if (!started) {
      // Never handed to the engine: end it here.
      t_->done = true;
      t_->err = why;
      t_->cv.NotifyAll();
      arrival = t_->on_arrival;
    }
  }
  if (!started) {
    Notify(arrival);
    return;
  }
  auto t = t_;
  if (!t->engine->Post([t, why] { t->engine->Cancel(t, why); })) {
    // The engine has stopped and already failed every transfer it had.
  }
}

int Exchange::status() const {
  base::MutexLock lock(t_->mu);
  return t_->status;
}

base::Header Exchange::header() const {
  base::MutexLock lock(t_->mu);
  return t_->header;
}

base::Header Exchange::trailer() const {
  base::MutexLock lock(t_->mu);
  return t_->trailer;
}

// ---------------------------------------------------------------------------------------------

bool IsLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (base::EqualFoldASCII(host, "localhost")) return true;
  std::string h(host);
  in_addr v4;
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6;
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

base::Result<ParsedURL> ParseURL(const std::string& url) {
  GlobalInit();
  CurlUrl u(curl_url());
  ParsedURL out;
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_OK) {
    char* part = nullptr;
    if (curl_url_get(u.get(), CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
      out.scheme = base::ToLowerASCII(CurlString(part).get());
    }
    part = nullptr;
    if (curl_url_get(u.get(), CURLUPART_HOST, &part, 0) == CURLUE_OK)
      out.host = CurlString(part).get();
    part = nullptr;
    if (curl_url_get(u.get(), CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      out.port = std::atoi(CurlString(part).get());
    }
  }
  if (rc != CURLUE_OK) return base::Fail(std::string("invalid url: ") + curl_url_strerror(rc));
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  return out;
}

}  // namespace fenwyr::connect
