// GET over libcurl for the feed. libcurl follows no redirect itself: each one comes back here and
// is followed only when the provider's check agrees, so no request ever reaches a URL the trust
// rules have not seen. Bodies are handed over piece by piece as they arrive; the caller bounds
// them.

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/strings.h"
#include "internal/update/selfupdate/internal.h"
#include "shared/useragent/useragent.h"

namespace fenwyr::selfupdate {
namespace {

using base::Error;
using base::Fail;
using base::Ok;
using base::Status;

constexpr long kConnectTimeoutMs = 30000;
constexpr long kBufferSize = 65536;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One request's state, seen by libcurl's callbacks on the calling thread.
struct Call {
  const HeadHandler* on_head = nullptr;
  const BodyHandler* on_body = nullptr;
  ResponseHead head;
  bool head_done = false;
  bool redirect = false;
  Error handler_err;
};

size_t OnHeader(char* data, size_t size, size_t nitems, void* p) {
  auto* call = static_cast<Call*>(p);
  const size_t n = size * nitems;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // Every status line (after a 1xx answer too) starts a new head.
    const auto parts = base::Split(base::TrimSpace(line), ' ');
    call->head.status = parts.size() >= 2 ? std::atoi(parts[1].c_str()) : 0;
    call->head.header = base::Header();
    return n;
  }
  if (!base::TrimSpace(line).empty()) {
    if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
      call->head.header.Add(base::TrimSpace(line.substr(0, colon)),
                            base::TrimSpace(line.substr(colon + 1)));
    }
    return n;
  }
  if (call->head.status < 200 || call->head_done) return n;
  call->head_done = true;
  const auto lengths = call->head.header.Values("Content-Length");
  if (lengths.size() == 1) {
    auto declared = ParseDecimal(lengths[0]);
    if (declared) call->head.content_length = *declared;
  }
  if (IsRedirect(call->head.status) && call->head.header.Has("Location")) {
    call->redirect = true;
    return 0;  // its body is of no interest
  }
  if (auto st = (*call->on_head)(call->head); !st) {
    call->handler_err = st.error();
    return 0;
  }
  return n;
}

size_t OnBody(char* data, size_t size, size_t nmemb, void* p) {
  auto* call = static_cast<Call*>(p);
  const size_t n = size * nmemb;
  if (!call->head_done) return 0;
  if (auto st = (*call->on_body)(std::string_view(data, n)); !st) {
    call->handler_err = st.error();
    return 0;
  }
  return n;
}

}  // namespace

Fetcher::Fetcher() {
  GlobalInit();
  multi_.reset(curl_multi_init());
}

Fetcher::~Fetcher() = default;

Status Fetcher::Get(const base::Context& parent, const URL& first, const GetOptions& options,
                    const HeadHandler& on_head, const BodyHandler& on_body) {
  if (!multi_) return Fail("selfupdate: cannot start an HTTP transfer");
  std::optional<base::Clock::time_point> overall_deadline;
  if (options.overall.count() > 0) overall_deadline = base::Clock::now() + options.overall;
  // A cancelled context wakes the transfer's wait at once.
  CURLM* multi = multi_.get();
  const base::Context::Registration wake = parent.OnDone([multi] { curl_multi_wakeup(multi); });

  std::vector<URL> via;
  URL url = first;
  for (;;) {
    if (parent.Done()) return Fail(parent.Err());
    Call call;
    call.on_head = &on_head;
    call.on_body = &on_body;
    call.head.url = url;

    connect::CurlEasy easy(curl_easy_init());
    if (!easy) return Fail("selfupdate: cannot start an HTTP transfer");
    CURL* e = easy.get();
    char errbuf[CURL_ERROR_SIZE] = {};
    const std::string text = url.String();
    curl_easy_setopt(e, CURLOPT_URL, text.c_str());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kBufferSize);
    if (overall_deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*overall_deadline -
                                                                              base::Clock::now());
      if (left.count() <= 0) {
        return Fail("selfupdate: GET " + url.DecodedPath() + ": request timed out");
      }
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }
    if (options.stall.count() > 0) {
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME,
                       static_cast<long>(std::max<int64_t>(1, options.stall.count() / 1000)));
    }
    base::Header header = options.header;
    useragent::SetHeader(&header);
    connect::CurlSlist slist;
    for (const auto& [name, value] : header.fields()) {
      std::string line = name;
      line += ": ";
      line += value;
      connect::SlistAppend(slist, line.c_str());
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, slist.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &call);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &call);

    if (curl_multi_add_handle(multi, e) != CURLM_OK) {
      return Fail("selfupdate: cannot start an HTTP transfer");
    }
    CURLcode code = CURLE_OK;
    bool finished = false;
    while (!finished) {
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
          code = msg->data.result;
          finished = true;
        }
      }
      if (finished || parent.Done()) break;
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    curl_multi_remove_handle(multi, e);
    if (!call.handler_err.empty()) return Fail(call.handler_err);
    if (parent.Done()) return Fail(parent.Err());
    if (call.redirect) {
      auto ref = ParseURL(call.head.header.Get("Location"));
      if (!ref) {
        return Fail(Error::Wrap(
            "selfupdate: GET " + url.DecodedPath() + ": invalid redirect location", ref.error()));
      }
      URL next = ResolveReference(url, *ref);
      via.push_back(url);
      if (!options.redirect_check) return Fail("selfupdate: redirect not allowed");
      if (auto st = options.redirect_check(next, via); !st) return Fail(st.error());
      url = std::move(next);
      continue;
    }
    if (code == CURLE_PARTIAL_FILE) return Fail("unexpected EOF");
    if (code != CURLE_OK) {
      std::string why = curl_easy_strerror(code);
      if (errbuf[0] != '\0') why += ": " + std::string(errbuf);
      return Fail("selfupdate: GET " + url.DecodedPath() + ": " +
                  base::ToLowerASCII(why.substr(0, 1)) + why.substr(1));
    }
    if (!call.head_done) return Fail("selfupdate: GET " + url.DecodedPath() + ": no response");
    return Ok();
  }
}

}  // namespace fenwyr::selfupdate
