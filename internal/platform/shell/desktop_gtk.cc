// GTK 3 + WebKitGTK windows. Every GTK call runs on the GUI thread: other threads post closures
// to one queue that an idle source drains in order, so window operations and events keep the
// order in which they were asked for.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include "internal/base/env.h"
#include "internal/base/gobject_ptr.h"
#include "internal/base/mutex.h"
#include "internal/platform/shell/core.h"

namespace fenwyr::shell {
namespace {

using base::Json;

// Hosts WebKit pages in GTK windows and carries messages between those pages and the application
// core. NewWindow hands back a window at once and queues its real creation; later operations on it
// go through Gui into the same queue, so they run after Create. Page messages enter at
// OnScriptMessage, and OnMessage sorts them into calls, events, window operations and runtime
// services; replies and events go back as scripts through Dispatch. Application windows share one
// web context that serves the embedded assets, while a web page window has its own context and no
// message handler. The backend must be made, run and shut down on one thread, with Start before
// Run.
constexpr const char* kScheme = "fenwyr";
// Must keep kScheme as its scheme part: Load builds addresses from this, while WebKit routes
// requests by the registered kScheme.
constexpr std::string_view kAppOrigin = "fenwyr://app";
// Used for each dimension whose option is zero or negative, so a window given only a width of 1000
// opens at 1000 by 600.
constexpr int kDefaultWidth = 800;
constexpr int kDefaultHeight = 600;

class DesktopBackend;

// Closures for the GUI thread, run in the order posted.
class GuiQueue {
 public:
  // Callable from any thread. The lock is held across g_idle_add_full on purpose: Drain needs the
  // same lock before it clears source_, so it cannot run between attaching the source and storing
  // its id, which would leave a stale id here and stop later posts from scheduling a drain.
  void Post(std::function<void()> fn) {
    base::MutexLock lock(mu_);
    jobs_.push_back(std::move(fn));
    // One pending source serves the whole queue; the closure just added will be taken by it.
    if (source_ != 0) return;
    // G_PRIORITY_DEFAULT rather than the usual idle priority, so queued work competes equally with
    // input events and is not held back behind redraws.
    source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &GuiQueue::Drain, this, nullptr);
  }

  // Drops what is still queued; the queue must not be reached after this.
  void Cancel() {
    base::MutexLock lock(mu_);
    // source_ is zero once a drain has begun, so a source that is already removing itself is not
    // removed a second time.
    if (source_ != 0) g_source_remove(source_);
    source_ = 0;
    jobs_.clear();
  }

 private:
  static gboolean Drain(gpointer self) {
    auto* q = static_cast<GuiQueue*>(self);
    std::deque<std::function<void()>> jobs;
    {
      // Takes the whole batch and clears source_ in one locked step. A Post that comes later finds
      // source_ zero and attaches a new source, so its closure is not stranded.
      base::MutexLock lock(q->mu_);
      jobs.swap(q->jobs_);
      q->source_ = 0;
    }
    AssertGuiThread("shell: GUI queue");
    // Run without the lock, because a job may itself call Post. Such a closure lands in the next
    // batch, after everything in this one, which keeps the posting order. A job that quits the
    // main loop does not stop the rest of its batch.
    for (auto& job : jobs) job();
    return G_SOURCE_REMOVE;
  }

  base::Mutex mu_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  guint source_ GUARDED_BY(mu_) = 0;  // the pending idle source
};

// Null counts as no match, since WebKit returns a null address for a view that has loaded nothing
// yet.
bool StartsWith(const char* s, std::string_view prefix) {
  return s != nullptr && std::string_view(s).starts_with(prefix);
}

// Our documents are "fenwyr://app/<path>".
bool IsAppURI(const char* uri) { return StartsWith(uri, std::string(kAppOrigin) + "/"); }

// "http:" and "https:" addresses, the scheme in any case.
bool IsWebAddress(const char* uri) {
  if (uri == nullptr) return false;
  std::string_view u(uri);
  auto has_scheme = [&](std::string_view scheme) {
    return u.size() > scheme.size() && u[scheme.size()] == ':' &&
           g_ascii_strncasecmp(uri, scheme.data(), scheme.size()) == 0;
  };
  return has_scheme("http") || has_scheme("https");
}

// Must be owned by a shared_ptr, as weak_from_this and shared_from_this depend on it. GTK
// callbacks receive a plain pointer, which self_ keeps valid from Create until the widget is
// destroyed. A caller may hold the object longer; window_ is then null and operations on it do
// nothing.
class GtkWindowImpl : public WindowBase, public std::enable_shared_from_this<GtkWindowImpl> {
 public:
  GtkWindowImpl(DesktopBackend& backend, Core& core, WindowOptions options)
      : WindowBase(std::move(options)), backend_(backend), core_(core) {}

