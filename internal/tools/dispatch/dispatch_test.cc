#include "internal/tools/dispatch/dispatch.h"

#include <gtest/gtest.h>

#include <fstream>

#include "internal/tools/browser/browser.h"
#include "tests/support/support.h"

namespace fenwyr::dispatch {
namespace {

TEST(DispatchTest, RoutesByExactName) {
  testsupport::TempDir dir;
  std::ofstream(dir.path() + "/a.txt") << "hello";
  const base::Context bg;
  struct Case {
    std::string name;
    std::string args;
    tools::ToolResult want;
  };
  const std::vector<Case> cases = {
      {"read_file", R"({"path":"a.txt"})", tools::Success("hello")},
      {"read_file", "", tools::Failure("INVALID_ARGUMENT", "unexpected end of JSON input")},
      {"Read_file", "{}", tools::Failure("TOOL_UNSUPPORTED", "unknown tool: Read_file")},
      {"read_file ", "{}", tools::Failure("TOOL_UNSUPPORTED", "unknown tool: read_file ")},
      {"", "{}", tools::Failure("TOOL_UNSUPPORTED", "unknown tool: ")},
      {"terminal", R"({"action":"create","command":"ls"})",
       tools::Failure("TOOL_UNSUPPORTED", "terminal: runner not initialized")},
      {"run_command", R"({"name":"ls"})",
       tools::Failure("TOOL_UNSUPPORTED", "run_command: runner not initialized")},
      // The probes take no arguments; two answer text that is not JSON with a word of their own.
      {"cpu_snapshot", R"({"x":1})",
       tools::Failure("INVALID_ARGUMENT", "cpu_snapshot does not accept arguments")},
      {"computer_status_snapshot", "[]",
       tools::Failure("INVALID_ARGUMENT",
                      "json: cannot unmarshal array into the arguments object")},
      {"power_snapshot", "{", tools::Failure("INVALID_ARGUMENT", "invalid_arguments")},
      // No window factory is installed here.
      {"browser", R"({"action":"click","selector":"a"})",
       tools::Failure("TOOL_UNSUPPORTED", "browser: window factory not initialized")},
      {"screen_read", R"({"action":"read"})",
       tools::Failure("INVALID_ARGUMENT",
                      "screen_read: action must be read_focused_window/read_element")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExecuteContext(bg, c.name, c.args, dir.path()), c.want);
  }
  const tools::ToolResult os = ExecuteContext(bg, "os_snapshot", "", dir.path());
  EXPECT_TRUE(os.ok) << os.output;
  EXPECT_TRUE(os.output.starts_with(R"({"os_family":"linux",)")) << os.output;
  EXPECT_TRUE(IsLocalTool("grep"));
  EXPECT_TRUE(IsLocalTool("service_manager_snapshot"));
  EXPECT_FALSE(IsLocalTool("ask_user_question"));
}

// What a call would get without running: the same failure ExecuteContext gives, known up front.
TEST(DispatchTest, ToolsThatCannotRunHereAreKnownBeforeTheCall) {
  testsupport::TempDir dir;
  const base::Context bg;
  for (const char* name : {"Read_file", "browser"}) {
    SCOPED_TRACE(name);
    auto unavailable = Unavailable(name);
    ASSERT_TRUE(unavailable.has_value());
    EXPECT_EQ(*unavailable,
              ExecuteContext(bg, name, R"({"action":"click","selector":"a"})", dir.path()));
  }
  EXPECT_EQ(Unavailable("read_file"), std::nullopt);
  EXPECT_EQ(Unavailable("run_command"), std::nullopt);
  // With a window to drive, the browser runs.
  browser::SetBrowserWindowFactory([]() -> base::Result<std::shared_ptr<browser::BrowserWindow>> {
    return base::Fail("unused");
  });
  EXPECT_EQ(Unavailable("browser"), std::nullopt);
  browser::SetBrowserWindowFactory(nullptr);
  EXPECT_TRUE(Unavailable("browser").has_value());
}

// Arguments a tool refuses on reading them are known before the call too, with the failure the
// call itself gives; a call that would go ahead passes.
TEST(DispatchTest, ArgumentsAToolRefusesAreKnownBeforeTheCall) {
  testsupport::TempDir dir;
  const base::Context bg;
  const std::pair<std::string, std::string> refused[] = {
      {"run_command", R"({"args":["-l"]})"},
      {"run_command", R"({"name":"ls","args":"-l"})"},
      {"terminal", R"({"action":"explode"})"},
      {"terminal", R"({"action":"write","terminal_id":"t1","input":""})"},
      {"terminal", R"({"action":"write","terminal_id":"t1","input":"rm -rf ~\n"})"},
      {"terminal", R"({"action":"read","last_n_lines":"x"})"},
      {"write_file", R"({"path":"x\u202etxt.sh","content":"y"})"},
      {"delete_file", R"({"path":"gone.txt"})"},
      {"no_such_tool", "{}"},
  };
  for (const auto& [name, args] : refused) {
    SCOPED_TRACE(std::string(name).append(" ").append(args));
    auto pre = Precheck(name, args, dir.path());
    ASSERT_TRUE(pre.has_value());
    EXPECT_FALSE(pre->ok);
    EXPECT_EQ(*pre, ExecuteContext(bg, name, args, dir.path()));
  }
  const std::pair<std::string, std::string> passed[] = {
      {"run_command", R"({"name":"ls","args":["-l"]})"},
      {"terminal", R"({"action":"write","terminal_id":"t1","input":"ls\n"})"},
      {"terminal", R"({"action":"list"})"},
      {"write_file", R"({"path":"new.txt","content":"y"})"},
      {"read_file", R"({"path":1})"},
  };
  for (const auto& [name, args] : passed) {
    SCOPED_TRACE(std::string(name).append(" ").append(args));
    EXPECT_EQ(Precheck(name, args, dir.path()), std::nullopt);
  }
  EXPECT_FALSE(std::ifstream(dir.path() + "/new.txt").good());
}

// The context is looked at first and only once: a done call runs nothing, whatever the name.
TEST(DispatchTest, ADoneContextRunsNothing) {
  testsupport::TempDir dir;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context());
  cancel();
  EXPECT_EQ(ExecuteContext(ctx, "no_such_tool", "{}", dir.path()),
            tools::Failure("TOOL_CANCELED", "context canceled"));
  EXPECT_EQ(ExecuteContext(ctx, "write_file", R"({"path":"x","content":"y"})", dir.path()),
            tools::Failure("TOOL_CANCELED", "context canceled"));
  EXPECT_FALSE(std::ifstream(dir.path() + "/x").good());
  auto [late, stop] = base::Context::WithTimeout(base::Context(), std::chrono::nanoseconds(1));
  late.Wait();
  EXPECT_EQ(ExecuteContext(late, "read_file", "{}", dir.path()).output,
            "context deadline exceeded");
}

}  // namespace
}  // namespace fenwyr::dispatch
