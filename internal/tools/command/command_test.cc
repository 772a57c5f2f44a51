#include "internal/tools/command/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/services/subprocess/subprocess.h"
#include "internal/tools/dispatch/dispatch.h"
#include "internal/tools/pathguard/pathguard.h"
#include "tests/support/support.h"

namespace fenwyr::command {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The runner the application installs: the subprocess service's synchronous run.
class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::canonical(dir_.path()).string();
    SetRunCommandRunner([this](const base::Context& ctx, const std::string& name,
                               const std::vector<std::string>& args,
                               const std::string& dir) -> base::Result<CommandOutput> {
      auto r = svc_.RunSync(ctx, {name, args, dir});
      if (!r) return base::Fail(r.error());
      return CommandOutput{std::move(r->output), r->exit};
    });
  }
  void TearDown() override {
    SetRunCommandRunner(nullptr);
    pathguard::SetDirectoryPolicy(nullptr);
  }
  tools::ToolResult Sh(const std::string& script, const base::Context& ctx = {}) {
    base::Json args{{"name", "sh"}, {"args", {"-c", script}}};
    return RunCommand(ctx, base::WriteJSON(args), root_);
  }

  testsupport::TempDir dir_;
  std::string root_;
  subprocess::Service svc_{nullptr, nullptr};
};

TEST_F(CommandTest, ArgumentsAndRunner) {
  EXPECT_EQ(RunCommand({}, "", root_).error_code, "INVALID_ARGUMENT");
  EXPECT_EQ(RunCommand({}, "{}", root_),
            tools::Failure("INVALID_ARGUMENT", "run_command: name is required"));
  EXPECT_EQ(RunCommand({}, R"({"name":"fenwyr-no-such-program"})", root_),
            tools::Failure("UPSTREAM_ERROR",
                           "procx: start fenwyr-no-such-program: no such file or directory"));
  SetRunCommandRunner(nullptr);
  EXPECT_EQ(RunCommand({}, R"({"name":"true"})", root_),
            tools::Failure("TOOL_UNSUPPORTED", "run_command: runner not initialized"));
}

TEST_F(CommandTest, OutcomesOfACommand) {
  struct Case {
    std::string script;
    tools::ToolResult want;
  };
  const std::vector<Case> cases = {
      {"echo '  hi  '; echo", tools::Success("hi")},
      {"echo out; echo err >&2", tools::Success("out\n\n[stderr]\nerr")},
      {"echo partial; exit 3",
       tools::Failure("UPSTREAM_ERROR", "run_command: sh: exit status 3\npartial")},
      {"exit 1", tools::Failure("UPSTREAM_ERROR", "run_command: sh: exit status 1")},
      {"echo before; kill -KILL $$",
       tools::Failure("UPSTREAM_ERROR", "run_command: sh: signal: killed\nbefore")},
  };
  for (const Case& c : cases) EXPECT_EQ(Sh(c.script), c.want) << c.script;

  const tools::ToolResult big = Sh("head -c 40000 /dev/zero | tr '\\0' x");
  EXPECT_TRUE(big.ok);
  EXPECT_TRUE(big.truncated);
  EXPECT_EQ(big.output, std::string(kMaxOutput, 'x'));
  const tools::ToolResult big_fail = Sh("head -c 40000 /dev/zero | tr '\\0' x; exit 2");
  EXPECT_FALSE(big_fail.ok);
  EXPECT_TRUE(big_fail.truncated);
  EXPECT_EQ(big_fail.output.size(), kMaxOutput);
}

TEST_F(CommandTest, CancelledAndTimedOutCommandsFail) {
  const std::string flag = dir_.path() + "/halfway";
  auto [ctx, cancel] = base::Context::WithCancel({});
  std::thread canceller([&, c = std::move(cancel)]() mutable {
    while (!std::filesystem::exists(flag)) std::this_thread::yield();
    c();
  });
  const tools::ToolResult r = Sh("echo first; touch '" + flag + "'; sleep 30", ctx);
  canceller.join();
  EXPECT_EQ(r, tools::Failure("TOOL_CANCELED",
                              "run_command: sh: context canceled (signal: terminated)\nfirst"));

  auto [late, stop] = base::Context::WithTimeout({}, std::chrono::milliseconds(100));
  EXPECT_THAT(Sh("echo started; sleep 30", late).output,
              StartsWith("run_command: sh: context deadline exceeded (signal: terminated)"));
}

TEST_F(CommandTest, OutputIsRedacted) {
  std::ofstream(dir_.path() + "/.env") << "API_KEY=abcdef123456\nPLAIN=visible\n";
  const tools::ToolResult r = RunCommand({}, R"({"name":"cat","args":[".env"]})", root_);
  ASSERT_TRUE(r.ok) << r.output;
  EXPECT_THAT(r.output, Not(HasSubstr("abcdef123456")));
  EXPECT_THAT(r.output, HasSubstr("PLAIN=visible"));
  const tools::ToolResult failed = Sh("cat .env; exit 1");
  EXPECT_THAT(failed.output, Not(HasSubstr("abcdef123456")));
}

TEST_F(CommandTest, WorkingDirectoryGoesThroughThePathGuard) {
  EXPECT_EQ(RunCommand({}, R"({"name":"pwd"})", root_), tools::Success(root_));
  // Through a link to the project the command still runs in the real folder.
  const std::string link = dir_.path() + "-link";
  std::filesystem::create_directory_symlink(root_, link);
  EXPECT_EQ(RunCommand({}, R"({"name":"pwd"})", link), tools::Success(root_));
  std::filesystem::remove(link);

  int calls = 0;
  SetRunCommandRunner([&](auto&&...) -> base::Result<CommandOutput> {
    ++calls;
    return CommandOutput{};
  });
  pathguard::SetDirectoryPolicy(
      [](const std::string& p) -> base::Status { return base::Fail("目录被策略拒绝: " + p); });
  const tools::ToolResult refused = RunCommand({}, R"({"name":"pwd"})", root_);
  EXPECT_EQ(refused.error_code, "PATH_OUT_OF_BOUNDS");
  EXPECT_THAT(refused.output, HasSubstr("目录被策略拒绝"));
  EXPECT_EQ(RunCommand({}, R"({"name":"pwd"})", dir_.path() + "/missing").error_code,
            "PATH_OUT_OF_BOUNDS");
  EXPECT_EQ(calls, 0);
}

TEST_F(CommandTest, ReachedThroughTheDispatcher) {
  EXPECT_EQ(dispatch::ExecuteContext({}, "run_command", R"({"name":"echo","args":["a b"]})", root_),
            tools::Success("a b"));
}

}  // namespace
}  // namespace fenwyr::command
