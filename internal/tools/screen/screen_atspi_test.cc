// Runs in a D-Bus session of its own under Xvfb (see CMakeLists.txt): the screen reader reads a
// real GTK window through the desktop's accessibility bus.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/json.h"
#include "internal/tools/screen/screen.h"

namespace fenwyr::screen {
namespace {

std::string g_fixture;  // the fixture program's path, from the command line

pid_t Spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

bool RunOK(std::vector<std::string> args) {
  pid_t pid = Spawn(std::move(args));
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

base::Json Read(const std::string& args) {
  auto r = ScreenRead(args, "");
  EXPECT_TRUE(r.ok) << r.output;
  auto j = base::ParseJSON(r.output);
  EXPECT_TRUE(j) << r.output;
  return j ? *j : base::Json();
}

// Starts the fixture in `mode`, gives it the focus and waits (bounded) until the accessibility
// tree shows it as the active window.
class Fixture {
 public:
  explicit Fixture(const std::string& mode) {
    // The first read brings the accessibility bus and its registry up, so the window finds them
    // when it starts.
    EXPECT_EQ(ScreenRead(R"({"action":"read_focused_window"})", "").output,
              R"({"supported":true,"error":"no_foreground_window"})");
    pid_ = Spawn({g_fixture, mode});
    // Only a mapped window takes the focus, and the title is set before the window is mapped.
    ready_ = RunOK({"timeout", "20", "xdotool", "search", "--sync", "--onlyvisible", "--name",
                    "^Fenwyr Screen Fixture$", "windowfocus", "--sync"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ready_ && std::chrono::steady_clock::now() < deadline) {
      auto r = ScreenRead(R"({"action":"read_focused_window","max_nodes":1})", "");
      last_ = r.output;
      if (r.output.find("\"window_title\":\"Fenwyr Screen Fixture\"") != std::string::npos) return;
      // The window registers with the accessibility bus on its own time; nothing to wait on.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ready_ = false;
  }
  ~Fixture() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  bool ready() const { return ready_; }
  // The last read while waiting, to tell why the window never showed.
  const std::string& last() const { return last_; }

 private:
  std::string last_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

TEST(ScreenAtspiTest, ReadsTheActiveWindowWithItsRolesAndWithholdsPasswords) {
  Fixture fixture("form");
  ASSERT_TRUE(fixture.ready()) << fixture.last();
  auto r = ScreenRead(R"({"action":"read_focused_window"})", "");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.output.find("hunter2"), std::string::npos);
  EXPECT_EQ(r.output.find("Hidden"), std::string::npos);
  auto j = base::ParseJSON(r.output).value();
  EXPECT_EQ(j["supported"], true);
  EXPECT_EQ(j["process_name"], "fenwyr_screen_fixture");
  EXPECT_FALSE(j.contains("truncated"));
  auto has = [&](const char* node) {
    const base::Json want = base::ParseJSON(node).value();
    for (const auto& n : j["nodes"]) {
      if (n == want) return true;
    }
    return false;
  };
  for (const char* node : {
           R"({"role":"Window","name":"Fenwyr Screen Fixture"})",
           R"({"role":"Text","name":"Status: ready"})",
           R"({"role":"Button","name":"Save"})",
           R"({"role":"Edit","name":"File","value":"autosave.txt"})",
           R"({"role":"Edit","name":"Password"})",
           R"({"role":"CheckBox","name":"Remember me"})",
           R"({"role":"ProgressBar","value":"0.5"})",
       }) {
    EXPECT_TRUE(has(node)) << node << " in " << r.output;
  }

  j = Read(R"({"action":"read_element","selector":"SAVE"})");
  EXPECT_EQ(j["nodes"], base::ParseJSON(R"([{"role":"Button","name":"Save"},)"
                                        R"({"role":"Edit","name":"File","value":"autosave.txt"}])")
                            .value());
}

TEST(ScreenAtspiTest, ElementAndSizeBudgets) {
  Fixture fixture("dense");
  ASSERT_TRUE(fixture.ready()) << fixture.last();
  // The long labels come first: the size budget ends the read among them.
  auto r = ScreenRead(R"({"action":"read_focused_window"})", "");
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.truncated);
  EXPECT_LE(r.output.size(), kMaxOutputBytes + 512);
  auto j = base::ParseJSON(r.output).value();
  EXPECT_GT(j["nodes"].size(), 55u);
  EXPECT_LT(j["nodes"].size(), 70u);

  j = Read(R"({"action":"read_focused_window","max_nodes":5})");
  EXPECT_EQ(j["truncated"], true);
  EXPECT_LE(j["nodes"].size(), 5u);

  // The short labels: only those among the first 400 elements are examined.
  j = Read(R"({"action":"read_element","selector":"item "})");
  EXPECT_EQ(j["truncated"], true);
  const auto& nodes = j["nodes"];
  ASSERT_GT(nodes.size(), 300u);
  EXPECT_LT(nodes.size(), 400u - 60u);
  EXPECT_EQ(nodes[0]["name"], "Item 60");
  const std::string last = nodes.back()["name"];
  EXPECT_LT(std::stoi(last.substr(5)), 400);
}

// The application reads the screen from inside a GTK process whose own windows answer on the
// same accessibility bus: the read runs off the GUI thread while that thread keeps serving.
TEST(ScreenAtspiTest, ReadsAWindowOfItsOwnProcess) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  EXPECT_EQ(ScreenRead(R"({"action":"read_focused_window"})", "").output,
            R"({"supported":true,"error":"no_foreground_window"})");
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "Own Window");
  gtk_container_add(GTK_CONTAINER(win), gtk_label_new("Read from inside"));
  gtk_widget_show_all(win);
  std::string seen;
  std::thread reader([&] {
    if (RunOK({"timeout", "20", "xdotool", "search", "--sync", "--onlyvisible", "--name",
               "^Own Window$", "windowfocus", "--sync"})) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (std::chrono::steady_clock::now() < deadline) {
        seen = ScreenRead(R"({"action":"read_element","selector":"inside"})", "").output;
        // The label can reach the bus before the window's title and active state do.
        if (seen.find("Read from inside") != std::string::npos &&
            seen.find("\"window_title\"") != std::string::npos) {
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    g_idle_add(
        [](gpointer) -> gboolean {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        nullptr);
  });
  gtk_main();
  reader.join();
  EXPECT_EQ(seen,
            R"({"supported":true,"window_title":"Own Window","process_name":)"
            R"("fenwyr_screen_atspi_test","nodes":[{"role":"Text","name":"Read from inside"}]})");
}

TEST(ScreenAtspiTest, NoActiveWindow) {
  EXPECT_EQ(ScreenRead(R"({"action":"read_focused_window"})", ""),
            tools::Success(R"({"supported":true,"error":"no_foreground_window"})"));
}

TEST(ScreenAtspiTest, NoBusIsUnsupported) {
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  unsetenv("AT_SPI_BUS_ADDRESS");
  EXPECT_EQ(
      ScreenRead(R"({"action":"read_element","selector":"x"})", ""),
      tools::Success(R"({"supported":false,"error":"atspi_unavailable: no accessibility bus"})"));
}

}  // namespace
}  // namespace fenwyr::screen

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("--fixture=")) fenwyr::screen::g_fixture = a.substr(10);
  }
  return RUN_ALL_TESTS();
}
