// The real executable in browser mode: a fresh data directory, a damaged database, a refused base
// URL, and a clean stop on SIGTERM and SIGINT.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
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

extern char** environ;

namespace fenwyr::app {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One run of the client with its data under `dir`.
class Client {
 public:
  Client(const std::string& dir, std::map<std::string, std::string> extra_env = {}) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      size_t eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const char* drop : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CONFIG_HOME", "FENWYR_BASE_URL",
                             "FENWYR_UPDATE_RELAUNCHED"}) {
      env.erase(drop);
    }
    env["AppData"] = dir;
    env["HOME"] = dir;
    for (auto& [k, v] : extra_env) env[k] = v;
    std::vector<std::string> kvs;
    for (auto& [k, v] : env) kvs.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& kv : kvs) envp.push_back(kv.data());
    envp.push_back(nullptr);

    int out[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    stderr_path_ = dir + "/stderr.txt";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::string exe = FENWYR_EXE;
    char* argv[] = {exe.data(), const_cast<char*>("--browser"), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    out_ = fdopen(out[0], "r");
    // A stuck client is ended, so a failing test reports instead of hanging.
    watchdog_ = std::thread([this] {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, std::chrono::seconds(60), [this] { return exited_; })) {
        kill(pid_, SIGKILL);
      }
    });
  }

  ~Client() {
    if (!waited_) {
      kill(pid_, SIGKILL);
      Wait();
    }
    watchdog_.join();
    if (out_) fclose(out_);
  }

  // The first line on standard output; empty when the process ended first.
  std::string ReadLine() {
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
      std::lock_guard lock(mu_);
      exited_ = true;
    }
    cv_.notify_all();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }

  void Signal(int sig) { kill(pid_, sig); }
  std::string Stderr() { return ReadFile(stderr_path_); }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  std::string stderr_path_;
  bool waited_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  bool exited_ = false;
  std::thread watchdog_;
};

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
  if (tok != std::string::npos) a.token = line.substr(tok + 7);
  return a;
}

struct Event {
  std::string name;
  base::Json data;
};

