#pragma once

// Internal to the shell: what the application and its backends share.

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/platform/shell/app.h"
#include "internal/utils/logx/logx.h"

namespace fenwyr::shell {

// Threads for bound-method calls, so no call runs on the GUI thread. Grows when every thread is
// busy (a call may wait a long time, e.g. for a sign-in in the browser) up to its limit, beyond
// which calls wait their turn; keeps its threads.
class CallPool {
 public:
  static constexpr size_t kDefaultMaxThreads = 64;
  explicit CallPool(size_t max_threads = kDefaultMaxThreads) : max_threads_(max_threads) {}
  ~CallPool();
  void Post(std::function<void()> job);
  // Runs what is queued, then joins the threads.
  void Stop();

 private:
  void Work();
  const size_t max_threads_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
  size_t idle_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
};

// Shared window state: the name, the options and the closing handlers.
class WindowBase : public Window {
 public:
  explicit WindowBase(WindowOptions options) : options_(std::move(options)) {}
  const std::string& name() const override { return options_.name; }
  WindowKind kind() const override { return options_.kind; }
  void OnClosing(std::function<void()> fn) override;

 protected:
  // Runs the closing handlers once; later calls do nothing. Returns false when already closed.
  bool MarkClosed(bool run_handlers);
  bool closed() const;

  const WindowOptions options_;

 private:
  mutable base::Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::vector<std::function<void()>> handlers_ GUARDED_BY(mu_);
};

class BackendImpl {
 public:
  virtual ~BackendImpl() = default;
  // Before Run: open the display or the listening socket.
  virtual base::Status Start() = 0;
  // Blocks until Quit.
  virtual void Run() = 0;
  // Thread-safe, idempotent.
  virtual void Quit() = 0;
  // After the shutdown hooks: close windows and servers.
  virtual void Shutdown() = 0;
  virtual std::shared_ptr<Window> NewWindow(WindowOptions options) = 0;
  // Delivers an event to every application page, in call order.
  virtual void Deliver(const std::string& name, const base::Json& data) = 0;
  // Like Deliver, but a backend whose pages can come and go keeps the event until a page is
  // there to take it.
  virtual void DeliverOnce(const std::string& name, const base::Json& data) { Deliver(name, data); }
  virtual std::optional<BridgeAddress> bridge_address() const { return std::nullopt; }
};

std::unique_ptr<BackendImpl> NewBrowserBackend(Core& core);
// Null with `why` set when GTK cannot start (no display, no desktop module, or built without
// WebKit). Loads the desktop module first when its code is not linked in.
std::unique_ptr<BackendImpl> NewDesktopBackend(Core& core, std::string* why);

// The GTK/WebKit back end registers its factory from a static initialiser, so that the same
// objects work linked into a program (the window tests) and loaded as the desktop module.
using DesktopBackendFactory = std::unique_ptr<BackendImpl> (*)(Core& core, std::string* why);
void RegisterDesktopBackend(DesktopBackendFactory factory);
// Makes the calling thread GTK's for AssertGuiThread.
void SetGuiThread();
// Takes back what PrepareWindowEnvironment set (once; later calls do nothing).
void RestoreWindowEnvironment();

// The application's shared state: bound methods, events, the call pool and the running backend.
class Core {
 public:
  explicit Core(AppOptions options);

  // {"result": ...} or {"error": "text"} for a call request {"id"|"name", "args"}; runs on the
  // calling thread. The method's context is a child of `parent` (the application's by default).
  base::Json Call(const base::Json& request);
  base::Json Call(const base::Json& request, const base::Context& parent);
  // The same on a pool thread; `done` runs there too.
  void CallAsync(base::Json request, std::function<void(base::Json reply)> done);
  void CallAsync(base::Json request, base::Context parent,
                 std::function<void(base::Json reply)> done);
  // An event from the application or from a page; checked against the registry, then delivered.
  base::Status Emit(std::string_view name, std::optional<base::Json> data);
  // The same for a notice that a page must see once, even one that opens later.
  base::Status EmitOnce(std::string_view name, std::optional<base::Json> data);
  // A window operation asked for by a page ({"op", "args"}); `window` may be null (browser mode).
  void WindowOp(Window* window, std::string_view op, const base::Json& args);

  // Counting open application windows: the application quits when the last one closes.
  void WindowOpened(const Window& w);
  void WindowClosed(const Window& w);

  void Quit();
  // Quit for SIGINT or SIGTERM, unless a quit was already under way.
  void QuitBySignal();
  bool quitting() const { return quitting_.load(); }
  bool stopped_by_signal() const { return by_signal_.load(); }

  AppOptions options;
  Binder binder;
  EventRegistry events;
  base::Context ctx;
  base::CancelFunc cancel;
  CallPool pool;
  std::unique_ptr<BackendImpl> backend;
  logx::Logger log;

  base::Mutex hooks_mu;
  std::vector<std::function<void()>> hooks GUARDED_BY(hooks_mu);

 private:
  std::atomic<bool> quitting_{false};
  std::atomic<bool> by_signal_{false};
  std::atomic<bool> called_{false};
  std::atomic<int> open_windows_{0};
};

}  // namespace fenwyr::shell