  // GUI thread.
  void Create();
  void Destroy();
  void Dispatch(const std::string& script);

  // Shows the web view along with the window, which matters for a window created hidden: its child
  // has not been shown yet either.
  void Show() override {
    Gui([](GtkWindowImpl& w) { gtk_widget_show_all(w.window_); });
  }
  void Hide() override {
    Gui([](GtkWindowImpl& w) { gtk_widget_hide(w.window_); });
  }
  // The two states are tested separately because a window can be both full screen and maximised,
  // and both must be undone. Iconifying needs no test, as deiconifying a window that is not
  // iconified changes nothing.
  void Restore() override {
    Gui([](GtkWindowImpl& w) {
      if (w.state_ & GDK_WINDOW_STATE_FULLSCREEN) gtk_window_unfullscreen(w.gtk_window());
      if (w.state_ & GDK_WINDOW_STATE_MAXIMIZED) gtk_window_unmaximize(w.gtk_window());
      gtk_window_deiconify(w.gtk_window());
    });
  }
  void Focus() override {
    Gui([](GtkWindowImpl& w) { gtk_window_present(w.gtk_window()); });
  }
  void Centre() override {
    Gui([](GtkWindowImpl& w) { w.CentreNow(); });
  }
  void Close() override {
    Gui([](GtkWindowImpl& w) { gtk_window_close(w.gtk_window()); });
  }
  void Minimise() override {
    Gui([](GtkWindowImpl& w) { gtk_window_iconify(w.gtk_window()); });
  }
  void Maximise() override {
    Gui([](GtkWindowImpl& w) { gtk_window_maximize(w.gtk_window()); });
  }
  // Undoes one state per call: a window that is both full screen and maximised first leaves full
  // screen, and only a second call unmaximises it.
  void ToggleMaximise() override {
    Gui([](GtkWindowImpl& w) {
      if (w.state_ & GDK_WINDOW_STATE_FULLSCREEN) {
        gtk_window_unfullscreen(w.gtk_window());
      } else if (w.state_ & GDK_WINDOW_STATE_MAXIMIZED) {
        gtk_window_unmaximize(w.gtk_window());
      } else {
        gtk_window_maximize(w.gtk_window());
      }
    });
  }
  void SetTitle(std::string title) override {
    Gui([title = std::move(title)](GtkWindowImpl& w) {
      gtk_window_set_title(w.gtk_window(), title.c_str());
    });
  }
  void Navigate(std::string url) override {
    Gui([url = std::move(url)](GtkWindowImpl& w) { w.Load(url); });
  }
  void RunScript(std::string script) override {
    Gui([script = std::move(script)](GtkWindowImpl& w) { w.Evaluate(script); });
  }
  void StartDrag() override {
    Gui([](GtkWindowImpl& w) { w.StartDragNow(); });
  }

 private:
  GtkWindow* gtk_window() const { return GTK_WINDOW(window_); }

  // Runs `fn` on the GUI thread while the window exists.
  template <typename F>
  void Gui(F fn);

  void Load(const std::string& url);
  void Evaluate(const std::string& script);
  void CentreNow();
  void StartDragNow();
  void OnMessage(const std::string& text);
  // The page's runtime services: file dialogs, the clipboard and the system browser.
  using RuntimeReply = std::function<void(base::Result<Json>)>;
  void OnRuntime(const Json& msg);
  void ShowFileChooser(const std::string& op, const Json& args, RuntimeReply reply);

  static void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                              gpointer self);
  static void OnWebPageDownload(WebKitWebContext*, WebKitDownload* download, gpointer self);
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self);
  static gboolean OnWindowState(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static void OnDestroy(GtkWidget*, gpointer self);

  DesktopBackend& backend_;
  Core& core_;
  // GUI thread only.
  GtkWidget* window_ = nullptr;
  // Borrowed: the window owns the view through its container. Set before window_ in Create and
  // cleared with it in OnDestroy, so on the GUI thread a non-null window_ means view_ can be used.
  WebKitWebView* view_ = nullptr;
  base::GObjectPtr<WebKitWebContext> own_context_;  // a web page window's ephemeral context
  // The last state reported to OnWindowState. It changes when the report arrives, not when a
  // change is asked for.
  GdkWindowState state_ = GdkWindowState(0);
  std::shared_ptr<GtkWindowImpl> self_;  // keeps the window alive until GTK destroys it
};

