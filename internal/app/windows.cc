/*
 * Opens and tracks small child windows and supplies the single browser window used by the browser
 * tool. Open names a window, passes its text to the page in the URL query and records it; the
 * window's closing handler removes the record and emits an event, so Close only asks the window to
 * close. mu_ guards the child records and is released before calls into the shell, while the
 * browser factory holds its own lock during creation.
 */
#include "internal/app/windows.h"

#include <cctype>

#include "internal/base/strings.h"

namespace fenwyr::app {
namespace {

constexpr shell::Colour kWhite{255, 255, 255, 255};

// Form encoding byte by byte: "a b&c" becomes "a+b%26c", and a UTF-8 character becomes one %XX for
// each of its bytes. The unsigned loop variable keeps c >> 4 within 0 to 15, the range of kHex.
void FormEscape(std::string_view s, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

}  // namespace

void from_json(const nlohmann::json& j, ChildWindowOptions& o) {
  // Reset first, so null gives plain defaults and nothing is left from an earlier use. Missing
  // keys also take defaults, but a key of the wrong type throws.
  o = ChildWindowOptions{};
  if (j.is_null()) return;
  o.type = j.value("type", std::string());
  o.title = j.value("title", std::string());
  o.message = j.value("message", std::string());
  o.width = j.value("width", 0);
  o.height = j.value("height", 0);
}

void to_json(nlohmann::json& j, const ChildWindowOptions& o) {
  j = nlohmann::json{{"type", o.type},
                     {"title", o.title},
                     {"message", o.message},
                     {"width", o.width},
                     {"height", o.height}};
}

// Both sides must be at least 1 or neither is used: a "confirm" window asked for as 500 by 0 gets
// 420 by 220.
std::pair<int, int> ResolveChildSize(const std::string& type, int width, int height) {
  if (width >= 1 && height >= 1) return {width, height};
  if (type == "confirm") return {420, 220};
  if (type == "message") return {420, 200};
  return {600, 400};
}

std::string ChildWindowQuery(const std::string& id, const std::string& message,
                             const std::string& title, const std::string& type) {
  std::string out;
  const std::pair<std::string_view, std::string_view> pairs[] = {
      {"id", id}, {"message", message}, {"title", title}, {"type", type}};
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    FormEscape(k, out);
    out += '=';
    FormEscape(v, out);
  }
  return out;
}

std::string ChildWindowService::Open(const ChildWindowOptions& options) {
  std::string id;
  {
    base::WriterMutexLock lock(mu_);
    // The counter never goes back, so an id is not reused after its window closes; a first
    // "confirm" window is "child-confirm-1".
    id = "child-" + options.type + "-" + std::to_string(++counter_);
  }
  auto [width, height] = ResolveChildSize(options.type, options.width, options.height);
  shell::WindowOptions wo;
  wo.name = id;
  wo.title = options.title;
  wo.width = width;
  wo.height = height;
  wo.always_on_top = true;
  wo.resizable = false;
  wo.frameless = true;
  wo.background = kWhite;
  wo.url = "/child.html?" + ChildWindowQuery(id, options.message, options.title, options.type);
  auto win = app_->NewWindow(std::move(wo));
  {
    base::WriterMutexLock lock(mu_);
    // Recorded before the closing handler is attached, so the handler's erase cannot run ahead of
    // the insert.
    windows_[id] = win;
  }
  // Captures this, so the service must outlive its windows. The lock ends before Emit, letting a
  // listener call back into the service.
  win->OnClosing([this, id] {
    {
      base::WriterMutexLock lock(mu_);
      windows_.erase(id);
    }
    // A refused event is logged where it is refused; the window is gone either way.
    (void)app_->Emit("child:closed:" + id);
  });
  win->Centre();
  return id;
}

void ChildWindowService::Close(const std::string& id) {
  std::shared_ptr<shell::Window> win;
  {
    base::ReaderMutexLock lock(mu_);
    auto it = windows_.find(id);
    if (it == windows_.end()) return;
    // The shared pointer keeps the window alive once the lock is gone. Closing under the lock
    // could deadlock, since the closing handler takes mu_ for writing.
    win = it->second;
  }
  win->Close();
}

std::vector<std::string> ChildWindowService::List() {
  base::ReaderMutexLock lock(mu_);
  std::vector<std::string> ids;
  ids.reserve(windows_.size());
  for (const auto& [id, win] : windows_) ids.push_back(id);
  return ids;
}

shell::WindowOptions BrowserWindowOptions() {
  shell::WindowOptions wo;
  wo.name = "fenwyr-browser";
  wo.title = "Fenwyr Browser";
  wo.width = 1100;
  wo.height = 800;
  wo.url = "about:blank";
  wo.hidden = true;
  wo.background = kWhite;
  wo.kind = shell::WindowKind::kWebPage;
  return wo;
}

// Returns the open browser window or creates one. The lock is held throughout, so two simultaneous
// callers cannot each create a window.
base::Result<std::shared_ptr<BrowserWindowHandle>> BrowserWindowFactory::operator()() {
  base::MutexLock lock(state_->mu);
  if (state_->current) return state_->current;
  auto win = host_->NewWindow(BrowserWindowOptions());
  auto handle = std::make_shared<BrowserWindowHandle>(win);
  win->OnClosing([weak_state = std::weak_ptr<State>(state_),
                  weak_handle = std::weak_ptr<BrowserWindowHandle>(handle)] {
    auto state = weak_state.lock();
    if (!state) return;
    base::MutexLock lock(state->mu);
    // Clears the slot only if it still holds this window's handle, so a late closing cannot drop a
    // newer one. The weak references keep the handler from prolonging the life of the state or the
    // handle.
    if (state->current && state->current == weak_handle.lock()) state->current.reset();
  });
  state_->current = handle;
  return handle;
}

// Both lambdas keep the raw host pointer, so UninstallBrowserTool should run before the host is
// destroyed. Without windows, any factory set earlier is cleared.
void InstallBrowserTool(Host* host, bool with_windows) {
  if (with_windows) {
    browser::SetBrowserWindowFactory([factory = BrowserWindowFactory(host)]() mutable
                                     -> base::Result<std::shared_ptr<browser::BrowserWindow>> {
      auto win = factory();
      if (!win) return base::Fail(win.error());
      return std::shared_ptr<browser::BrowserWindow>(std::move(*win));
    });
  } else {
    browser::SetBrowserWindowFactory(nullptr);
  }
  browser::SetBrowserEventEmitter([host](std::string_view name, std::string_view payload) {
    (void)host->Emit(name, base::Json(std::string(payload)));
  });
}

void UninstallBrowserTool() {
  browser::SetBrowserWindowFactory(nullptr);
  browser::SetBrowserEventEmitter(nullptr);
}

}  // namespace fenwyr::app
