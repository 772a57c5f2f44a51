#pragma once

// The fake cloud service of tests/peer/fake-service.mjs, started for a test:
//
//   auto svc = FakeService::Start();
//   ASSERT_TRUE(svc) << svc.error().message();
//   (*svc)->Configure({{"refresh", "hold"}});
//   ... use (*svc)->URL() as the service's base URL ...
//   (*svc)->WaitForCalls("Refresh", 1);
//   (*svc)->Release();

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "tests/support/support.h"

namespace fenwyr::testsupport {

class FakeService {
 public:
  static base::Result<std::unique_ptr<FakeService>> Start();

  // The Connect services' base URL ("http://127.0.0.1:<port>").
  const std::string& URL() const { return url_; }
  // The HTTP/1.1 side: sign-in pages and the control API.
  const std::string& WebURL() const { return web_url_; }
  // The service's process, for a test that makes it stop answering.
  pid_t pid() const;

  // How long a control call may wait for the service, connecting included (60 s unless set).
  void set_control_timeout(std::chrono::milliseconds timeout) { control_timeout_ = timeout; }

  // Merges behaviour keys ("authorize", "refresh", "accessTtl") into the service's.
  base::Status Configure(const base::Json& config);
  // {"calls": {method: n}, "last": {method: request}}.
  base::Result<base::Json> Stats();
  // How often `method` was called so far (0 when the stats cannot be read).
  int Calls(std::string_view method);
  // The last request of `method`, snake_case keys; null when there was none.
  base::Json Last(std::string_view method);
  // Returns once `method` has been called `count` times in all.
  base::Status WaitForCalls(std::string_view method, int count);
  // Lets held calls go on; how many there were.
  base::Result<int> Release();
  // A signed-in session as ExchangeCode gives it (access token living `access_ttl` seconds, the
  // service's default when 0): access_jwt, refresh_token, user_id, email, device_id, ...
  base::Result<base::Json> MintSession(int access_ttl = 0);
  // Every access token issued so far stops working.
  base::Status RevokeAccess();

  // Queues a script for the next Session stream: a list of steps as fake-service/session.mjs
  // describes them ({"send": ...}, {"wait": kind}, {"delay_ms": n}, {"drop": ...}, {"end": ...}).
  base::Status QueueSessionScript(const base::Json& steps);
  // Drops the scripts no stream has taken yet; how many there were.
  base::Result<int> ClearSessionScripts();
  // What the session side saw: {"handshakes": [...], "streams": [{"authorization",
  // "reconnect_token", "session_id", "frames": [{kind, seq, ts_unix_ms, body}], "outcome"}]}.
  base::Result<base::Json> SessionLog();
  // Only the streams from the `from`th on: {"streams": [...], "stream_count": all of them}.
  base::Result<base::Json> SessionStreamsFrom(size_t from);

 private:
  FakeService() = default;
  base::Result<base::Json> Call(const std::string& method, const std::string& path,
                                const base::Json& body = nullptr);

  std::unique_ptr<NodeProcess> node_;
  std::string url_;
  std::string web_url_;
  int web_port_ = 0;
  std::chrono::milliseconds control_timeout_ = std::chrono::seconds(60);
};

// What a browser does with a sign-in page: GETs `url`, follows redirects (to any loopback
// address) and returns the last answer.
struct BrowserVisit {
  int status = 0;
  std::string body;
  std::string url;  // the address that gave the last answer
};
base::Result<BrowserVisit> VisitLikeABrowser(const std::string& url);

}  // namespace fenwyr::testsupport
