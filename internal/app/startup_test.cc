// The real executable in browser mode: a fresh data directory, a damaged database, a refused base
// URL, and a clean stop on SIGTERM and SIGINT.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/json.h"
#include "internal/storage/storage_testing.h"

// POSIX leaves this declaration to the program. The Client constructor copies the test's own
// environment from it.
extern char** environ;

namespace fenwyr::app {
namespace {

namespace fs = std::filesystem;

// A file that is missing or cannot be opened reads as an empty string, so callers can poll for a
// file that does not exist yet.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One run of the client with its data under `dir`.
class Client {
 public:
  // Spawns the executable with standard output on a pipe and standard error in a file under `dir`,
  // then starts the watchdog. `dir` must outlive the object, because Stderr() reads that file
  // again on each call.
  Client(const std::string& dir, const std::map<std::string, std::string>& extra_env = {},
         std::vector<std::string> args = {"--browser"},
         std::chrono::seconds watchdog = std::chrono::seconds(60)) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      size_t eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // These would let the tester's desktop session or settings leak into the run. They are erased
    // before `extra_env` is applied, so a test can still set one of them, as the base URL tests
    // do.
    for (const char* drop : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CONFIG_HOME", "FENWYR_BASE_URL",
                             "FENWYR_UPDATE_RELAUNCHED"}) {
      env.erase(drop);
    }
    // Both variables point at the test's directory, so the client finds its data there and not in
    // the tester's home.
    env["AppData"] = dir;
    env["HOME"] = dir;
    for (const auto& [k, v] : extra_env) env[k] = v;
    std::vector<std::string> kvs;
    kvs.reserve(env.size());
    for (const auto& [k, v] : env) kvs.push_back(std::string(k).append("=").append(v));
    std::vector<char*> envp;
    envp.reserve(kvs.size() + 1);
    // Pointers are taken only once `kvs` is complete: a string added later could move the others
    // and leave the earlier pointers dangling.
    for (auto& kv : kvs) envp.push_back(kv.data());
    envp.push_back(nullptr);

    int out[2];
    // Close-on-exec keeps both pipe ends out of the child, and out of other clients spawned
    // meanwhile. The copy made on descriptor 1 does not inherit the flag and so survives the exec.
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    stderr_path_ = dir + "/stderr.txt";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::string exe = FENWYR_EXE;
    std::vector<char*> argv{exe.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its writing end, or ReadLine would never see the end of the stream
    // after the client exits.
    close(out[1]);
    out_ = fdopen(out[0], "r");
    // A stuck client is ended, so a failing test reports instead of hanging.
    watchdog_ = std::thread([this, watchdog] {
      std::unique_lock lock(mu_);
      // The predicate also covers a client that ended before this thread began to wait. A false
      // result means the limit passed with the client still running.
      if (!cv_.wait_for(lock, watchdog, [this] { return exited_; })) {
        kill(pid_, SIGKILL);
      }
    });
  }

  ~Client() {
    // A test that returns early on a failed assertion has not waited yet. Killing and reaping here
    // leaves no stray process, and Wait also releases the watchdog.
    if (!waited_) {
      kill(pid_, SIGKILL);
      Wait();
    }
    // The thread uses the mutex, the condition variable and the pid of this object, so it has to
    // finish before the members go away.
    watchdog_.join();
    if (out_) fclose(out_);
  }

  // The first line on standard output; empty when the process ended first.
  std::string ReadLine() {
    // Blocks until a newline, the end of the stream or a full buffer; a line longer than 511
    // characters would come back in pieces.
    char buf[512];
    if (fgets(buf, sizeof buf, out_) == nullptr) return "";
    std::string line = buf;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }

  // The exit status, or -signal.
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    waited_ = true;
    {
      // The flag changes under the mutex so that the watchdog cannot miss the wakeup between
      // testing its predicate and going to sleep.
      std::lock_guard lock(mu_);
      exited_ = true;
    }
    cv_.notify_all();
    // A clean exit gives 0 and a refused start 1 or 2, while a client killed by the watchdog gives
    // -9, so the two kinds never overlap.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }

  void Signal(int sig) { kill(pid_, sig); }
  std::string Stderr() { return ReadFile(stderr_path_); }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  std::string stderr_path_;
  // Used by the test's thread alone; `exited_` is the counterpart shared with the watchdog under
  // `mu_`.
  bool waited_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  bool exited_ = false;
  std::thread watchdog_;
};

// Waits, woken by inotify, until `file` holds `text`; false after `limit`.
bool WaitForText(const fs::path& file, const std::string& text, std::chrono::seconds limit) {
  const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return false;
  // The watch is set before the first read of the file. Text written between the two then still
  // queues an event, and the wait below returns for it. The parent directory has to exist by now;
  // the file itself need not.
  inotify_add_watch(fd, file.parent_path().c_str(), IN_MODIFY | IN_CREATE);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool found = false;
  // The whole file is read again on each round, so text that arrives in several writes is found
  // once it is complete.
  while (!(found = ReadFile(file).find(text) != std::string::npos)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // The wait lasts at most the time left. When it runs out, the file is read one last time
    // before the loop gives up.
    if (poll(&p, 1, static_cast<int>(left.count())) > 0) {
      char buf[4096];
      // Empties the queue until the non-blocking read fails. Events left behind would make the
      // next poll return at once and turn the wait into a busy loop.
      while (read(fd, buf, sizeof buf) > 0) {
      }
    }
  }
  close(fd);
  return found;
}

struct Address {
  int port = 0;
  std::string token;
};

Address ParseInterfaceLine(const std::string& line) {
  static const std::string kPrefix = "Fenwyr interface: http://127.0.0.1:";
  Address a;
  if (line.rfind(kPrefix, 0) != 0) return a;
  size_t slash = line.find('/', kPrefix.size());
  a.port = std::stoi(line.substr(kPrefix.size(), slash - kPrefix.size()));
  size_t tok = line.find("#token=");
  // "#token=" is 7 characters long, and the token runs to the end of the line.
  if (tok != std::string::npos) a.token = line.substr(tok + 7);
  return a;
}

// A null Json is made without throwing; clang-tidy sees only the general constructor that
// the null one delegates to.
// NOLINTNEXTLINE(bugprone-exception-escape)
struct Event {
  std::string name;
  base::Json data;
};

// Reads the event stream until `stop` says so (or the client ends).
std::vector<Event> ReadEvents(const Address& a, const std::function<bool(const Event&)>& stop) {
  std::vector<Event> events;
  std::string buf;
  httplib::Client http("127.0.0.1", a.port);
  // Bounds the silence between two pieces of the stream, not the length of the whole request.
  http.set_read_timeout(std::chrono::seconds(60));
  http.Get("/_bridge/events?token=" + a.token, [&](const char* data, size_t n) {
    // Network pieces do not follow record borders. The buffer keeps an unfinished record until its
    // blank line arrives, and one piece may also complete several records.
    buf.append(data, n);
    for (size_t end; (end = buf.find("\n\n")) != std::string::npos;) {
      std::string record = buf.substr(0, end);
      buf.erase(0, end + 2);
      Event e;
      std::istringstream lines(record);
      for (std::string line; std::getline(lines, line);) {
        if (line.rfind("event: ", 0) == 0) e.name = line.substr(7);
        // Data that is not valid JSON becomes null and does not end the reading. If a record had
        // several data lines, the last would win.
        if (line.rfind("data: ", 0) == 0)
          e.data = base::ParseJSON(line.substr(6)).value_or(nullptr);
      }
      // Records without an event name are not reported to the caller.
      if (e.name.empty()) continue;
      events.push_back(e);
      // The event that satisfies `stop` is already stored, so it is the last element of the
      // result. Returning false makes httplib drop the connection.
      if (stop(e)) return false;
    }
    return true;
  });
  return events;
}

// A bound method called by name over the bridge: {"result": ...} or {"error": ...}.
base::Json Call(const Address& a, const std::string& name, const base::Json& args) {
  httplib::Client http("127.0.0.1", a.port);
  auto res = http.Post("/_bridge/call", {{"X-Fenwyr-Token", a.token}},
                       base::Json{{"name", name}, {"args", args}}.dump(), "application/json");
  // A failed connection, a status other than 200 and an unreadable body all give null, which
  // differs from a method that returned nothing: that one gives {"result": null}.
  if (!res || res->status != 200) return nullptr;
  return base::ParseJSON(res->body).value_or(nullptr);
}

TEST(StartupTest, FreshDataDirectoryThenACleanStop) {
  // Both signals must lead to the same orderly stop, and each run gets a new directory so that the
  // second also starts from nothing.
  for (int sig : {SIGTERM, SIGINT}) {
    storage::testing::TempDir dir;
    // The second run asks for debug logs, which this build does not have.
    const bool debug = sig == SIGINT;
    std::map<std::string, std::string> env;
    // The "0" in one variable does not cancel the "YES" in the other: the log line checked below
    // must say that debug logs were requested.
    if (debug) env = {{"FENWYR_DEBUG_LOGS", "0"}, {"DEBUG_LOGS", "YES"}};
    Client client(dir.path(), env);
    Address a = ParseInterfaceLine(client.ReadLine());
    ASSERT_GT(a.port, 0) << client.Stderr();
    ASSERT_EQ(a.token.size(), 64u);

    const fs::path data = fs::path(dir.path()) / "Fenwyr";
    EXPECT_TRUE(fs::exists(data / "fenwyr.db"));
    EXPECT_TRUE(fs::exists(data / "logs" / "app.log"));
    // The clock runs: "time" events arrive on the stream.
    auto events = ReadEvents(a, [](const Event& e) { return e.name == "time"; });
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(events.back().data.is_string());
    // The settings services are bound over the new database.
    EXPECT_EQ(Call(a, "fenwyr/internal/services/appsettings.Service.Get", base::Json::array()),
              base::ParseJSON(
                  R"({"result":{"themeChoice":"system","customTheme":"","localeChoice":"auto"}})")
                  .value());
    EXPECT_EQ(Call(a, "fenwyr/internal/services/greet.Service.Greet", {""}),
              base::Json({{"result", "Hello anonymous!"}}));
    // The agent service is bound; it checks its arguments and says what this build lacks.
    const std::string agent = "fenwyr/internal/services/agentsvc.Service.";
    EXPECT_EQ(Call(a, agent + "IsRunning", base::Json::array()), base::Json({{"result", false}}));
    EXPECT_EQ(Call(a, agent + "GetClientRuntime", base::Json::array()),
              base::ParseJSON(R"({"result":{"authz_timeout_sec":120,"ask_timeout_sec":60,)"
                              R"("handshake_timeout_sec":15,"first_frame_timeout_sec":30,)"
                              R"("heartbeat_interval_sec":30,"reconnect_max_retries":5}})")
                  .value());
    EXPECT_EQ(Call(a, agent + "StartSession", {"/nonexistent", "hi"}),
              base::Json({{"error", "agentsvc: project root is not an existing directory"}}));
    EXPECT_EQ(Call(a, agent + "ForkSession", {"s", " ", "full"}),
              base::Json({{"error", "agentsvc: fork prompt is empty"}}));
    EXPECT_EQ(Call(a, agent + "RequestCompact", base::Json::array()),
              base::Json({{"error", "agentsvc: no active session to compact"}}));
    EXPECT_EQ(Call(a, agent + "OverrideCompactSummary", {0, "better"}),
              base::Json({{"error", "agentsvc: compact_seq must be positive"}}));
    // No question or permission request was ever raised in this run, so no call id can be pending,
    // here or for AuthzRespond below.
    EXPECT_EQ(Call(a, agent + "AskRespond", {"ask-1", "{}"}),
              base::Json({{"error", "ask: unknown or expired call_id ask-1"}}));
    EXPECT_EQ(Call(a, agent + "CompactRespond", {true}),
              base::Json({{"error", "compact: ContextAction is deprecated and ignored"}}));
    EXPECT_EQ(Call(a, agent + "AuthzRespond", {"call-1", true, "session"}),
              base::Json({{"error", "authz: unknown or expired call_id call-1"}}));
    EXPECT_EQ(
        Call(a, agent + "BrowserOpenExternal", {"file:///etc/passwd"}),
        base::Json({{"error", "agentsvc: url scheme \"file\" is not allowed (only http/https)"}}));
    EXPECT_EQ(Call(a, agent + "BrowserCurrentURL", base::Json::array()),
              base::Json({{"result", ""}}));
    // Live sessions: none yet, and an unknown one is named in the refusal.
    EXPECT_EQ(Call(a, agent + "ListLiveSessions", base::Json::array()),
              base::Json({{"result", base::Json::array()}}));
    // With nothing to attach to, the answer is a null result and not an error.
    EXPECT_EQ(Call(a, agent + "AttachActiveLiveSession", base::Json::array()),
              base::Json({{"result", nullptr}}));
    EXPECT_EQ(Call(a, agent + "CancelLiveSession", {"nope", ""}),
              base::Json({{"error", "agentsvc: live session nope not found"}}));

    client.Signal(sig);
    EXPECT_EQ(client.Wait(), 0) << strsignal(sig) << "\n" << client.Stderr();
    // The database was closed cleanly: its write-ahead log is folded in and removed.
    EXPECT_FALSE(fs::exists(data / "fenwyr.db-wal"));
    // The log is read after the client has exited, so nothing more can be added to it.
    std::string log = ReadFile(data / "logs" / "app.log");
    EXPECT_NE(log.find("\"msg\":\"storage opened\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"msg\":\"debug log mode\",\"component\":\"app\",\"compiled_in\":false,"
                       "\"requested\":" +
                       std::string(debug ? "true" : "false") + ",\"enabled\":false"),
              std::string::npos)
        << log;
    // The comparison works both ways: the warning must be there when debug logs were requested and
    // must be missing when they were not.
    EXPECT_EQ(log.find("debug logs requested but binary was not built with debuglogs tag") !=
                  std::string::npos,
              debug);
  }
}

TEST(StartupTest, ADamagedDatabaseIsAnnouncedOnceEvenToAPageOpenedLater) {
  storage::testing::TempDir dir;
  const fs::path data = fs::path(dir.path()) / "Fenwyr";
  // The directory is made by the test so that the damaged file is in place before the client first
  // looks for its database.
  fs::create_directories(data);
  { std::ofstream(data / "fenwyr.db", std::ios::binary) << std::string(8192, 'x'); }
  Client client(dir.path());
  Address a = ParseInterfaceLine(client.ReadLine());
  ASSERT_GT(a.port, 0) << client.Stderr();
  // No page is open when the notice goes out; the first one to connect still gets it.
  ASSERT_TRUE(WaitForText(data / "logs" / "app.log", "数据库损坏已恢复，已通知用户",
                          std::chrono::seconds(30)));
  // Past the notice, more clock ticks show that it does not come again.
  int ticks = 0;
  // The order of the condition matters: only "time" events raise the counter, and the stream is
  // left at the third one.
  auto events = ReadEvents(a, [&](const Event& e) { return e.name == "time" && ++ticks >= 3; });
  // A second connection stands for a page opened after the notice was delivered. It must see the
  // clock and not the notice.
  auto later_page = ReadEvents(a, [&](const Event& e) { return e.name == "time"; });
  client.Signal(SIGTERM);
  EXPECT_EQ(client.Wait(), 0) << client.Stderr();

  std::vector<Event> notices;
  for (const auto& e : events) {
    if (e.name == "app:storage-recovered") notices.push_back(e);
  }
  // Two notices would mean that it was repeated, none that it was lost before a page connected.
  ASSERT_EQ(notices.size(), 1u) << client.Stderr();
  for (const auto& e : later_page) EXPECT_NE(e.name, "app:storage-recovered");
  const auto& d = notices[0].data;
  ASSERT_TRUE(d.is_object()) << d.dump();
  EXPECT_FALSE(d.value("message", "").empty());
  std::string backup = d.value("backup_path", "");
  EXPECT_EQ(backup.rfind((data / "fenwyr.db.corrupted-").string(), 0), 0u) << backup;
  // The backup holds the original 8192 bytes, so recovery set the damaged file aside without
  // changing it.
  EXPECT_EQ(ReadFile(backup), std::string(8192, 'x'));
}

TEST(StartupTest, UnknownArgumentsAreIgnoredAndTheBalanceAlertCanStart) {
  storage::testing::TempDir dir;
  // The two extra arguments stand for what a desktop may add when it launches a program; neither
  // may keep the client from starting.
  Client client(dir.path(), {}, {"--browser", "--launched-by=desktop", "-psn_0_42"});
  Address a = ParseInterfaceLine(client.ReadLine());
  ASSERT_GT(a.port, 0) << client.Stderr();
  // The tray's balance alert has its token source, so it starts.
  EXPECT_EQ(
      Call(a, "fenwyr/internal/app.SystrayService.StartBalanceAlert", {"http://127.0.0.1:1", 5.0}),
      base::Json({{"result", nullptr}}));
  client.Signal(SIGTERM);
  EXPECT_EQ(client.Wait(), 0) << client.Stderr();
  const std::string log = ReadFile(fs::path(dir.path()) / "Fenwyr" / "logs" / "app.log");
  // The bridge answers null whether or not the monitor runs, because StartBalanceAlert returns
  // nothing when it declines. The log line is what proves the start: it needs a positive
  // threshold, a non-empty URL and a token source.
  EXPECT_NE(log.find("\"msg\":\"balance alert monitor started\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"msg\":\"ignoring unknown command-line argument\",\"component\":\"app\","
                     "\"arg\":\"-psn_0_42\""),
            std::string::npos)
      << log;
}

// Asked for its usage or its version, the client answers and ends without starting anything.
TEST(StartupTest, HelpAndVersionPrintAndExit) {
  for (const char* flag : {"--help", "-h", "--version"}) {
    SCOPED_TRACE(flag);
    storage::testing::TempDir dir;
    // The flag comes after "--browser", so it has to win over an ordinary start that was already
    // asked for.
    Client client(dir.path(), {}, {"--browser", flag});
    const std::string first = client.ReadLine();
    EXPECT_EQ(client.Wait(), 0) << client.Stderr();
    if (std::string_view(flag) == "--version") {
      EXPECT_EQ(first, std::string("fenwyr ") + FENWYR_VERSION_STRING);
    } else {
      EXPECT_EQ(first, "Usage: fenwyr [--browser] [--port N]");
    }
    // Answering must come before any data is created, so the data directory may not exist
    // afterwards.
    EXPECT_FALSE(fs::exists(fs::path(dir.path()) / "Fenwyr"));
  }
  storage::testing::TempDir dir;
  // Port 0 is refused as a usage error. Its exit status 2 sets it apart from the 1 of a failed
  // start, and the usage text goes to standard error, not to standard output.
  Client bad(dir.path(), {}, {"--port", "0"});
  EXPECT_EQ(bad.ReadLine(), "");
  EXPECT_EQ(bad.Wait(), 2);
  EXPECT_EQ(bad.Stderr().rfind("Usage: fenwyr", 0), 0u) << bad.Stderr();
}

TEST(StartupTest, ADatabaseThatCannotBeMigratedIsReportedAndLeftAsItWas) {
  storage::testing::TempDir dir;
  const fs::path data = fs::path(dir.path()) / "Fenwyr";
  fs::create_directories(data);
  const fs::path db = data / "fenwyr.db";
  // Sound, but with a view where a table must be: the schema cannot be brought up to date.
  ASSERT_EQ(std::system(("sqlite3 '" + db.string() +
                         "' 'PRAGMA journal_mode=DELETE; CREATE VIEW preferences AS SELECT 1 AS x;'"
                         " >/dev/null")
                            .c_str()),
            0);
  // Compares the content as SQL text, not the file's bytes. The output goes next to the data
  // directory, not into it. It needs the sqlite3 command-line tool.
  auto dump = [&] {
    const std::string out = dir.path() + "/dump.txt";
    EXPECT_EQ(std::system(("sqlite3 '" + db.string() + "' .dump > '" + out + "'").c_str()), 0);
    return ReadFile(out);
  };
  const std::string before = dump();
  Client client(dir.path());
  // No address is printed when the database fails to open, so the pipe ends without a line.
  EXPECT_EQ(client.ReadLine(), "");
  EXPECT_EQ(client.Wait(), 1);
  EXPECT_NE(client.Stderr().find("Fenwyr could not start: open db: storage: open db: "),
            std::string::npos)
      << client.Stderr();
  EXPECT_EQ(dump(), before);
  // Setting the file aside is meant for damaged databases. This one is readable, so no "corrupted"
  // copy may appear beside it.
  for (const auto& entry : fs::directory_iterator(data)) {
    EXPECT_EQ(entry.path().filename().string().find("corrupted"), std::string::npos);
  }
}

// A service that takes the connection and never answers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0 in the zeroed address, so the kernel picks a free one. getsockname reads it
    // back after the bind, and parallel test runs do not collide.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // From here on the kernel completes connections by itself, up to the backlog, although accept
    // is never called.
    EXPECT_EQ(listen(fd_, 8), 0);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { close(fd_); }
  int port() const { return port_; }
  // True once a client connected (the kernel accepted it; nobody ever reads).
  bool WaitForClient(std::chrono::seconds limit) {
    pollfd p{fd_, POLLIN, 0};
    // A pending connection makes the listening socket readable. The limit is given in seconds and
    // poll wants milliseconds, so 30 becomes 30000.
    return poll(&p, 1, static_cast<int>(limit.count() * 1000)) > 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(StartupTest, AStopEndsASignInWhoseServiceNeverAnswers) {
  storage::testing::TempDir dir;
  SilentListener service;
  // The watchdog is far below the sign-in's own waits: only a stop that cancels the call passes.
  Client client(dir.path(),
                {{"FENWYR_BASE_URL", "http://127.0.0.1:" + std::to_string(service.port())}},
                {"--browser"}, std::chrono::seconds(40));
  Address a = ParseInterfaceLine(client.ReadLine());
  ASSERT_GT(a.port, 0) << client.Stderr();
  base::Json answer;
  // The call blocks until the client gives up on the service, so it runs on its own thread while
  // this one sends the signal.
  std::thread call([&] {
    answer =
        Call(a, "fenwyr/internal/services/authsvc.service.StartBrowserLogin", base::Json::array());
  });
  // The signal may go out only once the sign-in has reached the service. Sent earlier, it could
  // stop a client with no request under way, and the test would prove nothing.
  ASSERT_TRUE(service.WaitForClient(std::chrono::seconds(30)));
  client.Signal(SIGTERM);
  EXPECT_EQ(client.Wait(), 0) << client.Stderr();
  // `answer` is written by the other thread and may be read only after the join. The join ends
  // because the client's exit closes the connection.
  call.join();
  // Both an error and a dropped connection are accepted, the latter as null; only a sign-in that
  // claims success fails the test.
  EXPECT_FALSE(answer.contains("result")) << answer.dump();
}

TEST(StartupTest, ASecondClientLeavesTheDataDirectoryAlone) {
  storage::testing::TempDir dir;
  Client first(dir.path());
  Address a = ParseInterfaceLine(first.ReadLine());
  ASSERT_GT(a.port, 0) << first.Stderr();
  {
    // Uses the same directory while the first client is still running, so it must give up before
    // it prints an address.
    Client second(dir.path());
    EXPECT_EQ(second.ReadLine(), "");
    EXPECT_EQ(second.Wait(), 1);
    EXPECT_NE(second.Stderr().find("another instance of Fenwyr is already running"),
              std::string::npos)
        << second.Stderr();
  }
  // The refused start must not have disturbed the first client, which still answers calls and
  // later stops with status 0.
  EXPECT_EQ(Call(a, "fenwyr/internal/services/greet.Service.Greet", {"x"}),
            base::Json({{"result", "Hello x!"}}));
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0) << first.Stderr();
}

TEST(StartupTest, ARefusedBaseURLStopsBeforeAnythingIsMade) {
  storage::testing::TempDir dir;
  // The scheme is the fault here: only http and https are accepted, and the address is never
  // contacted.
  Client client(dir.path(), {{"FENWYR_BASE_URL", "ftp://files.example.com"}});
  EXPECT_EQ(client.ReadLine(), "");
  EXPECT_EQ(client.Wait(), 1);
  EXPECT_NE(client.Stderr().find("normalize client config: server url: authsvc: server url must "
                                 "start with http:// or https://"),
            std::string::npos)
      << client.Stderr();
  // The configuration is checked before the data directory is made, so a refused start leaves no
  // trace of one.
  EXPECT_FALSE(fs::exists(fs::path(dir.path()) / "Fenwyr"));
}

}  // namespace
}  // namespace fenwyr::app