class DesktopBackend : public BackendImpl {
 public:
  explicit DesktopBackend(Core& core) : core_(core) {}
  // Shutdown comes first because closing windows still uses the backend. Cancel then drops queued
  // closures, which hold a plain pointer to this object and must not run after it is gone.
  ~DesktopBackend() override {
    Shutdown();
    gui.Cancel();
  }

  base::Status Start() override {
    // The null context is the default one, the same that g_idle_add_full attaches to; without that
    // match the queue would not drain while this loop runs. A non-null loop_ also marks the
    // backend as started and not yet shut down.
    loop_ = g_main_loop_new(nullptr, FALSE);
    return base::Ok();
  }

  void Run() override {
    AssertGuiThread("shell: main loop");
    // GLib calls OnSignal from the main loop and not inside the signal handler itself, so the
    // core's ordinary code may run there.
    guint sigint = g_unix_signal_add(SIGINT, &DesktopBackend::OnSignal, &core_);
    guint sigterm = g_unix_signal_add(SIGTERM, &DesktopBackend::OnSignal, &core_);
    g_main_loop_run(loop_);
    g_source_remove(sigint);
    g_source_remove(sigterm);
  }

  // Posted rather than called directly, so any thread may ask. It also covers a quit that comes
  // before Run: the closure waits until the loop is running, whereas an earlier g_main_loop_quit
  // would be undone when g_main_loop_run starts. Shutdown may have cleared loop_ by then, hence
  // the test.
  void Quit() override {
    gui.Post([this] {
      if (loop_ != nullptr) g_main_loop_quit(loop_);
    });
  }

  void Shutdown() override {
    // Makes a second call harmless; the destructor calls this again after an explicit shutdown.
    if (loop_ == nullptr) return;
    AssertGuiThread("shell: shutdown");
    // Still on the GUI thread after the loop: close what is open without running handlers.
    auto windows = windows_;
    // Walks a copy because each Destroy runs OnDestroy at once, and that calls Forget, which
    // removes the entry from windows_ during the loop.
    for (auto& w : windows) w->Destroy();
    windows_.clear();
    // Released after the windows, whose views were created on this context.
    app_context_.reset();
    g_main_loop_unref(loop_);
    loop_ = nullptr;
  }

  std::shared_ptr<Window> NewWindow(WindowOptions options) override {
    auto w = std::make_shared<GtkWindowImpl>(*this, core_, std::move(options));
    // Counted on the calling thread before anything is queued, so the window counts as open from
    // the moment the caller has it. OnDestroy makes the matching WindowClosed call.
    core_.WindowOpened(*w);
    // Queued before the window is returned, so operations the caller then asks for run after
    // Create. The closure holds a shared pointer, so the window gets created even if the caller
    // drops its own.
    gui.Post([this, w] {
      windows_.push_back(w);
      w->Create();
      // Its view and web process have read the toolkit's settings.
      RestoreWindowEnvironment();
    });
    return w;
  }

  void Deliver(const std::string& name, const Json& data) override {
    // The script is built once on the calling thread, and only the finished text crosses to the
    // GUI thread. Its && guard skips a page that has not yet defined the dispatch function; the
    // event is not kept for that page.
    Json msg = {{"kind", "event"}, {"name", name}, {"data", data}};
    std::string script =
        "window.__fenwyr_dispatch && window.__fenwyr_dispatch(" + base::WriteJSON(msg) + ");";
    gui.Post([this, script = std::move(script)] {
      for (auto& w : windows_) {
        if (w->kind() == WindowKind::kApplication) w->Dispatch(script);
      }
    });
  }

  // GUI thread.
  WebKitWebContext* AppContext();
  // Drops only the list's reference. OnDestroy calls this while holding another one, so the window
  // is not deleted underneath it.
  void Forget(GtkWindowImpl* w) {
    windows_.remove_if([w](const auto& p) { return p.get() == w; });
  }

  GuiQueue gui;

 private:
  static gboolean OnSignal(gpointer core) {
    static_cast<Core*>(core)->QuitBySignal();
    // Keeps the source installed, so a repeated signal comes here again and the id that Run
    // removes afterwards is still valid.
    return G_SOURCE_CONTINUE;
  }
  static void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer self);

  Core& core_;
  GMainLoop* loop_ = nullptr;
  // GUI thread only.
  std::list<std::shared_ptr<GtkWindowImpl>> windows_;
  base::GObjectPtr<WebKitWebContext> app_context_;
};

// ---- DesktopBackend

