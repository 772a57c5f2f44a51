// The browser mode: the embedded interface and the bridge on 127.0.0.1, for machines without a
// display. Every bridge request carries the per-run token; the Origin, when sent, must be ours.
// One polling thread serves every connection (event streams included); calls run on the call
// pool.

#include <fcntl.h>
#include <openssl/crypto.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <vector>

#include "internal/base/ids.h"
#include "internal/base/mutex.h"
#include "internal/platform/shell/core.h"
#include "internal/utils/loophttp/server.h"

namespace fenwyr::shell {
namespace {

using base::Json;

// Written to by the signal handler; the running loop waits on the other end.
std::atomic<int> g_signal_fd{-1};

void OnSignal(int) {
  int fd = g_signal_fd.load();
  if (fd >= 0) {
    char c = 's';
    [[maybe_unused]] ssize_t n = write(fd, &c, 1);
  }
}

// Constant time, so the token cannot be guessed byte by byte from reply times.
bool SameToken(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool IsToken(std::string_view t) {
  return t.size() == 64 && std::all_of(t.begin(), t.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// A page tab has no native window: every operation but closing is a no-op.
class TabWindow : public WindowBase {
 public:
  TabWindow(Core& core, WindowOptions options) : WindowBase(std::move(options)), core_(core) {}
  void Show() override {}
  void Hide() override {}
  void Restore() override {}
  void Focus() override {}
  void Centre() override {}
  void Minimise() override {}
  void Maximise() override {}
  void ToggleMaximise() override {}
  void SetTitle(std::string) override {}
  void Navigate(std::string) override {}
  void RunScript(std::string) override {}
  void StartDrag() override {}
  void Close() override {
    if (MarkClosed(!core_.quitting())) core_.WindowClosed(*this);
  }

 private:
  Core& core_;
};

class BrowserBackend : public BackendImpl {
 public:
  explicit BrowserBackend(Core& core) : core_(core) {}
  ~BrowserBackend() override { Shutdown(); }

  base::Status Start() override {
    if (IsToken(core_.options.token)) {
      token_ = core_.options.token;
    } else {
      unsigned char raw[32];
      if (!base::SecureRandom(raw, sizeof raw)) {
        return base::Fail("shell: browser mode: no random source for the token");
      }
      token_ = base::HexEncode(raw, sizeof raw);
    }
    if (pipe2(quit_pipe_, O_CLOEXEC) != 0)
      return base::Fail(base::ErrnoError("shell: pipe", errno));

    loophttp::Handlers handlers;
    handlers.check = [this](const loophttp::Request& head) { return Check(head); };
    handlers.serve = [this](const loophttp::Request& req, const loophttp::ExchangePtr& ex) {
      Serve(req, ex);
    };
    // Kept connections spare the page a new connection for every call; each request is still
    // judged on its own head (token, Origin) before its body is read.
    auto serve = [&](int port) {
      server_ = std::make_unique<loophttp::Server>(
          handlers, loophttp::Options{.port = port,
                                      .max_body_bytes = kMaxBody,
                                      .max_total_body_bytes = kMaxBodiesInFlight,
                                      .keep_alive_idle = std::chrono::seconds(10),
                                      .max_requests_per_connection = 1000,
                                      .max_idle = 8});
      return server_->Start();
    };
    auto port = serve(core_.options.port);
    if (!port && core_.options.port_preferred && core_.options.port != 0) {
      core_.log.Warn("the interface's port is taken; serving on another",
                     {{"port", core_.options.port}, logx::Err(port.error())});
      port = serve(0);
    }
    if (!port) return base::Fail("shell: browser mode: " + port.error().message());
    port_ = *port;
    origins_ = {"http://127.0.0.1:" + std::to_string(port_),
                "http://localhost:" + std::to_string(port_)};
    return base::Ok();
  }

  void Run() override {
    // The handlers come first: whoever reads the address may stop us at once.
    g_signal_fd.store(quit_pipe_[1]);
    struct sigaction sa = {}, old_int = {}, old_term = {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &old_int);
    sigaction(SIGTERM, &sa, &old_term);
    const std::string url = origins_[0] + "/#token=" + token_;
    if (core_.options.on_browser_ready) {
      core_.options.on_browser_ready(url);
    } else {
      std::printf("Fenwyr interface: %s\n", url.c_str());
      std::fflush(stdout);
    }
    char c = 0;
    while (read(quit_pipe_[0], &c, 1) < 0 && errno == EINTR) {
    }
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
    g_signal_fd.store(-1);
    {
      base::MutexLock lock(mu_);
      page_open_at_end_ = !subscribers_.empty();
    }
    if (c == 's') {
      core_.QuitBySignal();
    } else {
      core_.Quit();
    }
  }

  void Quit() override {
    char c = 'q';
    if (quit_pipe_[1] >= 0) [[maybe_unused]]
      ssize_t n = write(quit_pipe_[1], &c, 1);
  }

  void Shutdown() override {
    {
      base::MutexLock lock(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    // Closes every stream; their close handlers take them off the list.
    if (server_) server_->Stop();
    for (int& fd : quit_pipe_) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
  }

  std::optional<BridgeAddress> bridge_address() const override {
    base::MutexLock lock(mu_);
    return BridgeAddress{port_, token_, page_open_at_end_};
  }

  std::shared_ptr<Window> NewWindow(WindowOptions options) override {
    auto w = std::make_shared<TabWindow>(core_, std::move(options));
    core_.WindowOpened(*w);
    return w;
  }

  void Deliver(const std::string& name, const Json& data) override {
    std::string record = Record(name, data);
    base::MutexLock lock(mu_);
    for (auto& sub : subscribers_) sub->Write(record);
  }

  void DeliverOnce(const std::string& name, const Json& data) override {
    std::string record = Record(name, data);
    base::MutexLock lock(mu_);
    if (subscribers_.empty()) {
      held_.push_back(std::move(record));
      return;
    }
    for (auto& sub : subscribers_) sub->Write(record);
  }

 private:
  // Bridge calls are small; a pasted attachment (10 MiB, in Base64) travels inside one, so the
  // cap leaves room for that. All bodies at once get a bound of their own: many large calls in
  // parallel are answered "busy" rather than held in memory together.
  static constexpr size_t kMaxBody = 16 << 20;
  static constexpr size_t kMaxBodiesInFlight = 64 << 20;
  // Event streams open at once; a page that leaks them loses its oldest, never the interface.
  static constexpr size_t kMaxEventStreams = 8;

  static std::string Record(const std::string& name, const Json& data) {
    return "event: " + name + "\ndata: " + base::WriteJSON(data) + "\n\n";
  }

  static loophttp::Response Text(int status, std::string text) {
    return loophttp::Response{.status = status, .body = std::move(text)};
  }
  static loophttp::Response JSON(int status, const Json& value) {
    return loophttp::Response{
        .status = status, .content_type = "application/json", .body = base::WriteJSON(value)};
  }

  // Everything is decided on the head: a request that may not be served is answered before a
  // byte of its body is read.
  std::optional<loophttp::Response> Check(const loophttp::Request& head) const {
    if (!head.path.starts_with("/_bridge/")) {
      // Embedded files: plain reads without a body.
      if (head.method != "GET") return Text(405, "method not allowed\n");
      if (head.HasHeader("Transfer-Encoding") ||
          (head.HasHeader("Content-Length") && head.Header("Content-Length") != "0")) {
        return Text(400, "unexpected request body\n");
      }
      return std::nullopt;
    }
    const bool events = head.path == "/_bridge/events";
    if (head.HasHeader("Origin")) {
      std::string_view origin = head.Header("Origin");
      if (std::none_of(origins_.begin(), origins_.end(),
                       [&](const std::string& o) { return o == origin; })) {
        return Text(403, "forbidden\n");
      }
    }
    std::string token(head.Header("X-Fenwyr-Token"));
    // EventSource cannot set headers: the stream alone takes the token from the query.
    if (token.empty() && events) token = head.Param("token");
    if (token.empty() || !SameToken(token, token_)) return Text(403, "forbidden\n");
    if (head.method != (events ? "GET" : "POST")) return Text(405, "method not allowed\n");
    return std::nullopt;
  }

  void Serve(const loophttp::Request& req, const loophttp::ExchangePtr& ex) {
    if (req.path == "/_bridge/events") return OpenStream(ex);
    if (!req.path.starts_with("/_bridge/")) return ex->Reply(ServeAsset(req.path));
    auto parsed = base::ParseJSON(req.body);
    if (!parsed || !parsed->is_object()) {
      return ex->Reply(JSON(400, Json{{"error", "shell: request body must be a JSON object"}}));
    }
    Json body = std::move(*parsed);
    if (req.path == "/_bridge/call") {
      // The call's context ends when its page goes away: the connection's close cancels it.
      auto [ctx, cancel] = base::Context::WithCancel(core_.ctx);
      auto owner = std::make_shared<base::CancelFunc>(std::move(cancel));
      ex->OnClose([owner] { (*owner)(); });
      core_.CallAsync(std::move(body), ctx, [ex, owner](const Json& reply) {
        (*owner)();
        ex->Reply(JSON(200, reply));
      });
    } else if (req.path == "/_bridge/emit") {
      auto name = body.find("name");
      std::optional<Json> data;
      if (auto d = body.find("data"); d != body.end()) data = *d;
      base::Status st = (name != body.end() && name->is_string())
                            ? core_.Emit(name->get<std::string>(), std::move(data))
                            : base::Fail("shell: emit: the event needs a name");
      if (!st) return ex->Reply(JSON(400, Json{{"error", st.error().message()}}));
      ex->Reply(loophttp::Response{.status = 204});
    } else if (req.path == "/_bridge/window") {
      // Answered first: "quit" stops this server.
      ex->Reply(loophttp::Response{.status = 204});
      auto op = body.find("op");
      if (op != body.end() && op->is_string()) {
        core_.WindowOp(nullptr, op->get<std::string>(), body.value("args", Json::array()));
      }
    } else {
      ex->Reply(Text(404, "not found\n"));
    }
  }

  // The first record says the stream is open, so a client knows that events from then on reach
  // it. Notices kept while no page was open go to the first one that comes.
  void OpenStream(const loophttp::ExchangePtr& ex) {
    ex->StartStream(loophttp::Response{.content_type = "text/event-stream",
                                       .headers = {{"Cache-Control", "no-store"}}});
    loophttp::Exchange* key = ex.get();
    {
      base::MutexLock lock(mu_);
      ex->Write(": open\n\n");
      for (auto& record : held_) ex->Write(std::move(record));
      held_.clear();
      if (subscribers_.size() >= kMaxEventStreams) {
        subscribers_.front()->End();
        subscribers_.erase(subscribers_.begin());
      }
      subscribers_.push_back(ex);
    }
    ex->OnClose([this, key] {
      base::MutexLock lock(mu_);
      std::erase_if(subscribers_, [key](const auto& s) { return s.get() == key; });
    });
  }

  loophttp::Response ServeAsset(const std::string& path) const {
    const Asset* asset = core_.options.assets ? core_.options.assets->Find(path) : nullptr;
    if (asset == nullptr) return Text(404, "not found\n");
    loophttp::Response res{.content_type = std::string(asset->mime)};
    if (asset->IsDocument()) res.headers.emplace_back("Content-Security-Policy", kDocumentCSP);
    res.headers.emplace_back("Cache-Control", "no-cache");
    auto bytes = ReadAsset(*asset);
    if (!bytes) {
      core_.log.Error("embedded file unreadable", {logx::Err(bytes.error())});
      return Text(500, "unreadable\n");
    }
    if (bytes->keeper() == nullptr) {
      res.static_body = bytes->view();
    } else {
      res.body = std::string(bytes->view());
    }
    return res;
  }

  Core& core_;
  std::unique_ptr<loophttp::Server> server_;
  std::string token_;
  bool page_open_at_end_ GUARDED_BY(mu_) = false;
  std::vector<std::string> origins_;  // the page's own origin under both loopback names
  int port_ = 0;
  int quit_pipe_[2] = {-1, -1};

  mutable base::Mutex mu_;
  std::vector<loophttp::ExchangePtr> subscribers_ GUARDED_BY(mu_);
  std::vector<std::string> held_ GUARDED_BY(mu_);  // once-only notices waiting for a first page
  bool stopped_ GUARDED_BY(mu_) = false;
};

}  // namespace

std::unique_ptr<BackendImpl> NewBrowserBackend(Core& core) {
  return std::make_unique<BrowserBackend>(core);
}

}  // namespace fenwyr::shell
