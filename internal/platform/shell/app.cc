/*
 * Runs the shell of the application: it picks a desktop or browser backend, carries calls from
 * pages to bound methods, sends events out and shuts everything down in order. Application is a
 * thin owner that forwards to one Core, which holds the binder, event registry, backend, thread
 * pool and root context. A page's request goes through CallAsync to a pool thread, then through
 * the binder, and its JSON reply goes to a callback. Quit only asks the backend to end its loop;
 * the teardown itself happens in Run and again in the destructor.
 */
#include "internal/platform/shell/app.h"

#include <cstdlib>

#include "internal/platform/shell/core.h"

namespace fenwyr::shell {

using base::Json;

// ---- CallPool

CallPool::~CallPool() { Stop(); }

// Compares idle threads with the queue length, not with zero, because a notified thread counts as
// idle until it wakes. With one idle thread and two quick posts, the second sees 1 < 2 and starts
// another thread. After Stop, jobs are dropped silently.
void CallPool::Post(std::function<void()> job) {
  base::MutexLock lock(mu_);
  if (stopping_) return;
  jobs_.push_back(std::move(job));
  if (idle_ < jobs_.size() && threads_.size() < max_threads_) {
    threads_.emplace_back([this] { Work(); });
  } else {
    cv_.NotifyOne();
  }
}

// Runs jobs without the lock, so others can proceed and a job may itself call Post or Stop. On
// stopping, a worker leaves only when the queue is empty, so jobs already accepted still run.
void CallPool::Work() {
  base::MutexLock lock(mu_);
  for (;;) {
    ++idle_;
    while (jobs_.empty() && !stopping_) cv_.Wait(mu_);
    --idle_;
    if (jobs_.empty()) return;  // stopping
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.Unlock();
    job();
    lock.Lock();
  }
}

// Setting the flag and taking the threads under one lock means Post cannot add a thread that
// nobody joins. Joining happens outside the lock, which the workers need in order to finish. A
// repeated call finds no threads left.
void CallPool::Stop() {
  std::vector<std::thread> threads;
  {
    base::MutexLock lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  cv_.NotifyAll();
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // a job that quit the application; it returns to an idle thread
    } else {
      t.join();
    }
  }
}

// ---- WindowBase

void WindowBase::OnClosing(std::function<void()> fn) {
  base::MutexLock lock(mu_);
  if (!closed_) handlers_.push_back(std::move(fn));
}

// Only the first call returns true. Handlers are taken out under the lock but run outside it, so
// they may call closed() or OnClosing; with run_handlers false they are discarded.
bool WindowBase::MarkClosed(bool run_handlers) {
  std::vector<std::function<void()>> handlers;
  {
    base::MutexLock lock(mu_);
    if (closed_) return false;
    closed_ = true;
    handlers.swap(handlers_);
  }
  if (run_handlers) {
    for (auto& fn : handlers) fn();
  }
  return true;
}

bool WindowBase::closed() const {
  base::MutexLock lock(mu_);
  return closed_;
}

// ---- Core

Core::Core(AppOptions opts) : options(std::move(opts)), log(logx::For("shell")) {
  auto [c, cancel_fn] = base::Context::WithCancel(base::Context::Background());
  ctx = c;
  cancel = std::move(cancel_fn);
}

namespace {
Json ErrorReply(const std::string& text) { return Json{{"error", text}}; }
}  // namespace

Json Core::Call(const Json& request) { return Call(request, ctx); }

