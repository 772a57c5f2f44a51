// Runs under Xvfb (see CMakeLists.txt): real GTK windows with WebKit pages that talk to the
// application through the bridge.

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "internal/platform/shell/app.h"

namespace fenwyr::shell {
namespace {

using base::Json;

// Served as /index.html, the page the tests get in a window opened without a url. Its script is a
// separate asset, and the text "add 5" it reports is what several tests wait for as proof that
// page, bridge and binder work together.
const char kPage[] = R"(<!doctype html><title>probe</title><script src="/probe.js"></script>)";

// Calls Add by id and Fail by name, emits an event to itself, and reports everything it sees to
// Probe.Report.
const char kScript[] = R"JS(
const bridge = window.webkit.messageHandlers.fenwyr;
let seq = 0;
const pending = new Map();
function call(target, args) {
  return new Promise((resolve, reject) => {
    const s = ++seq;
    pending.set(s, { resolve, reject });
    bridge.postMessage(JSON.stringify({ kind: "call", seq: s, ...target, args }));
  });
}
function report(text) {
  call({ name: "fenwyr/internal/services/probe.Service.Report" }, [text]);
}
window.__fenwyr_dispatch = (msg) => {
  if (msg.kind === "reply") {
    const p = pending.get(msg.seq);
    pending.delete(msg.seq);
    if ("error" in msg) p.reject(new Error(msg.error)); else p.resolve(msg.result);
  } else if (msg.kind === "event") {
    report("event " + msg.name + " " + JSON.stringify(msg.data));
  }
};
call({ id: ADD_ID }, [2, 3]).then((r) => report("add " + r), (e) => report("add failed " + e.message));
call({ name: "fenwyr/internal/services/probe.Service.Fail" }, []).then(
    () => report("fail resolved"), (e) => report("fail " + e.message));
bridge.postMessage(JSON.stringify({ kind: "emit", name: "echo", data: { n: 1 } }));
)JS";

// Tries to reach a server outside the application; the policy on our documents must stop it.
const char kRemotePage[] = R"(<!doctype html><script src="/remote.js"></script>)";
// SetUp replaces PORT with the port of remote_. Either outcome of the fetch is reported through
// the bridge, so a report always means the script itself ran; a page that never loaded is not
// mistaken for a blocked fetch.
const char kRemoteScript[] = R"JS(
const report = (text) => window.webkit.messageHandlers.fenwyr.postMessage(JSON.stringify(
    { kind: "call", seq: 1, name: "fenwyr/internal/services/probe.Service.Report", args: [text] }));
fetch("http://127.0.0.1:PORT/hit").then(() => report("fetch allowed"), () => report("fetch blocked"));
)JS";

// Drives the page runtime: clipboard, system browser and two folder dialogs (one chosen, one
// cancelled), reporting each answer.
const char kRuntimePage[] =
    R"(<!doctype html><title>runtime</title><script src="/runtime.js"></script>)";
// The steps are chained with await, so the second dialog cannot open before the first has been
// answered and reported, which the xdotool calls in the test rely on. Results go through
// JSON.stringify: a string arrives in quotes, as in `clipboard ok "copied ✓"`, and a null result
// as `url ok null`. The first clipboard call is not wrapped in outcome, so if it is rejected the
// script stops without any report.
const char kRuntimeScript[] = R"JS(
const bridge = window.webkit.messageHandlers.fenwyr;
let seq = 0;
const pending = new Map();
window.__fenwyr_dispatch = (msg) => {
  if (msg.kind !== "reply") return;
  const p = pending.get(msg.seq);
  pending.delete(msg.seq);
  if (p) ("error" in msg) ? p.reject(new Error(msg.error)) : p.resolve(msg.result);
};
function send(msg) {
  return new Promise((resolve, reject) => {
    const s = ++seq;
    pending.set(s, { resolve, reject });
    bridge.postMessage(JSON.stringify({ ...msg, seq: s }));
  });
}
const runtime = (op, args) => send({ kind: "runtime", op, args });
const report = (text) => send({ kind: "call", name: "fenwyr/internal/services/probe.Service.Report", args: [text] });
const outcome = (p) => p.then((v) => "ok " + JSON.stringify(v), (e) => "error " + e.message);
(async () => {
  await runtime("clipboardSetText", { text: "copied ✓" });
  await report("clipboard " + await outcome(runtime("clipboardGetText", {})));
  await report("url " + await outcome(runtime("openURL", { url: "https://example.com/a" })));
  await report("bad url " + await outcome(runtime("openURL", { url: "file:///etc/passwd" })));
  await report("unknown " + await outcome(runtime("format", {})));
  await report("folder " + await outcome(runtime("openDirectory", { title: "Pick a folder", defaultDirectory: "/" })));
  await report("cancelled " + await outcome(runtime("openDirectory", { title: "Pick again" })));
})();
)JS";