WebKitWebContext* DesktopBackend::AppContext() {
  // Made when the first application window needs it and shared by later ones, so the scheme is
  // registered once and the pages share their storage.
  if (app_context_) return app_context_.get();
  base::GObjectPtr<WebKitWebsiteDataManager> data;
  if (auto dir = base::AppDataDir(); dir) {
    // Local storage of the interface persists; the folder is the user's alone.
    std::string base_dir = *dir + "/webview";
    std::string cache_dir = base_dir + "/cache";
    // Creating the deeper folder creates base_dir on the way, both with mode 0700.
    g_mkdir_with_parents(cache_dir.c_str(), 0700);
    data.reset(webkit_website_data_manager_new("base-data-directory", base_dir.c_str(),
                                               "base-cache-directory", cache_dir.c_str(), nullptr));
  } else {
    // With no data folder the interface still works, but its storage lasts only as long as this
    // context.
    data.reset(webkit_website_data_manager_new_ephemeral());
  }
  app_context_.reset(webkit_web_context_new_with_website_data_manager(data.get()));
  webkit_web_context_register_uri_scheme(app_context_.get(), kScheme,
                                         &DesktopBackend::OnSchemeRequest, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(app_context_.get());
  // Secure keeps WebKit from treating the application's pages as insecure content, and
  // CORS-enabled lets cross-origin requests to the scheme go through the CORS rules instead of
  // being refused outright.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  return app_context_.get();
}

void DesktopBackend::OnSchemeRequest(WebKitURISchemeRequest* request, gpointer self) {
  auto* backend = static_cast<DesktopBackend*>(self);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const Asset* asset = nullptr;
  if (IsAppURI(uri) && path != nullptr && backend->core_.options.assets != nullptr) {
    asset = backend->core_.options.assets->Find(path);
  }
  if (asset == nullptr) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri);
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  auto bytes = ReadAsset(*asset);
  if (!bytes) {
    backend->core_.log.Error("embedded file unreadable", {logx::Err(bytes.error())});
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_FAILED, "unreadable: %s", uri);
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  // A decoded file's buffer goes when WebKit has read the stream.
  GBytes* data = g_bytes_new_with_free_func(
      bytes->view().data(), bytes->view().size(),
      [](gpointer keeper) { delete static_cast<std::shared_ptr<const void>*>(keeper); },
      new std::shared_ptr<const void>(bytes->keeper()));
  // The heap-allocated shared pointer above keeps the data alive for GBytes, which can carry only
  // a plain pointer. The stream takes its own reference, so ours is dropped right after; the last
  // release deletes the shared pointer.
  base::GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(data));
  g_bytes_unref(data);
  base::GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(asset->size)));
  std::string mime(asset->mime);
  webkit_uri_scheme_response_set_content_type(response.get(), mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (asset->IsDocument()) {
    soup_message_headers_append(headers, "Content-Security-Policy",
                                std::string(kDocumentCSP).c_str());
  }
  // Takes ownership of the headers, so they are not freed here.
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// ---- GtkWindowImpl

template <typename F>
void GtkWindowImpl::Gui(F fn) {
  // A weak pointer, so a queued operation does not prolong the window's life. The lock inside the
  // closure then holds the object for the length of the call, and the window_ test skips windows
  // that GTK has already destroyed.
  std::weak_ptr<GtkWindowImpl> weak = weak_from_this();
  backend_.gui.Post([weak, fn = std::move(fn)]() mutable {
    auto w = weak.lock();
    if (w && w->window_ != nullptr) fn(*w);
  });
}

void GtkWindowImpl::Create() {
  AssertGuiThread("shell: create window");
  // A deliberate cycle: the object owns itself while the widget exists, because GTK callbacks hold
  // only a plain pointer. OnDestroy breaks it.
  self_ = shared_from_this();
  const bool app = options_.kind == WindowKind::kApplication;
  if (app) {
    base::GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
    // Connected before the handler name is registered, so no message can arrive while nobody
    // listens. The signal detail and the registered name must be the same text.
    g_signal_connect(content.get(), "script-message-received::fenwyr",
                     G_CALLBACK(&GtkWindowImpl::OnScriptMessage), this);
    webkit_user_content_manager_register_script_message_handler(content.get(), "fenwyr");
    // Context and content manager can be given only at construction, hence g_object_new with
    // properties.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", backend_.AppContext(),
                                         "user-content-manager", content.get(),
                                         "default-content-security-policy",
                                         std::string(kDocumentCSP).c_str(), nullptr));
    // The interface is a document: painted without the GL compositor, its web process needs
    // some 100 MB less (bench/startup/run.sh), and it uses neither 3D transforms nor WebGL.
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view_),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  } else {
    // Arbitrary sites: no message handler, no scheme, nothing shared with the application.
    base::GObjectPtr<WebKitWebsiteDataManager> data(webkit_website_data_manager_new_ephemeral());
    own_context_.reset(webkit_web_context_new_with_website_data_manager(data.get()));
    // Left alone, a site's attachment is written under the user's home with a name it picks.
    g_signal_connect(own_context_.get(), "download-started",
                     G_CALLBACK(&GtkWindowImpl::OnWebPageDownload), this);
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(own_context_.get()));
  }
  // Connected for both kinds and before Load, so even the first navigation passes through the
  // policy.
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkWindowImpl::OnDecidePolicy), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = gtk_window();
  gtk_window_set_title(win, options_.title.c_str());
  gtk_window_set_default_size(win, options_.width > 0 ? options_.width : kDefaultWidth,
                              options_.height > 0 ? options_.height : kDefaultHeight);
  // Either limit is enough to set the hint; the other is passed as given, so a minimum of 400 by 0
  // limits only the width.
  if (options_.min_width > 0 || options_.min_height > 0) {
    GdkGeometry geometry = {};
    geometry.min_width = options_.min_width;
    geometry.min_height = options_.min_height;
    gtk_window_set_geometry_hints(win, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(win, options_.resizable);
  gtk_window_set_decorated(win, !options_.frameless);
  gtk_window_set_keep_above(win, options_.always_on_top);
  gtk_window_set_skip_taskbar_hint(win, options_.hidden_from_taskbar);
  if (options_.background) {
    const Colour& c = *options_.background;
    // GDK wants each channel from 0 to 1: 51 becomes 0.2 and 255 becomes 1.0, alpha included.
    GdkRGBA rgba = {c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
    webkit_web_view_set_background_color(view_, &rgba);
  }
  // The container takes over the view's floating reference; from here the view lives and dies with
  // the window.
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "window-state-event", G_CALLBACK(&GtkWindowImpl::OnWindowState), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&GtkWindowImpl::OnDestroy), this);
  Load(options_.url);
  // A hidden window still loads its page now; Show makes it visible later.
  if (!options_.hidden) gtk_widget_show_all(window_);
}

