// The client in its window, for the end-to-end tests that drive the interface there; never
// shipped. The same libraries as `fenwyr`, and once the main window is made a control port on the
// loopback interface, its address and a random token printed as one line on standard output:
//   POST /eval?wait=MS  the body is the body of an async function, run in the main window's page;
//               the answer is {"value": ...} or {"error": "..."}, 504 when the page did not answer
//               within MS (10 s by default, at most 60 s): a page loading meanwhile never does
//   POST /call  {"name", "args"}: a bound method called as the page calls it; {"result"} or
//               {"error"}
// Every request carries the token in "X-Test-Token". The page hands a result back through a
// method bound for this client alone.
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/app/main_app.h"
#include "internal/base/ids.h"
#include "internal/base/json.h"
#include "internal/platform/shell/binder.h"

namespace {

using fenwyr::base::Json;

constexpr int kDefaultWaitMs = 10'000;
constexpr int kMaxWaitMs = 60'000;
constexpr size_t kMaxWaiting = 64;
constexpr char kReport[] = "fenwyr/tests/window.Probe.Report";

// Results the page reported, by request id, until the request that waits takes them.
class Results {
 public:
  void Put(const std::string& id, std::string value) {
    std::lock_guard lock(mu_);
    if (results_.size() >= kMaxWaiting) results_.erase(results_.begin());
    results_[id] = std::move(value);
    cv_.notify_all();
  }
  std::optional<std::string> Take(const std::string& id, std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, wait, [&] { return results_.count(id) != 0; })) {
      return std::nullopt;
    }
    auto node = results_.extract(id);
    return std::move(node.mapped());
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> results_;  // guarded by mu_
};

std::string EvalScript(const std::string& id, const std::string& body) {
  const std::string call_id = fenwyr::base::WriteJSON(Json(id));
  return "(async () => { let out; try { out = { value: await (async () => {\n" + body +
         "\n})() }; } catch (e) { out = { error: e instanceof Error ? e.message + '\\n' + e.stack "
         ": String(e) }; }\n"
         "window.webkit.messageHandlers.fenwyr.postMessage(JSON.stringify({ kind: 'call', name: '" +
         kReport + "', args: [" + call_id + ", JSON.stringify(out)], seq: 0 })); })();";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string token = fenwyr::base::NewID();
  Results results;
  fenwyr::shell::Binder* binder = nullptr;
  std::shared_ptr<fenwyr::shell::Window> window;
  httplib::Server server;
  std::thread serving;

  auto authorised = [&](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("X-Test-Token") == token) return true;
    res.status = 403;
    return false;
  };
  server.Post("/eval", [&](const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req, res)) return;
    const std::string id = fenwyr::base::NewID();
    int wait = kDefaultWaitMs;
    if (req.has_param("wait"))
      wait = std::clamp(std::atoi(req.get_param_value("wait").c_str()), 0, kMaxWaitMs);
    window->RunScript(EvalScript(id, req.body));
    auto out = results.Take(id, std::chrono::milliseconds(wait));
    if (!out) {
      res.status = 504;
      return;
    }
    res.set_content(*out, "application/json");
  });
  server.Post("/call", [&](const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req, res)) return;
    auto in = fenwyr::base::ParseJSON(req.body);
    if (!in || !in->is_object()) {
      res.status = 400;
      return;
    }
    auto out = binder->CallByName(fenwyr::base::Context::Background(), in->value("name", ""),
                                  in->value("args", Json::array()));
    Json reply = out ? Json{{"result", *out}} : Json{{"error", out.error().message()}};
    res.set_content(fenwyr::base::WriteJSON(reply), "application/json");
  });

  fenwyr::app::TestSeams seams;
  seams.bind = [&](fenwyr::shell::Binder& b) {
    binder = &b;
    fenwyr::shell::ServiceDef def("fenwyr/tests/window", "Probe");
    def.Func("Report", std::function<fenwyr::base::Status(std::string, std::string)>(
                           [&](const std::string& id, std::string value) {
                             results.Put(id, std::move(value));
                             return fenwyr::base::Ok();
                           }));
    return b.Bind(std::move(def));
  };
  seams.main_window = [&](std::shared_ptr<fenwyr::shell::Window> w) {
    window = std::move(w);
    const int port = server.bind_to_any_port("127.0.0.1");
    std::printf("Fenwyr window control: http://127.0.0.1:%d token=%s\n", port, token.c_str());
    std::fflush(stdout);
    serving = std::thread([&] { server.listen_after_bind(); });
  };
  const int status = fenwyr::app::Main(argc, argv, {.version = "0.0.0-window-test", .test = seams});
  server.stop();
  if (serving.joinable()) serving.join();
  window.reset();
  return status;
}
