#pragma once

// Child windows (small dialog pages of the interface) and the agent's browser window.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/app/host.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/tools/browser/browser.h"

namespace fenwyr::app {

struct ChildWindowOptions {
  std::string type;
  std::string title;
  std::string message;
  int width = 0;  // below 1: the type's default size
  int height = 0;
};
// Keys "type", "title", "message", "width", "height"; missing keys keep their zero values.
void from_json(const nlohmann::json& j, ChildWindowOptions& o);
void to_json(nlohmann::json& j, const ChildWindowOptions& o);

// The window size for a type: when either requested value is below 1, both become the type's
// default ("confirm" 420x220, "message" 420x200, else 600x400).
std::pair<int, int> ResolveChildSize(const std::string& type, int width, int height);

// Form-encoded "id=..&message=..&title=..&type=.." (space as "+").
std::string ChildWindowQuery(const std::string& id, const std::string& message,
                             const std::string& title, const std::string& type);

class ChildWindowService {
 public:
  // Start-up attaches the host before any call can arrive.
  void AttachApp(Host* host) { app_ = host; }

  // Opens a child window and returns its id ("child-<type>-<n>").
  std::string Open(const ChildWindowOptions& options);
  // Closes the window with that id; an unknown id does nothing.
  void Close(const std::string& id);
  // The ids of the open child windows, in no particular order.
  std::vector<std::string> List();

 private:
  Host* app_ = nullptr;
  base::SharedMutex mu_;
  int counter_ GUARDED_BY(mu_) = 0;
  std::map<std::string, std::shared_ptr<shell::Window>> windows_ GUARDED_BY(mu_);
};

// The agent's browser window: arbitrary web pages, never the bridge.
class BrowserWindowHandle : public browser::BrowserWindow {
 public:
  explicit BrowserWindowHandle(std::shared_ptr<shell::Window> win)
      : win_(std::move(win)), closed_(std::make_shared<std::atomic<bool>>(false)) {
    win_->OnClosing([closed = closed_] { closed->store(true); });
  }
  void SetURL(const std::string& url) override { win_->Navigate(url); }
  void ExecJS(const std::string& script) override { win_->RunScript(script); }
  void Show() override { win_->Show(); }
  bool Closed() const override { return closed_->load(); }

 private:
  std::shared_ptr<shell::Window> win_;
  std::shared_ptr<std::atomic<bool>> closed_;
};

// Makes the browser window on first use and hands out the same one until it is closed; the next
// call after that makes a new one.
class BrowserWindowFactory {
 public:
  explicit BrowserWindowFactory(Host* host) : state_(std::make_shared<State>()), host_(host) {}
  base::Result<std::shared_ptr<BrowserWindowHandle>> operator()();

 private:
  struct State {
    base::Mutex mu;  // also held while a window is made
    std::shared_ptr<BrowserWindowHandle> current GUARDED_BY(mu);
  };
  std::shared_ptr<State> state_;
  Host* host_;
};

shell::WindowOptions BrowserWindowOptions();

// Gives the browser tool its window factory over `host` (only where windows can be shown) and
// the emitter of its "diag:browser" events; `host` must outlive them until UninstallBrowserTool.
void InstallBrowserTool(Host* host, bool with_windows);
void UninstallBrowserTool();

}  // namespace fenwyr::app