// Answers with an object holding either "result" or "error". An id takes precedence over a name,
// and a bad id, null included, is an error rather than a fall back to the name.
Json Core::Call(const Json& request, const base::Context& parent) {
  if (options.on_first_call && !called_.exchange(true)) options.on_first_call();
  if (!request.is_object()) return ErrorReply("shell: call: request must be a JSON object");
  Json args = Json::array();
  if (auto it = request.find("args"); it != request.end() && !it->is_null()) args = *it;
  // Each call gets a child context: cancelled with the application's at shutdown, and released
  // as soon as the call returns.
  auto [call_ctx, cancel] = base::Context::WithCancel(parent);
  base::Result<Json> result;
  if (auto id = request.find("id"); id != request.end()) {
    // The range is checked before narrowing: 4294967295 is accepted, while 4294967296 would
    // otherwise turn into id 0.
    if (!id->is_number_integer() || id->get<int64_t>() < 0 || id->get<int64_t>() > 0xffffffffLL) {
      return ErrorReply("shell: call: id must be a 32-bit unsigned integer");
    }
    result = binder.CallByID(call_ctx, static_cast<uint32_t>(id->get<int64_t>()), args);
  } else if (auto name = request.find("name"); name != request.end() && name->is_string()) {
    result = binder.CallByName(call_ctx, name->get<std::string>(), args);
  } else {
    return ErrorReply("shell: call: request needs an id or a name");
  }
  if (!result) return ErrorReply(result.error().message());
  return Json{{"result", std::move(*result)}};
}

void Core::CallAsync(Json request, std::function<void(Json reply)> done) {
  CallAsync(std::move(request), ctx, std::move(done));
}

// The callback runs on a pool thread. If the pool is already stopping, the job is dropped and the
// callback is never called.
void Core::CallAsync(Json request, base::Context parent, std::function<void(Json reply)> done) {
  pool.Post([this, request = std::move(request), parent = std::move(parent),
             done = std::move(done)] { done(Call(request, parent)); });
}

namespace {

base::Status CheckEvent(const EventRegistry& events, const logx::Logger& log, std::string_view name,
                        const std::optional<Json>& data) {
  if (name.empty() || name.find_first_of("\r\n") != std::string_view::npos) {
    auto err = base::Error::New("shell: event name must be one line of text");
    log.Error("event refused", {{"event", std::string(name)}, logx::Err(err)});
    return base::Fail(err);
  }
  if (auto st = events.Check(name, data); !st) {
    log.Error("event refused", {{"event", std::string(name)}, logx::Err(st.error())});
    return st;
  }
  return base::Ok();
}

}  // namespace

// A missing value is delivered as JSON null. Before New has installed a backend, a valid event is
// dropped and still reported as Ok.
base::Status Core::Emit(std::string_view name, std::optional<Json> data) {
  if (auto st = CheckEvent(events, log, name, data); !st) return st;
  if (backend) backend->Deliver(std::string(name), std::move(data).value_or(Json(nullptr)));
  return base::Ok();
}

base::Status Core::EmitOnce(std::string_view name, std::optional<Json> data) {
  if (auto st = CheckEvent(events, log, name, data); !st) return st;
  if (backend) backend->DeliverOnce(std::string(name), std::move(data).value_or(Json(nullptr)));
  return base::Ok();
}

void Core::WindowOp(Window* w, std::string_view op, const Json& args) {
  // Handled before the null check, since quitting needs no window.
  if (op == "quit") {
    Quit();
    return;
  }
  if (w == nullptr) return;  // a browser tab has no native window to act on
  if (op == "minimise") {
    w->Minimise();
  } else if (op == "maximise") {
    w->Maximise();
  } else if (op == "toggleMaximise") {
    w->ToggleMaximise();
  } else if (op == "restore") {
    w->Restore();
  } else if (op == "close") {
    w->Close();
  } else if (op == "hide") {
    w->Hide();
  } else if (op == "show") {
    w->Show();
  } else if (op == "focus") {
    w->Focus();
  } else if (op == "centre") {
    w->Centre();
  } else if (op == "startDrag") {
    w->StartDrag();
  } else if (op == "setTitle") {
    if (args.is_array() && !args.empty() && args[0].is_string()) {
      w->SetTitle(args[0].get<std::string>());
    }
  } else {
    log.Warn("unknown window operation", {{"op", std::string(op)}});
  }
}

