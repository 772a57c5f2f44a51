/*
 * Records what the code under test asks of its windows, tray and host, in public fields a test
 * reads afterwards. FakeHost creates the windows and trays and remembers them. Its mutex guards
 * windows and events, and its condition variable lets a test wait for an event from another
 * thread. Each window guards its closed flag and closing handlers with a mutex of its own.
 */
#pragma once

// A host without a display for the window and tray tests.

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/app/host.h"

namespace fenwyr::app::testing {

class FakeWindow : public shell::Window {
 public:
  explicit FakeWindow(shell::WindowOptions o) : options(std::move(o)) {}
  const std::string& name() const override { return options.name; }
  shell::WindowKind kind() const override { return options.kind; }
  void Show() override { ops.push_back("show"); }
  void Hide() override { ops.push_back("hide"); }
  void Restore() override { ops.push_back("restore"); }
  void Focus() override { ops.push_back("focus"); }
  void Centre() override { ops.push_back("centre"); }
  // Takes the handlers out under the lock and runs them after releasing it, so a handler may call
  // back into this window without deadlock. A second Close returns early, so no handler runs
  // twice.
  void Close() override {
    std::vector<std::function<void()>> run;
    {
      std::lock_guard lock(mu);
      if (closed) return;
      closed = true;
      run.swap(handlers);
    }
    for (auto& fn : run) fn();
  }
  void Minimise() override {}
  void Maximise() override {}
  void ToggleMaximise() override {}
  void SetTitle(std::string) override {}
  void Navigate(std::string url) override { ops.push_back("navigate " + url); }
  void RunScript(std::string script) override { ops.push_back("script " + script); }
  void StartDrag() override {}
  void OnClosing(std::function<void()> fn) override {
    std::lock_guard lock(mu);
    // A handler registered after the close is dropped, neither kept nor run.
    if (!closed) handlers.push_back(std::move(fn));
  }

  shell::WindowOptions options;
  // Calls in the order they came, with the argument where there is one: Show, then Navigate("/")
  // gives "show", "navigate /".
  std::vector<std::string> ops;
  std::mutex mu;
  bool closed = false;
  std::vector<std::function<void()>> handlers;
};

class FakeTray : public Tray {
 public:
  void SetIcon(std::string_view png) override { icon = png; }
  void SetDarkModeIcon(std::string_view png) override { dark_icon = png; }
  void AttachWindow(std::shared_ptr<shell::Window> w, int off) override {
    panel = std::move(w);
    offset = off;
  }
  void SetMenu(std::vector<TrayMenuItem> m) override { menu = std::move(m); }
  void OpenMenuOnRightClick() override { right_click_menu = true; }

  std::string icon, dark_icon;
  std::shared_ptr<shell::Window> panel;
  int offset = 0;
  std::vector<TrayMenuItem> menu;
  bool right_click_menu = false;
};

struct Emitted {
  std::string name;
  std::optional<base::Json> data;
};

class FakeHost : public Host {
 public:
  std::shared_ptr<shell::Window> NewWindow(shell::WindowOptions o) override {
    auto w = std::make_shared<FakeWindow>(std::move(o));
    std::lock_guard lock(mu);
    // Kept as FakeWindow so tests reach ops without a cast; the shared pointer also keeps the
    // window readable after its user drops it.
    windows.push_back(w);
    return w;
  }
  base::Status Emit(std::string_view name, std::optional<base::Json> data) override {
    std::lock_guard lock(mu);
    events.push_back({std::string(name), std::move(data)});
    cv.notify_all();
    return base::Ok();
  }
  void Quit() override { quits++; }
  std::unique_ptr<Tray> NewTray() override {
    if (!has_tray) return nullptr;
    auto t = std::make_unique<FakeTray>();
    // The caller owns the tray, so this pointer is good only while the caller keeps it.
    trays.push_back(t.get());
    return t;
  }

  // Returns a copy made under the lock, so a test can walk it while other threads still emit.
  std::vector<Emitted> Events() {
    std::lock_guard lock(mu);
    return events;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<FakeWindow>> windows;
  std::vector<Emitted> events;
  std::vector<FakeTray*> trays;
  bool has_tray = true;
  int quits = 0;
};

}  // namespace fenwyr::app::testing
