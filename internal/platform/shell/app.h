#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/platform/shell/assets.h"
#include "internal/platform/shell/binder.h"
#include "internal/platform/shell/events.h"

namespace fenwyr::shell {

struct Colour {
  uint8_t r = 0, g = 0, b = 0, a = 255;
};

enum class WindowKind {
  kApplication,  // the application's own documents, with the bridge
  kWebPage,      // arbitrary sites: never the bridge, its own ephemeral data store
};

struct WindowOptions {
  std::string name;
  std::string title;
  int width = 0;  // 0: the shell's default size
  int height = 0;
  int min_width = 0;  // 0: no minimum
  int min_height = 0;
  bool always_on_top = false;
  bool resizable = true;
  bool frameless = false;
  bool hidden = false;
  bool hidden_from_taskbar = false;
  // kApplication: a path of the embedded tree ("/", "/child.html?id=..."); kWebPage: any URL.
  std::string url = "/";
  std::optional<Colour> background;
  WindowKind kind = WindowKind::kApplication;
};

// A window of the application. Every method may be called from any thread; the work happens on
// the GUI loop in call order. After the window has closed, calls do nothing.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& name() const = 0;
  virtual WindowKind kind() const = 0;

  virtual void Show() = 0;
  virtual void Hide() = 0;
  // Out of minimised, maximised or full-screen state.
  virtual void Restore() = 0;
  virtual void Focus() = 0;
  virtual void Centre() = 0;
  virtual void Close() = 0;
  virtual void Minimise() = 0;
  virtual void Maximise() = 0;
  // Leaves full screen, else restores a maximised window, else maximises it.
  virtual void ToggleMaximise() = 0;
  virtual void SetTitle(std::string title) = 0;
  // An application window takes embedded paths, a web page window any URL.
  virtual void Navigate(std::string url) = 0;
  virtual void RunScript(std::string script) = 0;
  // Moves the window with the pointer (the title bar of a frameless window).
  virtual void StartDrag() = 0;

  // `fn` runs once when the window closes, by its frame or by Close (not when the application
  // quits with the window open).
  virtual void OnClosing(std::function<void()> fn) = 0;
};

enum class Backend {
  kAuto,     // windows when a display is available, else the browser mode
  kDesktop,  // GTK/WebKit windows
  kBrowser,  // the interface served on 127.0.0.1 to a browser
};

struct AppOptions {
  std::string name;
  std::string description;
  const AssetTree* assets = nullptr;  // must outlive the application
  Backend backend = Backend::kAuto;
  int port = 0;  // browser mode; 0 picks a free port
  // Browser mode: `port` is only wished for (a relaunch keeps the address a page has); when it
  // is taken a free one serves.
  bool port_preferred = false;
  // Browser mode: the bridge's token (64 hex digits), handed down by a relaunch so that an open
  // page goes on with it; anything else gets a new random one.
  std::string token;
  // Browser mode: told the interface's address (with its token) once it is served. Unset, the
  // shell prints "Fenwyr interface: <url>" on standard output.
  std::function<void(const std::string& url)> on_browser_ready;
  // Opens an address in the system browser for a page; it refuses anything but absolute http and
  // https. Unset, pages cannot open addresses.
  std::function<base::Status(const std::string& url)> open_url;
  // Runs once, on the first call from an application page: the page loaded and its scripts run.
  std::function<void()> on_first_call;
};

class Core;

// Where the browser mode serves the bridge.
struct BridgeAddress {
  int port = 0;
  std::string token;
  // A page was connected (an event stream open) when the loop ended.
  bool page_open = false;
};

// GTK belongs to the thread that started it. Called where GTK is used, this aborts with `what`
// when another thread gets there; before the desktop backend starts, and in browser mode, it
// checks nothing.
void AssertGuiThread(const char* what);

// The GTK/WebKit code lives in a module of its own next to the executable (or in the installed
// library folder), loaded when the first window is about to open, so that browser mode never maps
// the GUI libraries. Loads it once; later calls return the first result. Ok at once where that
// code is linked into the program.
base::Status LoadDesktopModule();
// Where the desktop module is looked for, in that order; empty when the program has none.
std::vector<std::string> DesktopModuleCandidates();

// For a program that may open windows, before it starts any thread: the toolkit's settings that
// keep GTK and WebKit from starting a GL driver in this process (application windows paint
// without GL, and WebGL runs in the web process). Settings the user gave are kept. The first
// window takes them back once the toolkit has read them, so that no program started later
// inherits them; so does the shell when no window can open.
void PrepareWindowEnvironment();

// The window application: bound services, windows, the event bus, shutdown hooks and the loop.
class Application {
 public:
  static base::Result<std::unique_ptr<Application>> New(AppOptions options);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Bind services and register events before Run.
  Binder& binder();
  EventRegistry& events();

  bool browser_mode() const;
  // Browser mode: the bridge's port and token; nullopt with windows.
  std::optional<BridgeAddress> bridge_address() const;
  // Run ended by SIGINT or SIGTERM (the user's stop), not by Quit.
  bool stopped_by_signal() const;
  // Done when the application shuts down; bound methods get a child of it.
  base::Context context() const;

  std::shared_ptr<Window> NewWindow(WindowOptions options);

  // Sends an event with at most one value to every application page, in emission order. A value
  // of another type than the one registered for the name is refused (and logged).
  base::Status Emit(std::string_view name, std::optional<base::Json> data = std::nullopt);
  // For a notice that must be seen once: in browser mode, where no page may be open yet, it is
  // kept until the first page connects.
  base::Status EmitOnce(std::string_view name, std::optional<base::Json> data = std::nullopt);

  // Hooks run in the order added, after the loop ends and before the context is cancelled.
  void OnShutdown(std::function<void()> hook);
  // Ends Run; safe from any thread and from signal-driven paths, idempotent.
  void Quit();
  // Runs the loop until Quit (or SIGINT/SIGTERM), then the shutdown hooks.
  base::Status Run();

 private:
  explicit Application(std::unique_ptr<Core> core);
  std::unique_ptr<Core> core_;
};

}  // namespace fenwyr::shell