// The service the pages call. Report is reached through the binder while a test's driver thread
// sits in WaitFor, so the list of texts is shared between threads and guarded by mu_. Fail and Add
// touch no state and need no lock.
class Probe {
 public:
  void Report(std::string text) {
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(text));
    cv_.notify_all();
  }
  // The page gets this text as the message of a rejected promise and reports it back as "fail
  // probe: refused".
  base::Status Fail() { return base::Fail("probe: refused"); }
  int Add(int a, int b) { return a + b; }

  // Waits until `text` was reported; gives up after a minute so a broken bridge fails the test
  // instead of hanging it.
  bool WaitFor(const std::string& text) {
    std::unique_lock lock(mu_);
    // The predicate is checked before the first wait, so a text reported earlier is found at once.
    // Entries are compared whole and are not removed, so a series of WaitFor calls shows that the
    // texts arrived, not in which order. On timeout the result is the predicate's last value,
    // false.
    return cv_.wait_for(lock, std::chrono::seconds(60),
                        [&] { return std::find(seen_.begin(), seen_.end(), text) != seen_.end(); });
  }
  // Returns a copy, so the caller can walk it without the lock while further reports come in.
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

// Gives each test a bound Application, a loopback server standing for the outside world and an
// empty data directory. A test opens its windows, starts a driver thread and then calls Run on its
// own thread; the driver waits for reports in probe_ and must end the run, by Quit or by closing
// the windows, or Run does not return. What the tests compare afterwards is read once Run has
// returned and the driver is joined.
class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The web process sandbox does not start as root (CI containers); tests only.
    if (geteuid() == 0) setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    // The file chooser keeps its settings in memory: no session bus in the test.
    setenv("GSETTINGS_BACKEND", "memory", 1);
    // The web views keep their data under the data directory: a fresh one per test.
    char dir[] = "/tmp/fenwyr-shell-XXXXXX";
    // mkdtemp overwrites the X's in place, so the template has to be a writable array and not a
    // pointer to a literal.
    ASSERT_NE(mkdtemp(dir), nullptr);
    data_dir_ = dir;
    setenv("AppData", dir, 1);
    setenv("HOME", dir, 1);  // where a download would land; never the tester's own home
    std::string add = "fenwyr/internal/services/probe.Service.Add";
    script_ = kScript;
    // The page calls Add by number, so the id is computed here from the full name and put in place
    // of the six characters ADD_ID. The name must match the package, type and method given to
    // ServiceDef below, or "add 5" is never reported.
    script_.replace(script_.find("ADD_ID"), 6, std::to_string(MethodID(add)));
    remote_hits_ = 0;
    remote_.Get("/hit", [this](const httplib::Request&, httplib::Response& res) {
      remote_hits_++;
      // Lets a page of any origin read the answer. Without it a cross-origin fetch would be
      // rejected for that reason alone, and "fetch blocked" would say nothing about the page's
      // policy.
      res.set_header("Access-Control-Allow-Origin", "*");
      res.set_content("hit", "text/plain");
    });
    remote_.set_keep_alive_max_count(1);  // a kept connection would hold stop up
    // Binding is separate from listening because the chosen port has to be known before it is
    // written into the remote script; the accept loop then runs in its own thread.
    remote_port_ = remote_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(remote_port_, 0);
    remote_thread_ = std::thread([this] { remote_.listen_after_bind(); });
    remote_script_ = kRemoteScript;
    remote_script_.replace(remote_script_.find("PORT"), 4, std::to_string(remote_port_));
    // The entries are given as raw pointers and sizes, so script_ and remote_script_ must have
    // their final text before this point. The `- 1` on the arrays leaves out the terminating zero
    // byte, which is not part of the page.
    assets_ = AssetTree({
        {"/index.html", "text/html; charset=utf-8", reinterpret_cast<const unsigned char*>(kPage),
         sizeof kPage - 1},
        {"/probe.js", "text/javascript; charset=utf-8",
         reinterpret_cast<const unsigned char*>(script_.data()), script_.size()},
        {"/remote.html", "text/html; charset=utf-8",
         reinterpret_cast<const unsigned char*>(kRemotePage), sizeof kRemotePage - 1},
        {"/remote.js", "text/javascript; charset=utf-8",
         reinterpret_cast<const unsigned char*>(remote_script_.data()), remote_script_.size()},
        {"/runtime.html", "text/html; charset=utf-8",
         reinterpret_cast<const unsigned char*>(kRuntimePage), sizeof kRuntimePage - 1},
        {"/runtime.js", "text/javascript; charset=utf-8",
         reinterpret_cast<const unsigned char*>(kRuntimeScript), sizeof kRuntimeScript - 1},
    });
    AppOptions opts;
    opts.name = "probe";
    // Passed as a pointer to the member, so assets_ has to stay in place as long as app_ exists.
    opts.assets = &assets_;
    opts.backend = Backend::kDesktop;
    opts.open_url = [this](const std::string& url) -> base::Status {
      if (!url.starts_with("https://")) return base::Fail("opener: refused " + url);
      opened_ = url;
      return base::Ok();
    };
    auto app = Application::New(std::move(opts));
    ASSERT_TRUE(app) << app.error().message();
    app_ = std::move(*app);
    ServiceDef def("fenwyr/internal/services/probe", "Service");
    // Package, type and method together form the names the scripts use, such as
    // fenwyr/internal/services/probe.Service.Report. The methods are bound to the address of
    // probe_, so it must outlive the application.
    def.Method("Report", &probe_, &Probe::Report)
        .Method("Fail", &probe_, &Probe::Fail)
        .Method("Add", &probe_, &Probe::Add);
    ASSERT_TRUE(app_->binder().Bind(std::move(def)));
  }

  void TearDown() override {
    // The application goes first because it was given pointers to assets_ and probe_. Stopping the
    // server then lets listen_after_bind return so that the join can finish, and the data
    // directory is removed last, when its user is gone.
    app_.reset();
    remote_.stop();
    // TearDown also runs when an assertion ended SetUp early, in which case the thread may not
    // have been started.
    if (remote_thread_.joinable()) remote_thread_.join();
    std::filesystem::remove_all(data_dir_);
  }

  httplib::Server remote_;
  std::thread remote_thread_;
  int remote_port_ = 0;
  // Incremented on the server's side and read by the test's thread, hence atomic.
  std::atomic<int> remote_hits_{0};
  std::string remote_script_;
  std::string data_dir_;
  std::string script_;
  AssetTree assets_;
  Probe probe_;
  std::string opened_;
  // Declared last, so it is destroyed before the members it points to even if TearDown did not
  // reset it.
  std::unique_ptr<Application> app_;
};