// Destroys at once, with OnDestroy finished before this returns, whereas Close only asks. Does
// nothing when the widget was not created or is already gone.
void GtkWindowImpl::Destroy() {
  AssertGuiThread("shell: destroy window");
  if (window_ != nullptr) gtk_widget_destroy(window_);
}

void GtkWindowImpl::OnDestroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  // Takes the self-reference into a local, which ends the cycle yet keeps the object alive to the
  // end of this function. Clearing self_ directly could delete the object here, as it may be the
  // last reference.
  auto keep = std::move(w->self_);
  w->window_ = nullptr;
  w->view_ = nullptr;
  // WebKit may hold the context beyond the reset below, and the download handler would then be
  // called with a pointer to a deleted window.
  if (w->own_context_) g_signal_handlers_disconnect_by_data(w->own_context_.get(), w);
  w->own_context_.reset();
  w->backend_.Forget(w);
  // Closing handlers are skipped while the application quits, but the close is still counted.
  // MarkClosed returns true only the first time, so WindowClosed is called once per window.
  if (w->MarkClosed(!w->core_.quitting())) w->core_.WindowClosed(*w);
}

void GtkWindowImpl::Load(const std::string& url) {
  if (options_.kind == WindowKind::kWebPage) {
    // The same addresses that DecideWebPagePolicy admits; keep the two in step, or an accepted
    // load would be stopped as a navigation.
    if (!IsWebAddress(url.c_str()) && url != "about:blank") {
      core_.log.Warn("web page window refused an address that is not http or https",
                     {{"url", url}});
      return;
    }
    webkit_web_view_load_uri(view_, url.c_str());
    return;
  }
  std::string uri;
  if (url.starts_with("/")) {
    uri = std::string(kAppOrigin) + url;
  } else if (IsAppURI(url.c_str())) {
    uri = url;
  } else {
    core_.log.Warn("application window refused an outside address", {{"url", url}});
    return;
  }
  webkit_web_view_load_uri(view_, uri.c_str());
}