void Core::WindowOpened(const Window& w) {
  if (w.kind() == WindowKind::kApplication) open_windows_.fetch_add(1);
}

// fetch_sub returns the count before the decrement, so 1 means the last application window just
// closed. Each close must pair with one WindowOpened; web page windows do not keep the application
// alive.
void Core::WindowClosed(const Window& w) {
  if (w.kind() == WindowKind::kApplication && open_windows_.fetch_sub(1) == 1) Quit();
}

void Core::Quit() {
  if (quitting_.exchange(true)) return;
  if (backend) backend->Quit();
}

// The first quit of either kind wins, so a signal that arrives after Quit does not mark the stop
// as the user's.
void Core::QuitBySignal() {
  if (quitting_.exchange(true)) return;
  by_signal_.store(true);
  if (backend) backend->Quit();
}

// ---- Application

base::Result<std::unique_ptr<Application>> Application::New(AppOptions options) {
  auto core = std::make_unique<Core>(std::move(options));
  Backend want = core->options.backend;
  if (want != Backend::kBrowser) {
    std::string why;
    core->backend = NewDesktopBackend(*core, &why);
    if (!core->backend) {
      if (want == Backend::kDesktop) return base::Fail("shell: open windows: " + why);
      core->log.Info("no windows; serving the interface to a browser", {{"reason", why}});
    }
  }
  // Replaces the wanted backend with the one in use, which browser_mode reads later; kAuto does
  // not survive past here.
  core->options.backend = core->backend ? Backend::kDesktop : Backend::kBrowser;
  if (!core->backend) core->backend = NewBrowserBackend(*core);
  if (auto st = core->backend->Start(); !st) return base::Fail(st.error());
  return std::unique_ptr<Application>(new Application(std::move(core)));
}

Application::Application(std::unique_ptr<Core> core) : core_(std::move(core)) {}

// Repeats the teardown for an application whose Run was never called; hooks do not run here. After
// a normal Run the backend gets a second Shutdown, which it must tolerate.
Application::~Application() {
  core_->Quit();
  core_->cancel();
  core_->backend->Shutdown();
  core_->pool.Stop();
}

Binder& Application::binder() { return core_->binder; }
EventRegistry& Application::events() { return core_->events; }

bool Application::browser_mode() const { return core_->options.backend == Backend::kBrowser; }

std::optional<BridgeAddress> Application::bridge_address() const {
  return core_->backend->bridge_address();
}

bool Application::stopped_by_signal() const { return core_->stopped_by_signal(); }

base::Context Application::context() const { return core_->ctx; }

std::shared_ptr<Window> Application::NewWindow(WindowOptions options) {
  return core_->backend->NewWindow(std::move(options));
}

base::Status Application::Emit(std::string_view name, std::optional<Json> data) {
  return core_->Emit(name, std::move(data));
}

base::Status Application::EmitOnce(std::string_view name, std::optional<Json> data) {
  return core_->EmitOnce(name, std::move(data));
}

void Application::OnShutdown(std::function<void()> hook) {
  base::MutexLock lock(core_->hooks_mu);
  core_->hooks.push_back(std::move(hook));
}

void Application::Quit() { core_->Quit(); }

base::Status Application::Run() {
  // A quit requested before Run skips the loop, but the hooks and teardown still happen.
  if (!core_->quitting()) core_->backend->Run();
  std::vector<std::function<void()>> hooks;
  {
    base::MutexLock lock(core_->hooks_mu);
    // Hooks run outside the lock, so one may call OnShutdown, though a hook added that late is not
    // run by this pass.
    hooks.swap(core_->hooks);
  }
  for (auto& hook : hooks) hook();
  // Cancelling comes before the pool stops, so calls waiting on their context can return;
  // otherwise joining their threads could hang.
  core_->cancel();
  core_->backend->Shutdown();
  core_->pool.Stop();
  return base::Ok();
}

}  // namespace fenwyr::shell