// Runs xdotool with `args` (no shell) and waits for it.
bool Xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  // argv points into the strings of args, so it is filled after the insert and args is not changed
  // again. It is also complete before fork: in the child of a process with several threads,
  // allocating memory could block on a lock that another thread held at that moment.
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    execvp("xdotool", argv.data());
    // Reached when execvp fails, for example because xdotool is not installed. _exit leaves
    // without running the exit handlers and stdio flushes copied from the test process, and status
    // 127 makes the function return false.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A program ended by a signal has no exit status and counts as a failure too.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Covers both directions of the bridge: calls by id and by name, an error reply, an event the page
// emits and gets back, and events emitted by the application with and without data.
TEST_F(DesktopTest, PageCallsServicesAndReceivesEvents) {
  ASSERT_FALSE(app_->browser_mode());
  auto main = app_->NewWindow({.name = "main", .title = "Probe", .width = 400, .height = 300});
  // Run occupies the test's thread, so the waiting happens here. The checks are EXPECT and not
  // ASSERT because a failed ASSERT would return from the lambda before Quit and leave Run going.
  std::thread driver([&] {
    EXPECT_TRUE(probe_.WaitFor("add 5"));
    EXPECT_TRUE(probe_.WaitFor("fail probe: refused"));
    EXPECT_TRUE(probe_.WaitFor("event echo {\"n\":1}"));
    // Emitted after the page has reported, so its dispatch function is known to be installed. The
    // page prints the data as JSON: the string shows up as "12:00" in quotes, and the event
    // without data as null.
    EXPECT_TRUE(app_->Emit("time", Json("12:00")));
    EXPECT_TRUE(app_->Emit("app:show-window"));
    EXPECT_TRUE(probe_.WaitFor("event time \"12:00\""));
    EXPECT_TRUE(probe_.WaitFor("event app:show-window null"));
    app_->Quit();
  });
  ASSERT_TRUE(app_->Run());
  driver.join();
  for (const auto& s : probe_.Seen()) std::cout << "seen: " << s << "\n";
}

