/*
 * Exercises the process-wide logging from Init to Close, and the settings read from the
 * environment. Tests that call Init do so in a child process, which logs, closes, reads its files
 * back and reports through its exit code; the parent sees only that code and the child's standard
 * error. The environment tests run in the main process, so they clear or restore the variables
 * they change.
 */
#include "internal/utils/logx/logx.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "internal/utils/logx/testutil.h"

namespace fenwyr::logx {
namespace {

using testing::ReadLines;
using testing::TempDir;

bool Contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// Init runs once per process, so every test that calls it runs in a fresh child process.
class LogxDeathTest : public ::testing::Test {
 protected:
  // In this style the child starts the test binary afresh and runs the test body again up to its
  // EXPECT_EXIT, so directories and files prepared before that statement exist in the child too.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Runs in the child. It is a function of its own because ASSERT_* returns from the enclosing void
// function; the caller then still gets to turn the failure into an exit code.
void Lifecycle() {
  TempDir dir;
  const std::string logs = dir / "data/logs";
  const std::string file = logs + "/app.log";
  ::testing::internal::CaptureStderr();
  // For binds the handler at once, so this logger stays on standard error even after Init.
  Logger early = For("early");
  early.Info("before init");

  LogOptions o;
  o.log_dir = logs;
  o.stderr_output = true;
  ASSERT_TRUE(Init(o));
  LogOptions other;
  other.log_dir = dir / "other";
  // The second Init succeeds but must not create "other"; the directory listing below would show
  // it.
  EXPECT_TRUE(Init(other));

  For("tools").Info("hello", {{"n", 1}});
  For("").Info("plain");
  For("tools").Debug("below info");
  early.Info("early logger stays on stderr");
  Close();
  // The standard error handler outlives Close, so this record must appear there and not in the
  // file.
  For("tools").Info("after close");
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(testing::ListDir(dir.path()), std::set<std::string>{"data"});
  // Both levels of the path are created by Init, and each has to be private to the user, not just
  // the last one.
  EXPECT_EQ(testing::FileMode(dir / "data"), 0700u);
  EXPECT_EQ(testing::FileMode(logs), 0700u);
  EXPECT_EQ(testing::FileMode(file), 0600u);

  auto lines = ReadLines(file);
  // Only "hello" and "plain" belong in the file. The debug record is below the level, the early
  // logger never writes there, and the last record comes after Close.
  ASSERT_EQ(lines.size(), 2u) << testing::ReadFile(file).value_or("");
  auto first = base::ParseJSON(lines[0]);
  auto second = base::ParseJSON(lines[1]);
  ASSERT_TRUE(first && second);
  std::vector<std::string> keys;
  for (auto it = first->begin(); it != first->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "component", "n"}));
  EXPECT_EQ((*first)["component"], "tools");
  EXPECT_EQ((*second)["msg"], "plain");
  EXPECT_FALSE(second->contains("component"));

