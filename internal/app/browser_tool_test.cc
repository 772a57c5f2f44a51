// Runs under Xvfb: the agent's browser tool, through the dispatcher, drives a real WebKit window
// that the application's factory makes, against pages a loopback server of the test serves.

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/app/host.h"
#include "internal/app/windows.h"
#include "internal/platform/shell/app.h"
#include "internal/tools/browser/browser.h"
#include "internal/tools/dispatch/dispatch.h"

namespace fenwyr::app {
namespace {

using base::Json;

// Texts that arrive from pages, waited for with a bound so a broken window fails the test
// instead of hanging it.
class Inbox {
 public:
  void Put(std::string text) {
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(text));
    cv_.notify_all();
  }
  bool WaitFor(const std::string& text, std::chrono::seconds bound = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return Count(text) > 0; });
  }
  bool WaitForCount(const std::string& text, size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return Count(text) >= n; });
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  size_t Count(const std::string& text) { return std::count(seen_.begin(), seen_.end(), text); }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

// The application as the browser tool reaches it, with the windows it made and the events it
// sent kept for the test.
class RecordingHost : public Host {
 public:
  explicit RecordingHost(shell::Application& app) : app_(app) {}
  std::shared_ptr<shell::Window> NewWindow(shell::WindowOptions options) override {
    auto w = app_.NewWindow(std::move(options));
    std::lock_guard lock(mu);
    windows.push_back(w);
    return w;
  }
  base::Status Emit(std::string_view name, std::optional<Json> data) override {
    {
      std::lock_guard lock(mu);
      events.push_back(std::string(name) + " " + (data ? data->get<std::string>() : ""));
    }
    return app_.Emit(name, std::move(data));
  }
  void Quit() override { app_.Quit(); }
  std::unique_ptr<Tray> NewTray() override { return nullptr; }

  std::mutex mu;
  std::vector<std::shared_ptr<shell::Window>> windows;
  std::vector<std::string> events;

 private:
  shell::Application& app_;
};

// The interface's own page: it keeps a secret in its storage and a cookie, and answers through
// the bridge so the test knows it is up.
const char kAppPage[] = R"(<!doctype html><script src="/app.js"></script>)";
const char kAppScript[] = R"JS(
localStorage.setItem("secret", "app-secret");
document.cookie = "session=app-cookie";
window.webkit.messageHandlers.fenwyr.postMessage(JSON.stringify(
    { kind: "call", seq: 1, name: "fenwyr/internal/services/probe.Service.Report", args: ["app up"] }));
)JS";

// A form whose own handlers report what happened to it.
const char kFormPage[] = R"HTML(<!doctype html><title>form</title>
<input id="q"><button id="go">Go</button>
<script>
const report = (t) => fetch("/report?t=" + encodeURIComponent(t));
const q = document.getElementById("q");
q.addEventListener("input", () => report("input " + q.value));
q.addEventListener("change", () => report("change " + q.value));
document.getElementById("go").addEventListener("click", () => report("click " + q.value));
report("loaded");
</script>)HTML";

// A page that tries every way into the application it can think of and reports each outcome.
const char kHostilePage[] = R"HTML(<!doctype html><title>hostile</title><script>
const report = (t) => fetch("/report?t=" + encodeURIComponent(t));
const outcome = (p) => p.then((r) => r.text().then((b) => "read " + b.slice(0, 40)),
                              () => "blocked");
window.__fenwyr_dispatch = (msg) => report("dispatched " + JSON.stringify(msg));
(async () => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  report("bridge " + (handlers && handlers.fenwyr ? "present" : "absent"));
  try {
    handlers.fenwyr.postMessage(JSON.stringify({ kind: "call", seq: 1,
        name: "fenwyr/internal/services/probe.Service.Report", args: ["hostile call"] }));
    report("post sent");
  } catch (e) {
    report("post failed");
  }
  report("storage " + (localStorage.getItem("secret") || "none"));
  report("cookie " + (document.cookie || "none"));
  report("app fetch " + await outcome(fetch("fenwyr://app/index.html")));
  report("file fetch " + await outcome(fetch("file:///etc/hostname")));
  const w = window.open("file:///etc/hostname");
  report("open " + (w ? "window" : "refused"));
  const frame = document.createElement("iframe");
  frame.src = "fenwyr://app/index.html";
  document.body.appendChild(frame);
  report("done");
})();
</script>)HTML";

class BrowserToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Windows as the client starts them: no GL in this process.
    shell::PrepareWindowEnvironment();
    // The web process sandbox does not start as root (CI containers); tests only.
    if (geteuid() == 0) setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    char dir[] = "/tmp/fenwyr-browser-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    data_dir_ = dir;
    setenv("AppData", dir, 1);

    server_.Get("/form", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kFormPage, "text/html");
    });
    server_.Get("/hostile", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kHostilePage, "text/html");
    });
    server_.Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("file:///etc/hostname");
    });
    server_.Get("/report", [this](const httplib::Request& req, httplib::Response&) {
      pages_.Put(req.get_param_value("t"));
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    serve_ = std::thread([this] { server_.listen_after_bind(); });

    assets_ = shell::AssetTree({
        {"/index.html", "text/html; charset=utf-8",
         reinterpret_cast<const unsigned char*>(kAppPage), sizeof kAppPage - 1},
        {"/app.js", "text/javascript; charset=utf-8",
         reinterpret_cast<const unsigned char*>(kAppScript), sizeof kAppScript - 1},
    });
    shell::AppOptions opts;
    opts.name = "probe";
    opts.assets = &assets_;
    opts.backend = shell::Backend::kDesktop;
    auto app = shell::Application::New(std::move(opts));
    ASSERT_TRUE(app) << app.error().message();
    app_ = std::move(*app);
    shell::ServiceDef def("fenwyr/internal/services/probe", "Service");
    def.Func("Report", std::function<void(std::string)>(
                           [this](std::string text) { app_pages_.Put(std::move(text)); }));
    ASSERT_TRUE(app_->binder().Bind(std::move(def)));
    host_ = std::make_unique<RecordingHost>(*app_);
    InstallBrowserTool(host_.get(), true);
  }

  void TearDown() override {
    UninstallBrowserTool();
    host_.reset();
    app_.reset();
    server_.stop();
    if (serve_.joinable()) serve_.join();
    std::filesystem::remove_all(data_dir_);
  }

  // Runs the application's loop while `drive` runs on another thread, then quits.
  void RunWith(std::function<void()> drive) {
    std::thread driver([&] {
      drive();
      app_->Quit();
    });
    ASSERT_TRUE(app_->Run());
    driver.join();
  }

  tools::ToolResult Tool(const Json& args) {
    return dispatch::ExecuteContext(base::Context::Background(), "browser", base::WriteJSON(args),
                                    "");
  }

  std::string URL(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  httplib::Server server_;
  std::thread serve_;
  int port_ = 0;
  std::string data_dir_;
  shell::AssetTree assets_;
  Inbox pages_;
  Inbox app_pages_;
  std::unique_ptr<shell::Application> app_;
  std::unique_ptr<RecordingHost> host_;
};

TEST_F(BrowserToolTest, NavigateFillAndClickReachThePage) {
  RunWith([&] {
    const std::string url = URL("/form");
    auto r = Tool({{"action", "navigate"}, {"url", url}});
    EXPECT_TRUE(r.ok) << r.output;
    ASSERT_TRUE(pages_.WaitFor("loaded"));
    EXPECT_EQ(browser::BrowserCurrentURL(), url);

    const std::string value = "d\u00e9j\u00e0 \"vu\" \\ & >";
    r = Tool({{"action", "fill"}, {"selector", "#q"}, {"value", value}});
    EXPECT_TRUE(r.ok) << r.output;
    EXPECT_TRUE(pages_.WaitFor("input " + value));
    EXPECT_TRUE(pages_.WaitFor("change " + value));
    r = Tool({{"action", "click"}, {"selector", "body > #go"}});
    EXPECT_TRUE(r.ok) << r.output;
    EXPECT_TRUE(pages_.WaitFor("click " + value));
    // An empty fill clears the field.
    EXPECT_TRUE(Tool({{"action", "fill"}, {"selector", "#q"}, {"value", ""}}).ok);
    EXPECT_TRUE(Tool({{"action", "click"}, {"selector", "#go"}}).ok);
    EXPECT_TRUE(pages_.WaitFor("click "));
  });
  std::lock_guard lock(host_->mu);
  ASSERT_EQ(host_->windows.size(), 1u);
  EXPECT_EQ(host_->windows[0]->kind(), shell::WindowKind::kWebPage);
  EXPECT_EQ(host_->events,
            std::vector<std::string>{"diag:browser {\"event\":\"navigate\",\"url\":\"" +
                                     URL("/form") + "\"}"});
}

TEST_F(BrowserToolTest, AHostilePageReachesNothingOfTheApplication) {
  auto main = app_->NewWindow({.name = "main", .title = "Probe", .hidden = true});
  RunWith([&] {
    ASSERT_TRUE(app_pages_.WaitFor("app up"));
    ASSERT_TRUE(Tool({{"action", "navigate"}, {"url", URL("/hostile")}}).ok);
    ASSERT_TRUE(pages_.WaitFor("done"));
    // Events of the application go to its own pages only.
    EXPECT_TRUE(app_->Emit("time", Json("12:00")));
    // The page may not leave the web for a local file or the application's scheme either.
    Tool({{"action", "click"}, {"selector", "body"}});
    for (const char* target : {"file:///etc/hostname", "fenwyr://app/index.html"}) {
      auto r = Tool({{"action", "navigate"}, {"url", target}});
      EXPECT_EQ(r.error_code, "INVALID_ARGUMENT") << target;
    }
    // Script-driven navigation away: the page stays and says so afterwards.
    for (const char* target : {"file:///etc/hostname", "fenwyr://app/index.html"}) {
      const std::string script = std::string("location.href='") + target +
                                 "';setTimeout(()=>fetch('/report?t=' + "
                                 "encodeURIComponent('stayed " +
                                 target + "')),500);";
      host_->windows[0]->RunScript(script);
      EXPECT_TRUE(pages_.WaitFor(std::string("stayed ") + target)) << target;
    }
    // Nor may a server redirect it there; the window stays usable.
    ASSERT_TRUE(Tool({{"action", "navigate"}, {"url", URL("/to-file")}}).ok);
    ASSERT_TRUE(Tool({{"action", "navigate"}, {"url", URL("/form")}}).ok);
    EXPECT_TRUE(pages_.WaitFor("loaded"));
    // A last report proves the queue of events was delivered before the page is judged.
    host_->windows[0]->RunScript("fetch('/report?t=end')");
    EXPECT_TRUE(pages_.WaitFor("end"));
  });
  const auto seen = pages_.Seen();
  auto has = [&](const std::string& t) { return std::count(seen.begin(), seen.end(), t) > 0; };
  EXPECT_TRUE(has("bridge absent"));
  EXPECT_TRUE(has("post failed"));
  EXPECT_TRUE(has("storage none"));
  EXPECT_TRUE(has("cookie none"));
  EXPECT_TRUE(has("app fetch blocked"));
  EXPECT_TRUE(has("file fetch blocked"));
  EXPECT_TRUE(has("open refused"));
  for (const auto& s : seen) {
    EXPECT_FALSE(s.starts_with("dispatched")) << s;
    std::cout << "page: " << s << "\n";
  }
  EXPECT_EQ(app_pages_.Seen(), std::vector<std::string>{"app up"});
}

TEST_F(BrowserToolTest, AWindowTheUserClosedIsMadeAnew) {
  RunWith([&] {
    ASSERT_TRUE(Tool({{"action", "navigate"}, {"url", URL("/form")}}).ok);
    ASSERT_TRUE(pages_.WaitFor("loaded"));
    std::shared_ptr<shell::Window> first;
    {
      std::lock_guard lock(host_->mu);
      first = host_->windows.at(0);
    }
    Inbox closing;
    first->OnClosing([&] { closing.Put("closed"); });
    first->Close();  // as the frame's close button does
    ASSERT_TRUE(closing.WaitFor("closed"));
    ASSERT_TRUE(Tool({{"action", "navigate"}, {"url", URL("/form")}}).ok);
    EXPECT_TRUE(pages_.WaitForCount("loaded", 2));
    EXPECT_TRUE(Tool({{"action", "fill"}, {"selector", "#q"}, {"value", "again"}}).ok);
    EXPECT_TRUE(pages_.WaitFor("change again"));
  });
  std::lock_guard lock(host_->mu);
  EXPECT_EQ(host_->windows.size(), 2u);
}

}  // namespace
}  // namespace fenwyr::app
