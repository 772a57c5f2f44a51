#include "internal/services/agentsvc/danger/reflection.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace fenwyr::agentsvc::danger {
namespace {

TEST(ReflectionTest, DispatchMapsToolsToGatesAndRisksToActions) {
  const ReflectionDispatcher d(std::make_shared<const DangerDetector>());
  struct Case {
    std::string tool;
    std::string args;
    std::string action;
    std::string reason;  // exact, or empty to take the analysis' description
    std::string gate;
    bool destructive = false;
  };
  const std::vector<Case> cases = {
      {"read_file", "{}", "allow", "not examined: the danger check does not look at this tool", ""},
      {"edit", "{}", "allow", "not examined: the danger check does not look at this tool", ""},
      {"browser", "{}", "allow", "not examined: the danger check does not look at this tool", ""},
      {"screen_read", "{}", "allow", "not examined: the danger check does not look at this tool",
       ""},
      {"mcp__fs__write", R"({"name":"rm","args":["-rf","/"]})", "allow",
       "not examined: a tool of an external server", ""},
      {"terminal", R"({"action":"list"})", "allow", "risk: none", "danger"},
      {"write_file", R"({"path":"a.txt","content":"x"})", "allow", "risk: low", "danger"},
      {"run_command", R"({"name":"git","args":["clean","-n"]})", "allow", "risk: low", "danger",
       true},
      {"run_command", R"({"name":"rm","args":["-rf","build"]})", "require_user", "", "danger",
       true},
      {"run_command", R"({"name":"sudo","args":["fdisk","/dev/sda"]})", "block", "", "danger",
       true},
      {"terminal", R"({"action":"write","input":"ls\n"})", "block", "终端写入被视为命令执行",
       "danger"},
      {"exit_plan_mode", "not json", "require_user", "plan mode exit requires user approval",
       "plan"},
      {"complete_goal", R"({"evidence":"1234567890123456789"})", "revise",
       "goal completion requires >= 20 chars evidence (19 provided)", "goal"},
      {"complete_goal", R"({"evidence":"12345678901234567890"})", "require_user",
       "goal completion requires user confirmation", "goal"},
      {"complete_goal", R"({"evidence":"七个中文字符啊"})", "require_user",
       "goal completion requires user confirmation", "goal"},
      {"complete_goal", R"({"evidence":"六个中文字符"})", "revise",
       "goal completion requires >= 20 chars evidence (18 provided)", "goal"},
      {"complete_goal", "not json", "revise",
       "goal completion requires >= 20 chars evidence (0 provided)", "goal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args);
    const ReflectionDecision got = d.Dispatch(c.tool, c.args);
    EXPECT_EQ(got.action, c.action);
    EXPECT_EQ(got.gate_type, c.gate);
    EXPECT_EQ(got.destructive, c.destructive);
    const std::string reason =
        c.reason.empty() ? DangerDetector().Analyze(c.tool, c.args).description : c.reason;
    EXPECT_EQ(got.reason, reason);
  }
  const ReflectionDecision rm =
      d.Dispatch("run_command", R"({"name":"rm","args":["-rf","build","/tmp/x"]})");
  EXPECT_EQ(rm.affected_paths, (std::vector<std::string>{"build", "/tmp/x"}));
}

TEST(ReflectionTest, GatesFallBackToTheirFailSafe) {
  EXPECT_EQ(
      ReflectionGate("danger", "block", nullptr).Run("run_command", "{}"),
      (ReflectionDecision{
          "require_user", "no danger detector configured; fallback to user", "danger", {}, false}));
  EXPECT_EQ(ReflectionGate("other", "revise", nullptr).Run("x", "{}"),
            (ReflectionDecision{"revise", "unknown gate type", "other", {}, false}));
}

}  // namespace
}  // namespace fenwyr::agentsvc::danger