// The page reports two words, whether it sees the bridge and what its local storage held under k.
// It reads the value before storing "set", so "no empty" means no bridge and no value left from an
// earlier visit.
TEST_F(DesktopTest, WebPageWindowHasNoBridge) {
  // A page on a loopback server reports what it can see of the bridge.
  httplib::Server server;
  std::mutex mu;
  std::condition_variable cv;
  std::string result;
  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        "<!doctype html><script>"
        "const w = window.webkit && window.webkit.messageHandlers;"
        "fetch('/report?bridge=' + (w && w.fenwyr ? 'yes' : 'no') + '&storage=' + "
        "(localStorage.getItem('k') || 'empty'));"
        "localStorage.setItem('k', 'set');"
        "</script>",
        "text/html");
  });
  server.Get("/report", [&](const httplib::Request& req, httplib::Response&) {
    std::lock_guard lock(mu);
    result = req.get_param_value("bridge") + " " + req.get_param_value("storage");
    cv.notify_all();
  });
  server.set_keep_alive_max_count(1);  // a kept connection would hold stop up
  int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serve([&] { server.listen_after_bind(); });

  auto main = app_->NewWindow({.name = "main", .title = "Probe", .hidden = true});
  // Starts on about:blank so that the driver decides when the real page loads, after the
  // application page has shown that the bridge works in this run.
  auto web = app_->NewWindow({.name = "fenwyr-browser",
                              .title = "Browser",
                              .hidden = true,
                              .url = "about:blank",
                              .kind = WindowKind::kWebPage});
  std::thread driver([&] {
    EXPECT_TRUE(probe_.WaitFor("add 5"));  // the application page has the bridge
    web->Navigate("http://127.0.0.1:" + std::to_string(port) + "/");
    {
      std::unique_lock lock(mu);
      EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return !result.empty(); }));
      EXPECT_EQ(result, "no empty");
    }
    app_->Quit();
  });
  ASSERT_TRUE(app_->Run());
  driver.join();
  server.stop();
  serve.join();
}

TEST_F(DesktopTest, WebPageWindowSavesNoDownloads) {
  // An attachment larger than the socket buffers: only a reader that keeps it takes it whole.
  constexpr size_t kSize = size_t{32} << 20;
  httplib::Server server;
  std::mutex mu;
  std::condition_variable cv;
  // Stays empty until the server is done with the response, which keeps "not finished yet" apart
  // from "finished, but not delivered".
  std::optional<bool> delivered;
  server.Get("/file", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Disposition", "attachment; filename=\"planted.sh\"");
    // The server calls the provider again until kSize bytes are sent, and length is what remains,
    // so min keeps the last piece from running over. The second callback runs when the response
    // ends, with false if the client closed the connection before taking it whole.
    res.set_content_provider(
        kSize, "application/octet-stream",
        [](size_t /*offset*/, size_t length, httplib::DataSink& sink) {
          static const std::string chunk(size_t{64} << 10, 'x');
          return sink.write(chunk.data(), std::min(length, chunk.size()));
        },
        [&](bool success) {
          std::lock_guard lock(mu);
          delivered = success;
          cv.notify_all();
        });
  });
  server.set_keep_alive_max_count(1);  // a kept connection would hold stop up
  int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serve([&] { server.listen_after_bind(); });

  auto main = app_->NewWindow({.name = "main", .title = "Probe", .hidden = true});
  auto web = app_->NewWindow({.name = "fenwyr-browser",
                              .title = "Browser",
                              .hidden = true,
                              .url = "about:blank",
                              .kind = WindowKind::kWebPage});
  std::thread driver([&] {
    EXPECT_TRUE(probe_.WaitFor("add 5"));
    web->Navigate("http://127.0.0.1:" + std::to_string(port) + "/file");
    {
      std::unique_lock lock(mu);
      EXPECT_TRUE(
          cv.wait_for(lock, std::chrono::seconds(60), [&] { return delivered.has_value(); }));
      // An empty value after a timeout differs from false as well, so a download that never began
      // or never ended fails here too.
      EXPECT_EQ(delivered, std::optional<bool>(false)) << "the page's attachment was read whole";
    }
    app_->Quit();
  });
  ASSERT_TRUE(app_->Run());
  driver.join();
  server.stop();
  serve.join();
  // HOME and the data directory are both data_dir_, so one walk covers them. Searching for part of
  // the name also finds a renamed or partial file such as "planted.sh.part".
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data_dir_)) {
    EXPECT_EQ(entry.path().filename().string().find("planted"), std::string::npos) << entry.path();
  }
}