void GtkWindowImpl::Evaluate(const std::string& script) {
  // Started without a callback, so the script's value and errors are dropped. view_ must be set,
  // which callers ensure by testing window_.
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void GtkWindowImpl::Dispatch(const std::string& script) {
  AssertGuiThread("shell: dispatch to page");
  // Messages go only to the application's own page. If the view is elsewhere or has no address
  // yet, the message is dropped, not stored.
  if (window_ != nullptr && IsAppURI(webkit_web_view_get_uri(view_))) Evaluate(script);
}

void GtkWindowImpl::CentreNow() {
  GdkWindow* gdk = gtk_widget_get_window(window_);
  // A window not yet realised has no GDK window or monitor to measure, so GTK is told to centre it
  // when it is first shown.
  if (gdk == nullptr) {
    gtk_window_set_position(gtk_window(), GTK_WIN_POS_CENTER);
    return;
  }
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, gdk);
  if (monitor == nullptr) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  int width = 0, height = 0;
  gtk_window_get_size(gtk_window(), &width, &height);
  // Centres in the work area, which leaves out panels. With an area of 1920 by 1050 at (0, 30) and
  // a window of 800 by 600, x is 0 + 560 and y is 30 + 225 = 255.
  gtk_window_move(gtk_window(), area.x + (area.width - width) / 2,
                  area.y + (area.height - height) / 2);
}

void GtkWindowImpl::StartDragNow() {
  // Unmaximised first so that the window is free to follow the pointer.
  if (state_ & GDK_WINDOW_STATE_MAXIMIZED) gtk_window_unmaximize(gtk_window());
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  int x = 0, y = 0;
  // The request comes from a script message, not a GTK button event, so the pointer position is
  // asked for here. For the same reason the drag below names button 1 and the current time itself.
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(gtk_window(), 1, x, y, GDK_CURRENT_TIME);
}

void GtkWindowImpl::OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                    gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  // Only our own documents speak to the application.
  if (w->view_ == nullptr || !IsAppURI(webkit_web_view_get_uri(w->view_))) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // Pages send JSON as text; a value of any other type is dropped without a reply.
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  std::string message(text);
  g_free(text);
  w->OnMessage(message);
}

void GtkWindowImpl::OnMessage(const std::string& text) {
  auto parsed = base::ParseJSON(text);
  if (!parsed || !parsed->is_object()) {
    core_.log.Warn("bridge message is not a JSON object");
    return;
  }
  Json msg = std::move(*parsed);
  const std::string kind = msg.value("kind", "");
  // A message of unknown kind falls through all branches and is ignored.
  if (kind == "call") {
    // Read before msg is moved into the call. It stays a Json value so the page gets back exactly
    // what it sent, or 0 if it sent none.
    Json seq = msg.value("seq", Json(0));
    std::weak_ptr<GtkWindowImpl> weak = weak_from_this();
    // Captured separately because the reply arrives on a pool thread, where the window may be
    // gone. The weak pointer is locked only on the GUI thread, so a pool thread never holds the
    // window.
    GuiQueue* gui = &backend_.gui;
    core_.CallAsync(std::move(msg), [weak, gui, seq](Json reply) {
      Json out = {{"kind", "reply"}, {"seq", seq}};
      // Merges the reply's fields beside the two above: {"result": 5} for call 7 becomes an object
      // with kind "reply", seq 7 and result 5.
      for (auto& [k, v] : reply.items()) out[k] = v;
      std::string script = "window.__fenwyr_dispatch(" + base::WriteJSON(out) + ");";
      gui->Post([weak, script = std::move(script)] {
        if (auto w = weak.lock()) w->Dispatch(script);
      });
    });
  } else if (kind == "emit") {
    auto name = msg.find("name");
    if (name == msg.end() || !name->is_string()) return;
    // Stays empty when the message has no "data" key, which differs from a "data" that is present
    // and null.
    std::optional<Json> data;
    if (auto d = msg.find("data"); d != msg.end()) data = *d;
    (void)core_.Emit(name->get<std::string>(), std::move(data));
  } else if (kind == "window") {
    core_.WindowOp(this, msg.value("op", ""), msg.value("args", Json::array()));
  } else if (kind == "runtime") {
    OnRuntime(msg);
  }
}