// Reads the event stream until `stop` says so (or the client ends).
std::vector<Event> ReadEvents(const Address& a, const std::function<bool(const Event&)>& stop) {
  std::vector<Event> events;
  std::string buf;
  httplib::Client http("127.0.0.1", a.port);
  http.set_read_timeout(std::chrono::seconds(60));
  http.Get("/_bridge/events?token=" + a.token, [&](const char* data, size_t n) {
    buf.append(data, n);
    for (size_t end; (end = buf.find("\n\n")) != std::string::npos;) {
      std::string record = buf.substr(0, end);
      buf.erase(0, end + 2);
      Event e;
      std::istringstream lines(record);
      for (std::string line; std::getline(lines, line);) {
        if (line.rfind("event: ", 0) == 0) e.name = line.substr(7);
        if (line.rfind("data: ", 0) == 0)
          e.data = base::ParseJSON(line.substr(6)).value_or(nullptr);
      }
      if (e.name.empty()) continue;
      events.push_back(e);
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
  if (!res || res->status != 200) return nullptr;
  return base::ParseJSON(res->body).value_or(nullptr);
}

TEST(StartupTest, FreshDataDirectoryThenACleanStop) {
  for (int sig : {SIGTERM, SIGINT}) {
    storage::testing::TempDir dir;
    // The second run asks for debug logs, which this build does not have.
    const bool debug = sig == SIGINT;
    std::map<std::string, std::string> env;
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
    EXPECT_EQ(Call(a, agent + "StartSession", {"/nonexistent", "hi"}),
              base::Json({{"error", "agentsvc: session driver is not available in this build"}}));
    EXPECT_EQ(Call(a, agent + "ForkSession", {"s", " ", "full"}),
              base::Json({{"error", "agentsvc: fork prompt is empty"}}));

    client.Signal(sig);
    EXPECT_EQ(client.Wait(), 0) << strsignal(sig) << "\n" << client.Stderr();
    // The database was closed cleanly: its write-ahead log is folded in and removed.
    EXPECT_FALSE(fs::exists(data / "fenwyr.db-wal"));
    std::string log = ReadFile(data / "logs" / "app.log");
    EXPECT_NE(log.find("\"msg\":\"storage opened\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"msg\":\"debug log mode\",\"component\":\"app\",\"compiled_in\":false,"
                       "\"requested\":" +
                       std::string(debug ? "true" : "false") + ",\"enabled\":false"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("debug logs requested but binary was not built with debuglogs tag") !=
                  std::string::npos,
              debug);
  }
}

TEST(StartupTest, ADamagedDatabaseIsAnnouncedOnce) {
  storage::testing::TempDir dir;
  const fs::path data = fs::path(dir.path()) / "Fenwyr";
  fs::create_directories(data);
  { std::ofstream(data / "fenwyr.db", std::ios::binary) << std::string(8192, 'x'); }
  Client client(dir.path());
  Address a = ParseInterfaceLine(client.ReadLine());
  ASSERT_GT(a.port, 0) << client.Stderr();
  // Past the notice, five more clock ticks show that it does not come again.
  int ticks_after = -1;
  auto events = ReadEvents(a, [&](const Event& e) {
    if (e.name == "app:storage-recovered") ticks_after = 0;
    if (e.name == "time" && ticks_after >= 0) ++ticks_after;
    return ticks_after >= 5;
  });
  client.Signal(SIGTERM);
  EXPECT_EQ(client.Wait(), 0) << client.Stderr();

  std::vector<Event> notices;
  for (const auto& e : events) {
    if (e.name == "app:storage-recovered") notices.push_back(e);
  }
  ASSERT_EQ(notices.size(), 1u) << client.Stderr();
  const auto& d = notices[0].data;
  ASSERT_TRUE(d.is_object()) << d.dump();
  EXPECT_FALSE(d.value("message", "").empty());
  std::string backup = d.value("backup_path", "");
  EXPECT_EQ(backup.rfind((data / "fenwyr.db.corrupted-").string(), 0), 0u) << backup;
  EXPECT_EQ(ReadFile(backup), std::string(8192, 'x'));
  EXPECT_NE(ReadFile(data / "logs" / "app.log").find("数据库损坏已恢复，已通知用户"),
            std::string::npos);
}

TEST(StartupTest, ASecondClientLeavesTheDataDirectoryAlone) {
  storage::testing::TempDir dir;
  Client first(dir.path());
  Address a = ParseInterfaceLine(first.ReadLine());
  ASSERT_GT(a.port, 0) << first.Stderr();
  {
    Client second(dir.path());
    EXPECT_EQ(second.ReadLine(), "");
    EXPECT_EQ(second.Wait(), 1);
    EXPECT_NE(second.Stderr().find("another instance of Fenwyr is already running"),
              std::string::npos)
        << second.Stderr();
  }
  EXPECT_EQ(Call(a, "fenwyr/internal/services/greet.Service.Greet", {"x"}),
            base::Json({{"result", "Hello x!"}}));
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0) << first.Stderr();
}

TEST(StartupTest, ARefusedBaseURLStopsBeforeAnythingIsMade) {
  storage::testing::TempDir dir;
  Client client(dir.path(), {{"FENWYR_BASE_URL", "ftp://files.example.com"}});
  EXPECT_EQ(client.ReadLine(), "");
  EXPECT_EQ(client.Wait(), 1);
  EXPECT_NE(client.Stderr().find("normalize client config: server url: authsvc: server url must "
                                 "start with http:// or https://"),
            std::string::npos)
      << client.Stderr();
  EXPECT_FALSE(fs::exists(fs::path(dir.path()) / "Fenwyr"));
}

}  // namespace
}  // namespace fenwyr::app
