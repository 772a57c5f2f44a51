// The browser mode: the embedded interface and the bridge on 127.0.0.1, for machines without a
// display. Every bridge request carries the per-run token; the Origin, when sent, must be ours.

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/ids.h"
#include "internal/platform/shell/core.h"

namespace fenwyr::shell {
namespace {

using base::Json;

constexpr auto kKeepAlive = std::chrono::seconds(15);
constexpr size_t kServerThreads = 32;  // event streams hold a thread each

// Written to by the signal handler; the running loop waits on the other end.
std::atomic<int> g_signal_fd{-1};

void OnSignal(int) {
  int fd = g_signal_fd.load();
  if (fd >= 0) {
    char c = 's';
    [[maybe_unused]] ssize_t n = write(fd, &c, 1);
  }
}

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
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
    unsigned char raw[32];
    if (!base::SecureRandom(raw, sizeof raw)) {
      return base::Fail("shell: browser mode: no random source for the token");
    }
    token_ = base::HexEncode(raw, sizeof raw);
    if (pipe2(quit_pipe_, O_CLOEXEC) != 0)
      return base::Fail(base::ErrnoError("shell: pipe", errno));

    server_.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
    Routes();
    if (core_.options.port > 0) {
      if (!server_.bind_to_port("127.0.0.1", core_.options.port)) {
        return base::Fail("shell: browser mode: cannot listen on 127.0.0.1:" +
                          std::to_string(core_.options.port));
      }
      port_ = core_.options.port;
    } else {
      port_ = server_.bind_to_any_port("127.0.0.1");
      if (port_ <= 0) return base::Fail("shell: browser mode: cannot listen on 127.0.0.1");
    }
    origin_ = "http://127.0.0.1:" + std::to_string(port_);
    listener_ = std::thread([this] { server_.listen_after_bind(); });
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
    const std::string url = origin_ + "/#token=" + token_;
    if (core_.options.on_browser_ready) {
      core_.options.on_browser_ready(url);
    } else {
      std::printf("Fenwyr interface: %s\n", url.c_str());
      std::fflush(stdout);
    }
    char c;
    while (read(quit_pipe_[0], &c, 1) < 0 && errno == EINTR) {
    }
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
    g_signal_fd.store(-1);
    core_.Quit();
  }

  void Quit() override {
    char c = 'q';
    if (quit_pipe_[1] >= 0) [[maybe_unused]]
      ssize_t n = write(quit_pipe_[1], &c, 1);
  }

  void Shutdown() override {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    cv_.notify_all();
    server_.stop();
    if (listener_.joinable()) listener_.join();
    for (int& fd : quit_pipe_) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
  }

  std::shared_ptr<Window> NewWindow(WindowOptions options) override {
    auto w = std::make_shared<TabWindow>(core_, std::move(options));
    core_.WindowOpened(*w);
    return w;
  }

  void Deliver(const std::string& name, const Json& data) override {
    std::string record = Record(name, data);
    std::lock_guard lock(mu_);
    for (auto& sub : subscribers_) sub->queue.push_back(record);
    cv_.notify_all();
  }

  void DeliverOnce(const std::string& name, const Json& data) override {
    std::string record = Record(name, data);
    std::lock_guard lock(mu_);
    if (subscribers_.empty()) {
      held_.push_back(std::move(record));
      return;
    }
    for (auto& sub : subscribers_) sub->queue.push_back(record);
    cv_.notify_all();
  }

 private:
  struct Subscriber {
    std::deque<std::string> queue;
    bool greeted = false;
  };

  static std::string Record(const std::string& name, const Json& data) {
    return "event: " + name + "\ndata: " + base::WriteJSON(data) + "\n\n";
  }

  bool Allowed(const httplib::Request& req, bool token_in_query) const {
    if (req.has_header("Origin") && req.get_header_value("Origin") != origin_) return false;
    std::string token = req.get_header_value("X-Fenwyr-Token");
    if (token.empty() && token_in_query) token = req.get_param_value("token");
    return !token.empty() && SameText(token, token_);
  }

  static void Forbidden(httplib::Response& res) {
    res.status = 403;
    res.set_content("forbidden\n", "text/plain");
  }

  static std::optional<Json> Body(const httplib::Request& req, httplib::Response& res) {
    auto body = base::ParseJSON(req.body);
    if (!body || !body->is_object()) {
      res.status = 400;
      res.set_content(base::WriteJSON(Json{{"error", "shell: request body must be a JSON object"}}),
                      "application/json");
      return std::nullopt;
    }
    return std::move(*body);
  }