TEST_F(DesktopTest, ApplicationPagesLoadNothingRemote) {
  auto main = app_->NewWindow({.name = "main", .title = "Probe", .url = "/remote.html"});
  std::thread driver([&] {
    EXPECT_TRUE(probe_.WaitFor("fetch blocked"));
    app_->Quit();
  });
  ASSERT_TRUE(app_->Run());
  driver.join();
  // The rejected fetch tells what the page saw; the zero shows that the request did not reach the
  // server at all.
  EXPECT_EQ(remote_hits_.load(), 0);
}

TEST_F(DesktopTest, PageRuntimeDialogsClipboardAndBrowser) {
  char tmpl[] = "/tmp/fenwyr-chosen-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string chosen = tmpl;
  auto main = app_->NewWindow({.name = "main", .title = "Probe", .url = "/runtime.html"});
  std::thread driver([&] {
    EXPECT_TRUE(probe_.WaitFor("clipboard ok \"copied \u2713\""));
    EXPECT_TRUE(probe_.WaitFor("url ok null"));
    EXPECT_TRUE(probe_.WaitFor("bad url error opener: refused file:///etc/passwd"));
    EXPECT_TRUE(probe_.WaitFor("unknown error shell: unknown runtime operation 'format'"));
    // The user types the folder into the dialog's location field and accepts it...
    EXPECT_TRUE(
        Xdotool({"search", "--sync", "--onlyvisible", "--limit", "1", "--name", "^Pick a folder$",
                 "windowfocus", "--sync", "key", "ctrl+l", "type", "--delay", "10", chosen + "/"}));
    // A separate xdotool run, so Return is pressed after the typing has finished. Without a window
    // argument the key goes to whatever has the focus, here the dialog focused by the run before.
    EXPECT_TRUE(Xdotool({"key", "Return"}));
    // The path was typed with a trailing slash, but the dialog's answer is expected without it.
    EXPECT_TRUE(probe_.WaitFor("folder ok \"" + chosen + "\""));
    // ...and cancels the next one. The key goes to the focus, not to the dialog's window: the
    // dialog closes on the press, and a release sent to its window would find it gone.
    EXPECT_TRUE(Xdotool({"search", "--sync", "--onlyvisible", "--limit", "1", "--name",
                         "^Pick again$", "windowfocus", "--sync"}));
    EXPECT_TRUE(Xdotool({"key", "Escape"}));
    // Cancelling is not an error for the page: the promise resolves with an empty string.
    EXPECT_TRUE(probe_.WaitFor("cancelled ok \"\""));
    app_->Quit();
  });
  ASSERT_TRUE(app_->Run());
  driver.join();
  EXPECT_EQ(opened_, "https://example.com/a");
  for (const auto& s : probe_.Seen()) std::cout << "seen: " << s << "\n";
  std::filesystem::remove_all(chosen);
}

// No Quit here: Run has to return by itself once both windows are closed. The child's address
// carries a query and is still expected to open as an ordinary application page.
TEST_F(DesktopTest, ClosingTheLastWindowQuits) {
  auto main = app_->NewWindow({.name = "main", .title = "Probe"});
  auto child = app_->NewWindow({.name = "child", .title = "Child", .url = "/index.html?x=1"});
  // Counts both closing callbacks; 2 means that neither window went away without its callback.
  std::atomic<int> closed{0};
  main->OnClosing([&] { closed++; });
  child->OnClosing([&] { closed++; });
  std::thread driver([&] {
    EXPECT_TRUE(probe_.WaitFor("add 5"));
    child->Close();
    main->Close();
  });
  ASSERT_TRUE(app_->Run());
  driver.join();
  EXPECT_EQ(closed.load(), 2);
}