  // The newline at the end of each text also proves that no attribute follows, so "msg=plain\n"
  // shows that an empty name adds no component.
  for (const char* want :
       {"msg=\"before init\" component=early\n", "msg=hello component=tools n=1\n", "msg=plain\n",
        "msg=\"early logger stays on stderr\" component=early\n",
        "msg=\"after close\" component=tools\n"}) {
    EXPECT_TRUE(Contains(err, want)) << want << "\n" << err;
  }
  EXPECT_FALSE(Contains(err, "below info"));
}

TEST_F(LogxDeathTest, Lifecycle) {
  // The child must leave through std::exit, since a statement that simply returns fails the test.
  // Failed checks inside the child become exit code 1.
  EXPECT_EXIT(
      {
        Lifecycle();
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(LogxDeathTest, FailedInitLeavesStderrLogging) {
  TempDir dir;
  // A regular file where a directory is needed makes creating anything beneath it fail, whatever
  // the user's permissions.
  std::ofstream(dir / "file") << "x";
  const std::string bad = dir / "file/logs";
  // The child checks the start of the error text itself, and the pattern then checks that the
  // warning still reached its standard error.
  EXPECT_EXIT(
      {
        LogOptions o;
        o.log_dir = bad;
        auto st = Init(o);
        bool ok = !st && st.error().message().rfind("logx: mkdir " + bad + ": ", 0) == 0;
        For("app").Warn("still here");
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "level=WARN msg=\"still here\" component=app");
}

TEST_F(LogxDeathTest, DebugRouterThroughInit) {
  TempDir dir;
  std::ofstream(dir / "file") << "x";
  // A router that cannot be built is reported and logging goes on without it.
  EXPECT_EXIT(
      {
        LogOptions o;
        o.log_dir = dir / "logs";
        o.debug_logs = true;
        o.debug_log_dir = dir / "file/debug";
        bool ok = Init(o).has_value();
        For("app").Info("kept");
        Close();
        ok = ok && ReadLines(dir / "logs/app.log").size() == 1;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "logx: debug file router disabled: logx: mkdir debug dir ");
  // The main level stays at kInfo, so the debug record goes only to the debug file chosen by the
  // component "tools". The size checks also prove the reverse: the info record does not enter the
  // debug file.
  EXPECT_EXIT(
      {
        LogOptions o;
        o.log_dir = dir / "logs2";
        o.debug_logs = true;
        o.debug_log_dir = dir / "logs2/debug";
        bool ok = Init(o).has_value();
        For("tools").Debug("debug only");
        For("tools").Info("info only");
        Close();
        auto main = ReadLines(dir / "logs2/app.log");
        auto debug = ReadLines(dir / "logs2/debug/debug-tools.log");
        ok = ok && main.size() == 1 && Contains(main[0], "info only") && debug.size() == 1 &&
             Contains(debug[0], "debug only");
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

class DebugLogEnvTest : public ::testing::Test {
 protected:
  static constexpr const char* kVars[] = {"DEBUG_LOGS", "DEBUG_LOG_DIR", "DEBUG_LOG_MAX_SIZE_BYTES",
                                          "DEBUG_LOG_BACKUPS", "DEBUG_LOG_MAX_VALUE_BYTES"};
  // Removes both spellings of each variable. It runs before a test, against values inherited from
  // the shell, and after it, so that nothing leaks into later tests.
  void Clear() {
    for (const char* v : kVars) {
      unsetenv(v);
      unsetenv(("FENWYR_" + std::string(v)).c_str());
    }
  }
  void SetUp() override { Clear(); }
  void TearDown() override { Clear(); }
};

TEST_F(DebugLogEnvTest, Resolution) {
  const DebugLogEnv def;
  // Changes one field of a default copy, so each row also checks that the other fields keep their
  // defaults.
  auto with = [&](auto change) {
    DebugLogEnv e = def;
    change(e);
    return e;
  };
  // For the switch, a true value in either spelling is enough: "0" with a plain "YES" gives true.
  // For the others a usable prefixed value wins, 2048 over 1024, and an unusable one gives way to
  // the plain variable: "many" to 7, a blank directory to "/var/d", and 99999999999, too large for
  // an int, to 100. Surrounding spaces are ignored.
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    DebugLogEnv want;
  } cases[] = {
      {{}, {false, "", 16777216, 5, 4096}},
      {{{"FENWYR_DEBUG_LOGS", "0"}, {"DEBUG_LOGS", "YES"}},
       with([](auto& e) { e.requested = true; })},
      {{{"FENWYR_DEBUG_LOGS", " On "}, {"DEBUG_LOGS", "off"}},
       with([](auto& e) { e.requested = true; })},
      {{{"FENWYR_DEBUG_LOGS", "maybe"}}, def},
      {{{"FENWYR_DEBUG_LOG_BACKUPS", "many"}, {"DEBUG_LOG_BACKUPS", "7"}},
       with([](auto& e) { e.backups = 7; })},
      {{{"FENWYR_DEBUG_LOG_MAX_SIZE_BYTES", " 1024 "}},
       with([](auto& e) { e.max_size_bytes = 1024; })},
      {{{"FENWYR_DEBUG_LOG_MAX_SIZE_BYTES", "2048"}, {"DEBUG_LOG_MAX_SIZE_BYTES", "1024"}},
       with([](auto& e) { e.max_size_bytes = 2048; })},
      {{{"FENWYR_DEBUG_LOG_DIR", "  "}, {"DEBUG_LOG_DIR", " /var/d "}},
       with([](auto& e) { e.dir = "/var/d"; })},
      {{{"FENWYR_DEBUG_LOG_DIR", "/a"}, {"DEBUG_LOG_DIR", "/b"}},
       with([](auto& e) { e.dir = "/a"; })},
      {{{"FENWYR_DEBUG_LOG_MAX_VALUE_BYTES", "99999999999"}, {"DEBUG_LOG_MAX_VALUE_BYTES", "100"}},
       with([](auto& e) { e.max_value_bytes = 100; })},
  };
  for (const auto& c : cases) {
    // Without this, variables set by one row would still be there for the next.
    Clear();
    std::string names;
    for (const auto& [k, v] : c.env) {
      setenv(k, v, 1);
      names += std::string(k) + "=" + v + " ";
    }
    DebugLogEnv got = ReadDebugLogEnv();
    EXPECT_EQ(got, c.want) << names << "got " << got.requested << " '" << got.dir << "' "
                           << got.max_size_bytes << " " << got.backups << " "
                           << got.max_value_bytes;
  }
}

// The environment asks for debug logs, yet the options must still have them off after the copy.
// The numbers are the defaults, 16777216 being 16 << 20.
TEST_F(DebugLogEnvTest, ApplyLeavesTheRouterOff) {
  setenv("DEBUG_LOGS", "1", 1);
  setenv("DEBUG_LOG_DIR", "/d", 1);
  DebugLogEnv env = ReadDebugLogEnv();
  ASSERT_TRUE(env.requested);
  LogOptions o;
  ApplyDebugLogEnv(env, o);
  EXPECT_FALSE(o.debug_logs);
  EXPECT_EQ(o.debug_log_dir, "/d");
  EXPECT_EQ(o.debug_log_max_size_bytes, 16777216);
  EXPECT_EQ(o.debug_log_backups, 5);
  EXPECT_EQ(o.debug_log_max_value_bytes, 4096);
}

TEST(LogxTest, DefaultLogDirFollowsAppData) {
  const char* old = getenv("AppData");
  // Copied before the first setenv, which may invalidate the pointer from getenv. Later `old` is
  // only tested for null.
  const std::string saved = old ? old : "";
  setenv("AppData", "/x/roaming", 1);
  EXPECT_EQ(DefaultLogDir().value_or(""), "/x/roaming/Fenwyr/logs");
  // An empty AppData counts as unset, so the lookup goes on to XDG_CONFIG_HOME.
  setenv("AppData", "", 1);
  setenv("XDG_CONFIG_HOME", "/tmp/cfg", 1);
  EXPECT_EQ(DefaultLogDir().value_or(""), "/tmp/cfg/Fenwyr/logs");
  unsetenv("XDG_CONFIG_HOME");
  if (old)
    setenv("AppData", saved.c_str(), 1);
  else
    unsetenv("AppData");
}

}  // namespace
}  // namespace fenwyr::logx
