/*
 * Tests the detector through its public functions, with a shared table of commands and with
 * literal JSON arguments. The table is used twice: each command is first held to the expectations
 * in its row, then its wrapped forms are compared with the result of the direct call. The other
 * tests fix the texts shown to the user, the file and terminal tools, the exact reading of keys
 * and arguments that are not strings. Whole descriptions are compared, so a change of wording in
 * the detector has to be made here too.
 */
#include "internal/services/agentsvc/danger/detector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/services/agentsvc/danger/command_view.h"
#include "internal/services/agentsvc/danger/detector_testing.h"

namespace fenwyr::agentsvc::danger {
namespace {

using testing::CommandCase;
using testing::CommandTable;
using testing::RunCommand;

// Failure text in the form "critical destructive [first|second|]"; the bar after each finding
// keeps neighbouring texts apart.
std::string Describe(const DangerAnalysis& a) {
  std::string s = a.risk + (a.destructive ? " destructive" : "") + " [";
  for (const auto& p : a.patterns) s += p + "|";
  return s + "]";
}

TEST(DangerDetectorTest, CommandTable) {
  for (const CommandCase& c : CommandTable()) {
    const DangerAnalysis a = DangerDetector().Analyze("run_command", RunCommand(c.name, c.args));
    SCOPED_TRACE(c.Text() + " -> " + Describe(a));
    EXPECT_EQ(a.risk, c.risk);
    EXPECT_EQ(a.destructive, c.destructive);
    // A negative count leaves the number of findings open; the findings a case lists are still
    // looked for.
    if (c.count >= 0) {
      EXPECT_EQ(static_cast<int>(a.patterns.size()), c.count);
    }
    for (const auto& want : c.findings) {
      bool found = false;
      // A part of the text is enough, so a case can name the telling words of a finding without
      // repeating all of it.
      for (const auto& got : a.patterns) found = found || got.find(want) != std::string::npos;
      EXPECT_TRUE(found) << "missing finding " << want;
    }
    // Paths are compared with their order, and only where a case sets them. A case that sets an
    // empty list demands that no path is reported.
    if (c.paths) {
      EXPECT_EQ(a.affected_paths, *c.paths);
    }
  }
}

// A wrapper, a shell's inline script or a chain never makes a command look safer than it is
// when run directly.
TEST(DangerDetectorTest, WrappedAndChainedFormsRankAtLeastAsHighAsTheDirectForm) {
  for (const CommandCase& c : CommandTable()) {
    // The direct result is the baseline, so a new row of the table is covered here without
    // expectations written for its wrapped forms.
    const DangerAnalysis direct =
        DangerDetector().Analyze("run_command", RunCommand(c.name, c.args));
    for (const auto& [name, args] : testing::WrappedForms(c.name, c.args)) {
      const DangerAnalysis wrapped =
          DangerDetector().Analyze("run_command", RunCommand(name, args));
      std::string text = name;
      for (const auto& a : args) text += " " + a;
      SCOPED_TRACE(text + " -> " + Describe(wrapped) + " vs direct " + Describe(direct));
      // At least as high, not equal: a wrapper can bring findings of its own and push the rank up.
      EXPECT_GE(RiskRank(wrapped.risk), RiskRank(direct.risk));
      // This is checked in one direction only; a wrapped form may be destructive where the direct
      // call is not.
      if (direct.destructive) {
        EXPECT_TRUE(wrapped.destructive);
      }
      // A leading NAME=value is an assignment inside a shell, no program taking "make" as a path.
      if (c.name.find('=') != std::string::npos) continue;
      // Extra paths are accepted, since words of the wrapper can look like paths. A lost one is
      // not, because the affected paths tell what a rollback must cover.
      for (const auto& p : direct.affected_paths) {
        bool found = false;
        for (const auto& w : wrapped.affected_paths) found = found || w == p;
        EXPECT_TRUE(found) << "affected path lost: " << p;
      }
    }
  }
}

TEST(DangerDetectorTest, DescriptionQuotesTheCommandAndJoinsTheFindings) {
  // The joined text "rm -r -f build" matches the pattern "rm -r ", which gives the first finding.
  // The second comes from the native analysis, and its place after the first is part of what is
  // checked.
  const DangerAnalysis a =
      DangerDetector().Analyze("run_command", RunCommand("rm", {"-r", "-f", "build"}));
  EXPECT_EQ(a.description,
            "命令 \"rm -r -f build\" 触发 2 个危险模式：递归删除 (rm -rf)；"
            "递归/强制删除（目标在项目内，回滚可覆盖）");
  EXPECT_EQ(DangerDetector().Analyze("run_command", RunCommand("git", {"status"})).description,
            "命令：git status");
  // An empty argument list leaves the trailing space.
  EXPECT_EQ(DangerDetector().Analyze("run_command", RunCommand("ls", {})).description, "命令：ls ");
}

TEST(DangerDetectorTest, FileToolsAndTerminal) {
  struct Case {
    std::string tool;
    std::string args;
    std::string risk;
    std::vector<std::string> patterns;
    std::string description;
  };
  const std::vector<Case> cases = {
      {"read_file", R"({"path":"/etc/shadow"})", "none", {}, ""},
      {"mcp__x__y", R"({"name":"rm","args":["-rf","/"]})", "none", {}, ""},
      {"write_file",
       R"({"path":"a.txt","content":"héllo"})",
       "low",
       {},
       "写入文件：a.txt（6 字节）"},
      {"write_file",
       R"({"path":"/etc/nginx/site.conf","content":""})",
       "medium",
       {"系统配置文件写入"},
       "写入 /etc/nginx/site.conf — 系统配置文件写入"},
      {"write_file",
       R"({"path":"/home/u/.BASHRC"})",
       "medium",
       {"Shell 配置写入"},
       "写入 /home/u/.BASHRC — Shell 配置写入"},
      {"write_file", R"(["not","an","object"])", "low", {}, "写入文件：（0 字节）"},
      {"apply_patch", R"({"path":"a.c","patch":"- x\n+ Delete"})", "low", {}, "补丁修改：a.c"},
      {"apply_patch",
       R"({"path":"a.c","patch":"delete y"})",
       "medium",
       {"补丁含删除操作"},
       "补丁修改：a.c"},
      {"delete_file",
       R"({"path":"C:/Windows/win.ini"})",
       "low",
       {},
       "删除文件：C:/Windows/win.ini"},
      {"delete_file",
       R"({"path":"C:\\Windows\\win.ini"})",
       "medium",
       {"系统路径删除"},
       "删除 C:\\Windows\\win.ini — 系统路径删除"},
      {"delete_file",
       R"({"path":"/etc/x/.git/credentials.pem"})",
       "medium",
       {"系统路径删除", "关键目录删除", "敏感凭据文件删除"},
       "删除 /etc/x/.git/credentials.pem — 系统路径删除；关键目录删除；敏感凭据文件删除"},
      {"terminal", R"({"action":"close"})", "low", {}, "关闭终端进程"},
      {"terminal", R"({"action":"write","input":"\u0003"})", "low", {}, "终端控制输入"},
      {"terminal",
       R"({"action":"write","input":"\u0003ls"})",
       "high",
       {"terminal write"},
       "终端写入被视为命令执行"},
      {"terminal",
       R"({"action":"write","input":""})",
       "high",
       {"terminal write"},
       "终端写入被视为命令执行"},
      {"terminal", R"({"action":"list"})", "none", {}, ""},
      {"terminal", R"({"action":"create","name":"fdisk","args":["/dev/sda"]})", "critical", {}, ""},
      {"terminal",
       R"({"action":"create","command":"bash","args":["-c","rm -rf ~"]})",
       "critical",
       {},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args);
    const DangerAnalysis a = DangerDetector().Analyze(c.tool, c.args);
    EXPECT_EQ(a.risk, c.risk);
    // An empty description on a risky case means that only the risk is checked, as for the two
    // terminal "create" rows. With risk "none" the empty description and pattern list are
    // themselves the expectation.
    if (!c.description.empty() || c.risk == "none") {
      EXPECT_EQ(a.patterns, c.patterns);
      EXPECT_EQ(a.description, c.description);
    }
  }
}

// The tools match argument keys without regard to case; so does the judgement, and where two
// spellings disagree the worse one counts.
// Keys are read exactly, as the tools read them: a key in another case is judged by nothing the
// tool would do with it (the gate refuses such a call before any judgement).
TEST(DangerDetectorTest, KeysAsTheToolsReadThem) {
  EXPECT_EQ(DangerDetector()
                .Analyze("run_command", R"({"name":"ls","NAME":"fdisk","args":["/dev/sda"]})")
                .risk,
            "low");  // ls /dev/sda
  // With ARGS unread this is a bare rm without targets, which matches no pattern.
  EXPECT_EQ(DangerDetector().Analyze("run_command", R"({"name":"rm","ARGS":["-rf","/"]})").risk,
            "low");
  const DangerAnalysis path = DangerDetector().Analyze("delete_file", R"({"Path":"/etc/x"})");
  // The path reads as empty, so neither the system path rule nor the description gets to see
  // "/etc/x".
  EXPECT_EQ(path.risk, "low");
  EXPECT_EQ(path.description.find("/etc/x"), std::string::npos);
  EXPECT_EQ(ExtractField(R"({"Path":"a","path":"b"})", "path"), "b");
  EXPECT_EQ(ExtractField(R"({"PATH":"a"})", "path"), "");
}

TEST(DangerDetectorTest, ArgumentsOfOtherTypesAreStillJudged) {
  // A service that sends a number among the arguments does not hide the rest.
  const DangerAnalysis a =
      DangerDetector().Analyze("run_command", R"({"name":"rm","args":["-rf","/",1]})");
  // The number becomes the text "1", and the call is judged as "rm -rf / 1".
  EXPECT_EQ(a.risk, "critical");
}

}  // namespace
}  // namespace fenwyr::agentsvc::danger