  void Routes() {
    server_.Post("/_bridge/call", [this](const httplib::Request& req, httplib::Response& res) {
      if (!Allowed(req, false)) return Forbidden(res);
      auto body = Body(req, res);
      if (!body) return;
      res.set_content(base::WriteJSON(core_.Call(*body)), "application/json");
    });
    server_.Post("/_bridge/emit", [this](const httplib::Request& req, httplib::Response& res) {
      if (!Allowed(req, false)) return Forbidden(res);
      auto body = Body(req, res);
      if (!body) return;
      auto name = body->find("name");
      std::optional<Json> data;
      if (auto d = body->find("data"); d != body->end()) data = *d;
      base::Status st = (name != body->end() && name->is_string())
                            ? core_.Emit(name->get<std::string>(), std::move(data))
                            : base::Fail("shell: emit: the event needs a name");
      if (!st) {
        res.status = 400;
        res.set_content(base::WriteJSON(Json{{"error", st.error().message()}}), "application/json");
        return;
      }
      res.status = 204;
    });
    server_.Post("/_bridge/window", [this](const httplib::Request& req, httplib::Response& res) {
      if (!Allowed(req, false)) return Forbidden(res);
      auto body = Body(req, res);
      if (!body) return;
      auto op = body->find("op");
      if (op != body->end() && op->is_string()) {
        core_.WindowOp(nullptr, op->get<std::string>(), body->value("args", Json::array()));
      }
      res.status = 204;
    });
    server_.Get("/_bridge/events", [this](const httplib::Request& req, httplib::Response& res) {
      if (!Allowed(req, true)) return Forbidden(res);
      auto sub = std::make_shared<Subscriber>();
      {
        std::lock_guard lock(mu_);
        // Notices kept while no page was open go to the first one that comes.
        sub->queue.assign(std::make_move_iterator(held_.begin()),
                          std::make_move_iterator(held_.end()));
        held_.clear();
        subscribers_.push_back(sub);
      }
      res.set_header("Cache-Control", "no-store");
      res.set_chunked_content_provider(
          "text/event-stream",
          [this, sub](size_t, httplib::DataSink& sink) { return Stream(*sub, sink); },
          [this, sub](bool) {
            std::lock_guard lock(mu_);
            subscribers_.remove(sub);
          });
    });
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      const Asset* asset = core_.options.assets ? core_.options.assets->Find(req.path) : nullptr;
      if (asset == nullptr) {
        res.status = 404;
        res.set_content("not found\n", "text/plain");
        return;
      }
      if (asset->IsDocument()) {
        res.set_header("Content-Security-Policy", std::string(kDocumentCSP));
      }
      res.set_header("Cache-Control", "no-cache");
      res.set_content(reinterpret_cast<const char*>(asset->data), asset->size,
                      std::string(asset->mime));
    });
  }

  // One turn of an event stream: what is queued, else a keep-alive comment that also notices a
  // closed connection. The first turn says the stream is open, so a client knows that events
  // from then on reach it.
  bool Stream(Subscriber& sub, httplib::DataSink& sink) {
    std::string out;
    {
      std::unique_lock lock(mu_);
      if (!sub.greeted) {
        sub.greeted = true;
        out = ": open\n\n";
      } else {
        cv_.wait_for(lock, kKeepAlive, [&] { return !sub.queue.empty() || stopped_; });
        if (stopped_) {
          lock.unlock();
          sink.done();
          return true;
        }
        if (sub.queue.empty()) out = ": keep-alive\n\n";
        while (!sub.queue.empty()) {
          out += sub.queue.front();
          sub.queue.pop_front();
        }
      }
    }
    return sink.write(out.data(), out.size());
  }

  Core& core_;
  httplib::Server server_;
  std::thread listener_;
  std::string token_;
  std::string origin_;
  int port_ = 0;
  int quit_pipe_[2] = {-1, -1};

  std::mutex mu_;  // guards subscribers_, their queues, held_ and stopped_
  std::condition_variable cv_;
  std::list<std::shared_ptr<Subscriber>> subscribers_;
  std::vector<std::string> held_;  // once-only notices waiting for a first page
  bool stopped_ = false;
};

}  // namespace

std::unique_ptr<BackendImpl> NewBrowserBackend(Core& core) {
  return std::make_unique<BrowserBackend>(core);
}

}  // namespace fenwyr::shell
