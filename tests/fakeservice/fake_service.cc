/*
 * Runs the Node process that plays the cloud service and steers it over HTTP. Start launches the
 * process and builds both base URLs from the ports in its ready line. The control methods go
 * through Call, which sends one request to the web port and turns a transport error or a status
 * other than 200 into a failed Result. Counts, logs and scripts live in the process and nothing is
 * cached here, so two queries in a row can see different states. VisitLikeABrowser needs no
 * FakeService.
 */
#include "tests/fakeservice/fake_service.h"

#include <httplib.h>

#include <cstdio>

namespace fenwyr::testsupport {

namespace {

struct SplitURL {
  std::string origin;  // "http://host:port"
  std::string target;  // "/path?query"
};

std::optional<SplitURL> Split(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return std::nullopt;
  size_t slash = url.find('/', scheme + 3);
  if (slash == std::string::npos) return SplitURL{url, "/"};
  return SplitURL{url.substr(0, slash), url.substr(slash)};
}

}  // namespace

base::Result<std::unique_ptr<FakeService>> FakeService::Start() {
  auto node = NodeProcess::Start("fake-service.mjs", {GenESDir()});
  if (!node) return base::Fail(node.error());
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<FakeService> svc(new FakeService());
  int port = 0, web = 0;
  // Both ports must parse: "PORT 4000 WEB 4001" puts url_ on 4000 and web_url_ on 4001. The node
  // is moved into svc only afterwards, as the error text still reads its ready line.
  if (std::sscanf((*node)->ready_line().c_str(), "PORT %d WEB %d", &port, &web) != 2) {
    return base::Fail("fake service: bad ready line: " + (*node)->ready_line());
  }
  svc->node_ = std::move(*node);
  svc->url_ = "http://127.0.0.1:" + std::to_string(port);
  svc->web_url_ = "http://127.0.0.1:" + std::to_string(web);
  svc->web_port_ = web;
  return svc;
}

pid_t FakeService::pid() const { return node_->pid(); }

base::Result<base::Json> FakeService::Call(const std::string& method, const std::string& path,
                                           const base::Json& body) {
  httplib::Client cli("127.0.0.1", web_port_);
  cli.set_connection_timeout(control_timeout_);
  cli.set_read_timeout(control_timeout_);
  cli.set_write_timeout(control_timeout_);
  // A GET ignores the body. A null body, the default, is posted as an empty JSON object.
  auto res = method == "GET"
                 ? cli.Get(path)
                 : cli.Post(path, body.is_null() ? "{}" : body.dump(), "application/json");
  if (!res) {
    return base::Fail("fake service: " + method + " " + path + ": " +
                      httplib::to_string(res.error()) + " (waited at most " +
                      std::to_string(control_timeout_.count()) + " ms)");
  }
  if (res->status != 200) {
    return base::Fail("fake service: " + path + ": status " + std::to_string(res->status) + ": " +
                      res->body);
  }
  return base::ParseJSON(res->body);
}

base::Status FakeService::Configure(const base::Json& config) {
  auto r = Call("POST", "/control/config", config);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Result<base::Json> FakeService::Stats() { return Call("GET", "/control/stats"); }

int FakeService::Calls(std::string_view method) {
  auto stats = Stats();
  if (!stats) return 0;
  // A method missing from "calls" also counts as 0.
  return (*stats)["calls"].value(std::string(method), 0);
}

base::Json FakeService::Last(std::string_view method) {
  auto stats = Stats();
  if (!stats || !(*stats)["last"].contains(std::string(method))) return nullptr;
  return (*stats)["last"][std::string(method)];
}

base::Status FakeService::WaitForCalls(std::string_view method, int count) {
  // There is no polling here: a single GET waits for its answer, so control_timeout_ must outlast
  // the expected wait, or the call fails.
  auto r =
      Call("GET", "/control/wait?call=" + std::string(method) + "&count=" + std::to_string(count));
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Result<int> FakeService::Release() {
  auto r = Call("POST", "/control/release");
  if (!r) return base::Fail(r.error());
  return (*r)["released"].get<int>();
}

base::Result<base::Json> FakeService::MintSession(int access_ttl) {
  base::Json body = base::Json::object();
  if (access_ttl > 0) body["accessTtl"] = access_ttl;
  return Call("POST", "/control/session", body);
}

base::Status FakeService::RevokeAccess() {
  auto r = Call("POST", "/control/revoke-access");
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Status FakeService::QueueSessionScript(const base::Json& steps) {
  auto r = Call("POST", "/control/session/script", base::Json{{"steps", steps}});
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Result<int> FakeService::ClearSessionScripts() {
  auto r = Call("POST", "/control/session/scripts/clear");
  if (!r) return base::Fail(r.error());
  // An answer without "dropped" counts as 0.
  return (*r).value("dropped", 0);
}

base::Result<base::Json> FakeService::SessionLog() { return Call("GET", "/control/session/log"); }

base::Result<base::Json> FakeService::SessionStreamsFrom(size_t from) {
  return Call("GET", "/control/session/log?from=" + std::to_string(from));
}

base::Result<BrowserVisit> VisitLikeABrowser(const std::string& url) {
  BrowserVisit visit;
  visit.url = url;
  // At most five requests, so four redirects can be followed; a fifth redirect answer ends in the
  // error below.
  for (int hops = 0; hops < 5; hops++) {
    auto split = Split(visit.url);
    if (!split) return base::Fail("browser: not an absolute url: " + visit.url);
    httplib::Client cli(split->origin);
    auto res = cli.Get(split->target);
    if (!res) return base::Fail("browser: " + visit.url + ": " + httplib::to_string(res.error()));
    visit.status = res->status;
    visit.body = res->body;
    if (res->status != 302 && res->status != 303 && res->status != 301) return visit;
    // Location is taken as it stands, so a relative or missing one fails in Split on the next
    // round.
    visit.url = res->get_header_value("Location");
  }
  return base::Fail("browser: too many redirects");
}

}  // namespace fenwyr::testsupport
