/*
 * Tests the path from a component name to the debug file its records end up in. The first test
 * checks the name matching alone; the others build a router over a temporary directory, log
 * through a Logger and read the files back as lines. They also cover attribute order, replaced and
 * shared file names, the value limit and a directory that cannot be made.
 */
#include "internal/utils/logx/router.h"

#include <gtest/gtest.h>

#include <fstream>

#include "internal/utils/logx/testutil.h"

namespace fenwyr::logx {
namespace {

using testing::ReadLines;
using testing::TempDir;

// Rows such as "mcpsvc" and "offline_queue" contain no rule word and take the fallback, while
// "history.Summary" and "ContextCache" match only after lower-casing.
TEST(DebugRouterTest, CategoryOfComponent) {
  struct Case {
    const char* component;
    const char* want;
  } cases[] = {
      {"agentsvc.transcript", "stream"},
      {"mcpsvc", "runtime"},
      {"app", "runtime"},
      {"", "runtime"},
      {"tools", "tools"},
      {"subprocess", "tools"},
      {"history.Summary", "context"},
      {"ContextCache", "context"},
      {"llm.adapter", "llm"},
      {"PlanMode", "runtime"},
      {"httpx", "http"},
      {"offline_queue", "runtime"},
      {"secure_channel", "stream"},
      {"tools.pipeline", "runtime"},  // earlier row wins
  };
  for (const auto& c : cases) EXPECT_EQ(CategoryForComponent(c.component), c.want) << c.component;
}

TEST(DebugRouterTest, RoutesDebugRecordsByComponent) {
  TempDir dir;
  LogOptions o;
  o.debug_log_dir = dir / "debug";
  auto router = NewDebugRouter(o);
  ASSERT_TRUE(router) << router.error().message();
  EXPECT_EQ(testing::FileMode(o.debug_log_dir), 0700u);
  // The files exist before a record is written, because NewDebugRouter opens each one up front.
  EXPECT_EQ(testing::ListDir(o.debug_log_dir),
            (std::set<std::string>{"debug-context.log", "debug-http.log", "debug-llm.log",
                                   "debug-runtime.log", "debug-stream.log", "debug-tools.log"}));
  Logger root(router->handler);
  struct Case {
    const char* component;  // nullptr: no component attribute
    const char* file;
  } cases[] = {
      {"agentsvc.transcript", "debug-stream.log"},
      {"mcpsvc", "debug-runtime.log"},
      {"app", "debug-runtime.log"},
      {"tools", "debug-tools.log"},
      {"subprocess", "debug-tools.log"},
      {"history.summary", "debug-context.log"},
      {nullptr, "debug-runtime.log"},
  };
  for (const auto& c : cases) {
    Logger log = c.component ? root.With({{"component", c.component}}) : root;
    // Too high a level for the debug files; if it got through, the check below that a line says
    // DEBUG would fail.
    log.Info("info never routed");
    log.Debug("routed", {{"k", c.component ? c.component : "none"}});
  }
  // The component given per call counts when the logger has none.
  root.Debug("per call", {{"component", 7}, {"component", "tools"}});
  ASSERT_TRUE(router->close());

  std::map<std::string, std::vector<std::string>> got;
  for (const auto& name : testing::ListDir(o.debug_log_dir)) {
    for (const auto& line : ReadLines(o.debug_log_dir + "/" + name)) {
      auto j = base::ParseJSON(line);
      ASSERT_TRUE(j) << line;
      EXPECT_EQ((*j)["level"], "DEBUG");
      // This record has no "k", so it is checked here and kept out of `got`. Its component 7 is
      // skipped as not a string, and the next one decides.
      if ((*j)["msg"] == "per call") {
        EXPECT_EQ(name, "debug-tools.log");
        continue;
      }
      got[name].push_back((*j)["k"].get<std::string>());
    }
  }
  // The http file has no entry, because a file without lines adds no key to `got`.
  EXPECT_EQ(got, (std::map<std::string, std::vector<std::string>>{
                     {"debug-stream.log", {"agentsvc.transcript"}},
                     {"debug-runtime.log", {"mcpsvc", "app", "none"}},
                     {"debug-tools.log", {"tools", "subprocess"}},
                     {"debug-context.log", {"history.summary"}},
                 }));
}

TEST(DebugRouterTest, RouterAttrsFollowTheRecordsOwn) {
  TempDir dir;
  LogOptions o;
  o.debug_log_dir = dir.path();
  auto router = NewDebugRouter(o);
  ASSERT_TRUE(router);
  Logger(router->handler).With({{"component", "tools"}}).Debug("m", {{"call_id", "c1"}});
  auto lines = ReadLines(dir / "debug-tools.log");
  ASSERT_EQ(lines.size(), 1u);
  // The closing brace in the pattern pins the component as the last field, after the call's own
  // "call_id".
  EXPECT_NE(lines[0].find(R"("msg":"m","call_id":"c1","component":"tools"})"), std::string::npos)
      << lines[0];
}

TEST(DebugRouterTest, ModuleFilesAndLimits) {
  TempDir dir;
  LogOptions o;
  o.debug_log_dir = dir.path();
  o.debug_log_max_value_bytes = 3;
  // Six categories end up in five files: http moves to net.log and llm joins the stream file. The
  // blank category adds no file, and the blank file name leaves tools with its default.
  o.debug_module_files = {{"http", "net.log"},          // replaces a default
                          {"llm", "debug-stream.log"},  // shares a file
                          {" ", "blank.log"},
                          {"tools", "  "}};
  auto router = NewDebugRouter(o);
  ASSERT_TRUE(router);
  EXPECT_EQ(DebugValueLimit(), 3);
  EXPECT_EQ(testing::ListDir(dir.path()),
            (std::set<std::string>{"debug-context.log", "net.log", "debug-runtime.log",
                                   "debug-stream.log", "debug-tools.log"}));
  Logger root(router->handler);
  root.With({{"component", "llm"}}).Debug("a", {{"v", "abcdef"}});
  root.With({{"component", "agentsvc"}}).Debug("b");
  root.With({{"component", "rpc"}}).Debug("c");
  auto stream = ReadLines(dir / "debug-stream.log");
  // One line from llm and one from agentsvc, in the order written, as both categories go through
  // the same rotator.
  ASSERT_EQ(stream.size(), 2u);
  // The limit of 3 cuts "abcdef" to "abc".
  EXPECT_NE(stream[0].find(R"("v":"abc")"), std::string::npos) << stream[0];
  // "rpc" is a word of the http row, so its record follows that category to net.log.
  EXPECT_EQ(ReadLines(dir / "net.log").size(), 1u);
}

TEST(DebugRouterTest, DirectoryFailure) {
  TempDir dir;
  std::ofstream(dir / "file") << "x";
  LogOptions o;
  // A directory cannot be made below a regular file, whatever rights the test runs with.
  o.debug_log_dir = dir / "file/debug";
  auto router = NewDebugRouter(o);
  ASSERT_FALSE(router);
  // Searching backwards from position 0 makes this a prefix test, which leaves the wording of the
  // wrapped error open.
  EXPECT_EQ(router.error().message().rfind("logx: mkdir debug dir " + o.debug_log_dir + ": ", 0),
            0u)
      << router.error().message();
}

}  // namespace
}  // namespace fenwyr::logx