namespace {

// A missing key and a value of another type both give the empty string, so callers handle one case
// only.
std::string TextOf(const Json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a real JSON boolean counts; 1 or "true" gives the fallback.
bool BoolOf(const Json& args, const char* key, bool fallback) {
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// {displayName, pattern} with patterns joined by ";" ("*.db;*.sqlite").
void AddFilters(GtkFileChooser* chooser, const Json& args) {
  auto filters = args.find("filters");
  if (filters == args.end() || !filters->is_array()) return;
  for (const auto& f : *filters) {
    if (!f.is_object()) continue;
    std::string patterns = TextOf(f, "pattern");
    if (patterns.empty()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    std::string name = TextOf(f, "displayName");
    gtk_file_filter_set_name(filter, (name.empty() ? patterns : name).c_str());
    size_t start = 0;
    // For "*.db; *.sqlite", 14 characters long, the first pass takes "*.db" and sets start to 5;
    // the second finds no ';', takes " *.sqlite", trims it and sets start to 15, which ends the
    // loop. Empty pieces, as after a trailing ';', are skipped.
    while (start <= patterns.size()) {
      size_t end = patterns.find(';', start);
      if (end == std::string::npos) end = patterns.size();
      std::string one = patterns.substr(start, end - start);
      one.erase(0, one.find_first_not_of(' '));
      one.erase(one.find_last_not_of(' ') + 1);
      if (!one.empty()) gtk_file_filter_add_pattern(filter, one.c_str());
      start = end + 1;
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

// Owned by the dialog's "response" connection. If the dialog goes with its parent window, this is
// freed unanswered, and the page that asked is gone as well.
struct ChooserState {
  std::function<void(base::Result<Json>)> reply;
  bool multiple = false;
};

void OnChooserResponse(GtkDialog* dialog, gint response, gpointer data) {
  auto* state = static_cast<ChooserState*>(data);
  // A cancelled dialog answers with nothing chosen, not with an error.
  Json result = state->multiple ? Json::array() : Json("");
  if (response == GTK_RESPONSE_ACCEPT) {
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (state->multiple) {
      GSList* names = gtk_file_chooser_get_filenames(chooser);
      for (GSList* n = names; n != nullptr; n = n->next) {
        result.push_back(std::string(static_cast<char*>(n->data)));
      }
      g_slist_free_full(names, g_free);
    } else if (char* name = gtk_file_chooser_get_filename(chooser)) {
      result = std::string(name);
      g_free(name);
    }
  }
  // Moved out before the dialog is destroyed, since that deletes `state`. The answer is sent once
  // the dialog is gone.
  auto reply = std::move(state->reply);
  gtk_widget_destroy(GTK_WIDGET(dialog));  // frees `state`
  if (reply) reply(std::move(result));
}

}  // namespace

void GtkWindowImpl::OnRuntime(const Json& msg) {
  const Json seq = msg.value("seq", Json(0));
  const std::string op = msg.value("op", "");
  Json args = msg.value("args", Json::object());
  // The helpers look values up by key, so arguments of any other shape are treated as if none were
  // given.
  if (!args.is_object()) args = Json::object();
  std::weak_ptr<GtkWindowImpl> weak = weak_from_this();
  // Must run on the GUI thread, which Dispatch asserts; dialog and clipboard callbacks already
  // arrive there. The window is held weakly, so an answer for a closed window is dropped.
  RuntimeReply reply = [weak, seq](base::Result<Json> r) {
    auto w = weak.lock();
    if (!w) return;
    Json out = {{"kind", "reply"}, {"seq", seq}};
    if (r) {
      out["result"] = std::move(*r);
    } else {
      out["error"] = r.error().message();
    }
    w->Dispatch("window.__fenwyr_dispatch(" + base::WriteJSON(out) + ");");
  };
  if (op == "openFile" || op == "openFiles" || op == "openDirectory" || op == "saveFile") {
    ShowFileChooser(op, args, std::move(reply));
  } else if (op == "clipboardGetText") {
    // GTK passes only a plain pointer through, so the reply moves to the heap and the callback's
    // unique_ptr frees it. A clipboard without text answers with the empty string, not an error.
    auto* pending = new RuntimeReply(std::move(reply));
    gtk_clipboard_request_text(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
        [](GtkClipboard*, const gchar* text, gpointer data) {
          std::unique_ptr<RuntimeReply> fn(static_cast<RuntimeReply*>(data));
          (*fn)(Json(text != nullptr ? std::string(text) : std::string()));
        },
        pending);
  } else if (op == "clipboardSetText") {
    const std::string text = TextOf(args, "text");
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(),
                           static_cast<gint>(text.size()));
    reply(Json(true));
  } else if (op == "openURL") {
    if (!core_.options.open_url) {
      reply(base::Fail("shell: open address: no system browser in this build"));
      return;
    }
    auto st = core_.options.open_url(TextOf(args, "url"));
    if (!st) {
      reply(base::Fail(st.error()));
    } else {
      reply(Json(nullptr));
    }
  } else {
    reply(base::Fail("shell: unknown runtime operation '" + op + "'"));
  }
}

void GtkWindowImpl::ShowFileChooser(const std::string& op, const Json& args, RuntimeReply reply) {
  // These defaults serve both openFile and openFiles, which differ only in multiple selection.
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* accept = "_Open";
  const char* title = "Open File";
  if (op == "openDirectory") {
    action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    accept = "_Select";
    title = "Select Folder";
  } else if (op == "saveFile") {
    action = GTK_FILE_CHOOSER_ACTION_SAVE;
    accept = "_Save";
    title = "Save File";
  }
  std::string given = TextOf(args, "title");
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      given.empty() ? title : given.c_str(), gtk_window(), action, "_Cancel", GTK_RESPONSE_CANCEL,
      accept, GTK_RESPONSE_ACCEPT, nullptr);
  // Modal to the window that asked; gone with it.
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // Answers are given to the page as file paths, so places without a local path are not offered.
  gtk_file_chooser_set_local_only(chooser, TRUE);
  const bool multiple = op == "openFiles";
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  gtk_file_chooser_set_show_hidden(chooser, BoolOf(args, "showHiddenFiles", false));
  // Creating folders makes sense only when choosing a folder or a place to save; there it is
  // allowed unless the page says otherwise.
  if (action != GTK_FILE_CHOOSER_ACTION_OPEN) {
    gtk_file_chooser_set_create_folders(chooser, BoolOf(args, "canCreateDirectories", true));
  }
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    std::string name = TextOf(args, "defaultFilename");
    if (!name.empty()) gtk_file_chooser_set_current_name(chooser, name.c_str());
  }
  std::string folder = TextOf(args, "defaultDirectory");
  if (!folder.empty()) gtk_file_chooser_set_current_folder(chooser, folder.c_str());
  if (action != GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER) AddFilters(chooser, args);
  // The cleanup function ties the state's life to the connection: it runs when the dialog is
  // destroyed, whether or not a response came.
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(OnChooserResponse),
      new ChooserState{std::move(reply), multiple},
      [](gpointer data, GClosure*) { delete static_cast<ChooserState*>(data); }, GConnectFlags(0));
  // Returns at once instead of running a nested loop, so the other windows keep working; the
  // answer comes through OnChooserResponse.
  gtk_widget_show(dialog);
}

namespace {

// A web page window shows web pages only: a page cannot take it to a local file, to the
// application's own scheme or to any other scheme, nor open windows of its own.
gboolean DecideWebPagePolicy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  // Returning TRUE tells WebKit the decision has been made here; FALSE leaves it to WebKit's
  // default handling.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (IsWebAddress(uri) || (uri != nullptr && std::string_view(uri) == "about:blank")) {
    return FALSE;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

}  // namespace

void GtkWindowImpl::OnWebPageDownload(WebKitWebContext*, WebKitDownload* download, gpointer self) {
  webkit_download_cancel(download);
  static_cast<GtkWindowImpl*>(self)->core_.log.Warn("web page window refused a download");
}

gboolean GtkWindowImpl::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                       WebKitPolicyDecisionType type, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  // The rules below are for application windows only; web page windows have their own.
  if (w->options_.kind != WindowKind::kApplication) return DecideWebPagePolicy(decision, type);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // Only navigation within the same window is allowed. An application address that asks for a new
  // window fails this test, is ignored below and opens nothing.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      (IsAppURI(uri) || StartsWith(uri, "about:blank"))) {
    return FALSE;
  }
  // Application windows show only the application; a link the user follows to the web opens
  // in the system browser.
  webkit_policy_decision_ignore(decision);
  // The gesture test keeps a script from opening the browser by itself. Other schemes, and a null
  // address, are simply refused.
  if ((StartsWith(uri, "https://") || StartsWith(uri, "http://")) &&
      webkit_navigation_action_is_user_gesture(action)) {
    g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
  }
  return TRUE;
}

gboolean GtkWindowImpl::OnWindowState(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  // Replaces the whole set of flags, so a state that has ended disappears too. Returning FALSE
  // lets GTK go on handling the event.
  static_cast<GtkWindowImpl*>(self)->state_ = event->new_window_state;
  return FALSE;
}

std::unique_ptr<BackendImpl> NewGtkBackend(Core& core, std::string* why) {
  // The checking form returns failure where gtk_init would end the program, so the caller gets
  // null and a reason. `why` must not be null.
  if (!gtk_init_check(nullptr, nullptr)) {
    *why = "cannot open the display";
    return nullptr;
  }
  // The calling thread becomes the GUI thread, so this must be the thread that later calls Run and
  // Shutdown, which both assert it.
  SetGuiThread();
  return std::make_unique<DesktopBackend>(core);
}

// The comma expression makes the registration call and then yields true, so it runs during static
// initialisation. Only the factory's address is stored then; GTK starts when the factory is
// called.
[[maybe_unused]] const bool kRegistered = (RegisterDesktopBackend(&NewGtkBackend), true);

}  // namespace

}  // namespace fenwyr::shell