// As the client starts its windows: with the toolkit's settings that keep GL out of the process.
class DesktopWithoutGLTest : public DesktopTest {
 protected:
  void SetUp() override {
    PrepareWindowEnvironment();  // before any thread, as the client does
    DesktopTest::SetUp();
  }
};

// The GL driver libraries a GL start would have mapped (the vendor's EGL or GLX, a DRI driver).
std::set<std::string> GLDriversMapped() {
  // Each line of this file describes one mapped region, with the path of the mapped file at the
  // end. Keeping the text from the first slash reduces a line to that path, and the set merges the
  // several regions of one library. The underscore matters: "/usr/lib/libEGL_mesa.so.0" matches,
  // while the general "/usr/lib/libEGL.so.1" does not.
  std::ifstream maps("/proc/self/maps");
  std::set<std::string> found;
  for (std::string line; std::getline(maps, line);) {
    for (const char* part : {"/libEGL_", "/libGLX_", "/dri/"}) {
      if (line.find(part) != std::string::npos) found.insert(line.substr(line.find('/')));
    }
  }
  return found;
}

// The page asks for a WebGL context and has a 3D transform, so it gives WebKit reasons to use GL.
// Both windows are visible, unlike in the other web page tests.
TEST_F(DesktopWithoutGLTest, WindowsStartNoGLAndWebPagesKeepWebGL) {
  httplib::Server server;
  std::mutex mu;
  std::condition_variable cv;
  std::string webgl;
  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        "<!doctype html><canvas id=c></canvas>"
        "<div style='transform: perspective(300px) rotateY(30deg)'>3D</div><script>"
        "const gl = document.getElementById('c').getContext('webgl');"
        "if (gl) { gl.clearColor(1, 0, 0, 1); gl.clear(gl.COLOR_BUFFER_BIT); }"
        "fetch('/report?webgl=' + (gl ? 'yes' : 'no'));"
        "</script>",
        "text/html");
  });
  server.Get("/report", [&](const httplib::Request& req, httplib::Response&) {
    std::lock_guard lock(mu);
    webgl = req.get_param_value("webgl");
    cv.notify_all();
  });
  server.set_keep_alive_max_count(1);  // a kept connection would hold stop up
  int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serve([&] { server.listen_after_bind(); });

  auto main = app_->NewWindow({.name = "main", .title = "Probe"});
  auto web = app_->NewWindow({.name = "fenwyr-browser",
                              .title = "Browser",
                              .url = "http://127.0.0.1:" + std::to_string(port) + "/",
                              .kind = WindowKind::kWebPage});
  std::thread driver([&] {
    EXPECT_TRUE(probe_.WaitFor("add 5"));
    {
      std::unique_lock lock(mu);
      EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return !webgl.empty(); }));
      EXPECT_EQ(webgl, "yes");
    }
    app_->Quit();
  });
  ASSERT_TRUE(app_->Run());
  driver.join();
  server.stop();
  serve.join();
  // This looks at the test's own process. WebKit runs page content in separate processes, so the
  // page can have WebGL while no driver is mapped here.
  EXPECT_EQ(GLDriversMapped(), std::set<std::string>{});
  // Programs started from now on inherit none of the settings.
  for (const char* name :
       {"GDK_GL", "WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_WEB_RENDER_DEVICE_FILE"}) {
    // getenv reads the environment a child process would receive, so null shows that the names are
    // no longer set once the windows have run.
    EXPECT_EQ(std::getenv(name), nullptr) << name;
  }
}

TEST_F(DesktopTest, GtkUseOffTheGuiThreadAborts) {
  AssertGuiThread("here");  // the thread that started GTK
  // EXPECT_DEATH runs the block in a child process, so the abort does not end the test program,
  // and matches the text against the child's error output. The message starts with the label
  // passed to AssertGuiThread, here "probe".
  EXPECT_DEATH(
      {
        std::thread other([] { AssertGuiThread("probe"); });
        other.join();
      },
      "probe: GTK used off the GUI thread");
}

}  // namespace
}  // namespace fenwyr::shell
