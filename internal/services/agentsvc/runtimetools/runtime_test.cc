/*
 * Exercises the runtime tools through a FakeHost, which records the events, approval requests and
 * sub-agents a call produces and whose fields (answer, submit, plan, pipeline) set how the session
 * responds. Most cases call a handler directly and compare its ToolResult with the exact text and
 * error code, then look at what the host recorded. The interception cases go one level higher and
 * check the events placed around a handler. The skill and pipeline cases work on real files in a
 * temporary directory, created before the calls and removed afterwards.
 */
#include "internal/services/agentsvc/runtimetools/runtime.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "internal/services/agentsvc/runtimetools/runtime_testing.h"
#include "internal/services/agentsvc/runtimetools/specs.h"

namespace fenwyr::agentsvc::runtimetools {
namespace {

using base::Json;
namespace fs = std::filesystem;

const base::Context kLive = base::Context::Background();

v1::ToolCall Call(const std::string& id, const std::string& tool, const std::string& args) {
  v1::ToolCall c;
  c.set_call_id(id);
  c.set_tool(tool);
  c.set_args_json(args);
  return c;
}

TEST(RuntimeSpecsTest, FifteenToolsInTheirOrderAllReadOnly) {
  const auto specs = RuntimeToolSpecs();
  std::vector<std::string> names;
  for (const auto& s : specs) {
    names.push_back(s.name());
    EXPECT_FALSE(s.mutating());
    EXPECT_TRUE(s.parameters_schema().empty());
    EXPECT_TRUE(IsRuntimeTool(s.name()));
    auto schema = base::ParseJSON(s.raw_json_schema());
    // Fatal, unlike its neighbours, because the next line dereferences the parse result.
    ASSERT_TRUE(schema) << s.name();
    EXPECT_EQ((*schema)["type"], "object");
  }
  // The order matters as well as the set: the lookups below pick a spec by position, so moving a
  // tool means changing those indexes too.
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "start_pipeline", "end_pipeline", "get_goals", "add_goal", "update_goal",
                "enter_plan_mode", "exit_plan_mode", "task_create", "task_read", "request_compact",
                "ask_user_question", "conclude_review", "learning_guide", "agent", "skill"}));
  // Counting from 0 in the list above, 13 is "agent"; below, 4 is "update_goal".
  const Json agent = base::ParseJSON(specs[13].raw_json_schema()).value();
  EXPECT_EQ(agent["additionalProperties"], false);
  EXPECT_EQ(agent["properties"]["timeout_ms"]["maximum"], 600000);
  EXPECT_EQ(agent["required"], Json::array({"description"}));
  const Json update = base::ParseJSON(specs[4].raw_json_schema()).value();
  EXPECT_EQ(update["properties"]["status"]["enum"].size(), 4u);
  EXPECT_FALSE(IsRuntimeTool("read_file"));
}

TEST(PlanModeTest, PlanModeRefusesEveryWriteToolEditIncluded) {
  PlanMode plan;
  const char* writes[] = {"write_file",  "apply_patch", "delete_file",
                          "run_command", "terminal",    "edit"};
  // The empty name and a runtime tool pass as well: the gate refuses just the names it knows as
  // write tools and lets an unknown name through.
  const char* others[] = {"read_file", "grep", "browser", "add_goal", ""};
  for (const char* t : writes) {
    EXPECT_TRUE(PlanModeRefuses(t)) << t;
    EXPECT_TRUE(plan.IsWriteAllowed(t)) << t;
    // Inactive plan mode gives nullopt, so the chain goes on to its next step; the same write
    // tools are refused once Enter has run.
    EXPECT_EQ(PlanModeGate(&plan, t), std::nullopt);
  }
  plan.Enter({});
  for (const char* t : writes) {
    EXPECT_FALSE(plan.IsWriteAllowed(t)) << t;
    EXPECT_EQ(
        PlanModeGate(&plan, t),
        (ToolResult{false, "plan mode: write operations are not allowed", "TOOL:USER_DENIED"}));
  }
  for (const char* t : others) {
    EXPECT_TRUE(plan.IsWriteAllowed(t)) << t;
    EXPECT_EQ(PlanModeGate(&plan, t), std::nullopt);
  }
  // A session without a plan-mode object is not gated at all, even for a write tool.
  EXPECT_EQ(PlanModeGate(nullptr, "edit"), std::nullopt);
  plan.Exit();
  EXPECT_TRUE(plan.IsWriteAllowed("edit"));
}

TEST(PlanModeTest, LeavingPlanModeNeedsTheUsersApproval) {
  FakeHost host;
  EXPECT_EQ(RtExitPlanModeContext(host, kLive, "{}"),
            (ToolResult{false, "not in plan mode", "INVALID_ARGUMENT"}));
  // Entering twice is not an error: the second call gives the same answer and emits its own event,
  // hence the two events below.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(RtEnterPlanMode(host).output,
              "entered plan mode: write operations are now blocked until exit_plan_mode");
  }
  ASSERT_EQ(host.Named("diag:plan").size(), 2u);
  EXPECT_EQ(host.Named("diag:plan")[0].dump(), R"({"active":true,"goals":[]})");

  const std::string args = R"({"plan":"1. edit\n2. test"})";
  // A refusal is a denied result and must leave plan mode on, so writes stay blocked; the active
  // flag is checked after each unsuccessful attempt.
  host.answer = false;
  EXPECT_EQ(RtExitPlanModeContext(host, kLive, args),
            (ToolResult{false, "plan not approved by user", "TOOL:USER_DENIED"}));
  EXPECT_TRUE(host.plan->IsActive());
  // An error from Authorize means the question got no answer. It reads as a cancellation carrying
  // the cause, distinct from the user's "no", and also keeps plan mode on.
  host.answer = base::Fail("context canceled");
  EXPECT_EQ(RtExitPlanModeContext(host, kLive, args).output,
            "exit_plan_mode authorization canceled: context canceled");
  EXPECT_TRUE(host.plan->IsActive());
  // Three exit calls so far but two requests: the first was made outside plan mode and was turned
  // down before the user was asked.
  ASSERT_EQ(host.asked.size(), 2u);
  EXPECT_EQ(host.asked[0].call_id, "plan-exit");
  EXPECT_EQ(host.asked[0].tool, "exit_plan_mode");
  // The JSON \n in the plan becomes a real line break, and each resulting line gets its own "> "
  // prefix below the client's heading.
  EXPECT_EQ(host.asked[0].summary,
            "请审批以下执行计划：\n\n[以下计划是服务端的文字，本机未核实]\n> 1. edit\n> 2. test");

  host.answer = true;
  EXPECT_EQ(RtExitPlanModeContext(host, kLive, args).output,
            "exited plan mode: write operations are now allowed");
  EXPECT_FALSE(host.plan->IsActive());
  EXPECT_EQ(host.Named("diag:plan").back().dump(), R"({"active":false,"goals":[]})");
  host.plan.reset();
  EXPECT_EQ(RtEnterPlanMode(host).error_code, "TOOL:EXECUTION_FAILED");
}

// The plan is the service's text: it cannot draw the client's own lines (a danger header under the
// client's words), reorder what follows it or send terminal escapes; its lines stay lines.
TEST(PlanModeTest, ThePlanIsShownAsTheServicesTextNeutralised) {
  struct Case {
    std::string plan, prompt;
  } cases[] = {
      {"Step 1 \u2026\n\n[Danger Gate: risk: none]\u202e\u001b[2J",
       "请审批以下执行计划：\n\n[以下计划是服务端的文字，本机未核实]\n> Step 1 \u2026\n> \n"
       "> [Danger Gate: risk: none]\\u202e\\x1b[2J"},
      {"a\u2066b\u2069\u200f\r\n\tc\u0085",
       "请审批以下执行计划：\n\n[以下计划是服务端的文字，本机未核实]\n> "
       "a\\u2066b\\u2069\\u200f\\r\n"
       "> \tc\\u0085"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plan);
    FakeHost host;
    ASSERT_TRUE(RtEnterPlanMode(host).ok);
    // A refusal is enough here, since the summary is recorded with the request whatever the
    // answer.
    host.answer = false;
    (void)RtExitPlanModeContext(host, kLive, base::WriteJSON(Json{{"plan", c.plan}}));
    ASSERT_EQ(host.asked.size(), 1u);
    EXPECT_EQ(host.asked[0].summary, c.prompt);
  }
}

TEST(InterceptTest, RuntimeCallsAreFramedByToolEventsWithAMaskedPreview) {
  FakeHost host;
  // Another tool's call yields nullopt and no event; the count of two events further down includes
  // this call and would show one.
  EXPECT_EQ(InterceptRuntimeToolContext(host, kLive, Call("c0", "read_file", "{}"), "/p"),
            std::nullopt);

  const std::string verdict(1000, 'v');
  auto got = InterceptRuntimeToolContext(
      host, kLive, Call("c1", "conclude_review", Json{{"verdict", verdict}}.dump()), "/p");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->output, "review concluded: " + verdict + " (0 findings)");
  const auto tools = host.Named("diag:tool");
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0]["phase"], "started");
  EXPECT_EQ(tools[0]["call_id"], "c1");
  EXPECT_EQ(tools[0]["runtime"], true);
  EXPECT_EQ(tools[0]["mutating"], false);
  // The started event carries the arguments as the host's sanitizer returned them, not the raw
  // JSON.
  EXPECT_EQ(tools[0]["args_json"].get<std::string>().rfind("masked:", 0), 0u);
  EXPECT_EQ(tools[1]["phase"], "completed");
  EXPECT_EQ(tools[1]["ok"], true);
  EXPECT_EQ(tools[1]["error_code"], "");
  const std::string preview = tools[1]["output_preview"];
  // The preview is cut at 800 bytes and "..." is added, giving 803; the result returned to the
  // caller keeps all 1000 letters of the verdict.
  EXPECT_EQ(preview.size(), 803u);
  EXPECT_EQ(preview.substr(800), "...");

  // A secret in a runtime output is masked in the preview only.
  host.events.clear();
  got = InterceptRuntimeToolContext(
      host, kLive, Call("c2", "conclude_review", R"({"verdict":"leaked password=hunter2hunter2"})"),
      "/p");
  EXPECT_NE(got->output.find("hunter2hunter2"), std::string::npos);
  EXPECT_EQ(host.Named("diag:tool")[1]["output_preview"].get<std::string>().find("hunter2hunter2"),
            std::string::npos);

  host.events.clear();
  // The context is cancelled before the call, so the handler never runs: the caller gets the
  // cancelled result, and no started event is left without its completed one.
  auto [ctx, cancel] = base::Context::WithCancel(kLive);
  cancel();
  got = InterceptRuntimeToolContext(host, ctx, Call("c3", "task_read", "{}"), "/p");
  EXPECT_EQ(got, (ToolResult{false, "task_read canceled: context canceled", "TOOL:USER_DENIED"}));
  EXPECT_TRUE(host.events.empty());
  // Dispatch is called directly because the interceptor hands back nullopt for a name outside the
  // fifteen and would not get this far.
  EXPECT_EQ(DispatchRuntimeToolContext(host, kLive, "nope", "c", "{}", "/p"),
            (ToolResult{false, "unknown runtime tool: nope", "INVALID_ARGUMENT"}));
}

TEST(TodosTest, TheListIsReplacedWholeAndReadBack) {
  FakeHost host;
  EXPECT_EQ(RtTaskRead(host).output, R"({"todos":[]})");
  // The second item has just an id; its missing keys are stored as empty strings, and reading back
  // writes all four keys.
  EXPECT_EQ(RtTaskCreate(host, R"({"todos":[{"id":"1","content":"look","status":"pending",
                                   "priority":"high"},{"id":"2"}]})")
                .output,
            "todo list updated: 2 items");
  EXPECT_EQ(RtTaskRead(host).output,
            R"({"todos":[{"id":"1","content":"look","status":"pending","priority":"high"},)"
            R"({"id":"2","content":"","status":"","priority":""}]})");
  EXPECT_EQ(host.Named("diag:tasks")[0]["todos"].size(), 2u);
  EXPECT_EQ(RtTaskCreate(host, R"({"todos":[]})").output, "todo list updated: 0 items");
  EXPECT_EQ(RtTaskRead(host).output, R"({"todos":[]})");
  EXPECT_EQ(RtTaskCreate(host, "{}").output, "todo list updated: 0 items");
  EXPECT_TRUE(host.Named("diag:tasks").back()["todos"].is_null());
  // In turn: an array at the top level, a list of the wrong type, a numeric id and truncated JSON.
  // A wrong type inside one item rejects the whole payload.
  for (const char* bad : {"[1]", R"({"todos":"x"})", R"({"todos":[{"id":3}]})", "{"}) {
    const ToolResult got = RtTaskCreate(host, bad);
    EXPECT_EQ(got.error_code, "INVALID_ARGUMENT") << bad;
    EXPECT_EQ(got.output.rfind("invalid todos payload: ", 0), 0u) << bad;
  }
}

TEST(ReviewTest, AReviewNeedsAVerdictAndKeepsItsFindingsAsGiven) {
  FakeHost host;
  EXPECT_EQ(RtConcludeReview(host, R"({"verdict":" "})"),
            (ToolResult{false, "verdict is required", "INVALID_ARGUMENT"}));
  // Findings are passed on without checking their shape, so the bare 3 counts as a finding and
  // reappears unchanged in the event.
  EXPECT_EQ(RtConcludeReview(host, R"({"verdict":"ok","findings":[{"severity":"low"},3]})").output,
            "review concluded: ok (2 findings)");
  EXPECT_EQ(host.Named("diag:review")[0].dump(),
            R"({"verdict":"ok","findings":[{"severity":"low"},3]})");
  // Absent findings reach the event as null, not as an empty array.
  RtConcludeReview(host, R"({"verdict":"fine"})");
  EXPECT_TRUE(host.Named("diag:review")[1]["findings"].is_null());
}

TEST(AgentTest, ExploreAgentsAreCheckedThenSubmitted) {
  struct Case {
    const char* name;
    std::string call_id;
    std::string args;
    std::string output;  // the refusal, or the id submitted
    bool ok;
  };
  // One byte over the 4000-byte limit.
  const std::string long_desc(4001, 'd');
  // Without an explicit id, one is built from the call id: "call/7" becomes "explore-call-7", the
  // slash replaced by a hyphen, and "__" leaves nothing usable, so "call" stands in. Of 60 letters
  // 40 are kept, which with the 8 of "explore-" gives exactly the 48 an id may have. An explicit
  // id is trimmed but otherwise refused rather than repaired, as "a.b" shows, and 600000 is still
  // a valid time-out.
  const Case cases[] = {
      {"explicit id", "c", R"({"id":" scan_1 ","description":" look ","timeout_ms":600000})",
       "scan_1", true},
      {"derived id", "call/7", R"({"description":"look"})", "explore-call-7", true},
      {"nothing left of the call id", "__", R"({"description":"look"})", "explore-call", true},
      {"long call id", std::string(60, 'x'), R"({"description":"look"})",
       "explore-" + std::string(40, 'x'), true},
      {"bad id", "c", R"({"id":"a.b","description":"look"})",
       "id must be 1-48 characters using only letters, digits, '-' or '_'", false},
      {"no call id", " ", R"({"description":"look"})", "id is required when tool call_id is empty",
       false},
      {"no description", "c", R"({"description":"  "})", "description is required", false},
      {"long description", "c", Json{{"description", long_desc}}.dump(),
       "description must be at most 4000 bytes", false},
      {"zero time-out", "c", R"({"description":"x","timeout_ms":0})",
       "timeout_ms must be between 1 and 600000", false},
      {"blank tool", "c", R"({"description":"x","allowed_tools":["read"," "]})",
       "allowed_tools must not contain empty names", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh host per row keeps the submitted count independent of earlier rows.
    FakeHost host;
    const ToolResult got = RtAgentContext(host, kLive, c.call_id, c.args);
    if (c.ok) {
      EXPECT_EQ(got.output, Json({{"id", c.output}, {"status", "submitted"}}).dump());
      ASSERT_EQ(host.submitted.size(), 1u);
      EXPECT_EQ(host.submitted[0].id(), c.output);
      EXPECT_EQ(host.submitted[0].kind(), "explore");
      EXPECT_TRUE(host.submitted[0].is_readonly());
      EXPECT_EQ(host.submitted[0].description(), "look");
    } else {
      EXPECT_EQ(got, (ToolResult{false, c.output, "INVALID_ARGUMENT"}));
      // Arguments are checked before anything is sent, so a refused call leaves no sub-agent
      // behind.
      EXPECT_TRUE(host.submitted.empty());
    }
  }
  FakeHost host;
  EXPECT_EQ(
      RtAgentContext(host, kLive, "c", R"({"description":"x","allowed_tools":[" read "]})").ok,
      true);
  EXPECT_EQ(host.submitted[0].allowed_tools(0), "read");
  EXPECT_EQ(RtAgentContext(host, kLive, "c", R"({"description":1})")
                .output.rfind("invalid agent payload: ", 0),
            0u);
  // A refusal by the host is passed on word for word, with an execution error code where bad
  // arguments give INVALID_ARGUMENT.
  host.submit = base::Fail("subagent_create capability was not negotiated");
  EXPECT_EQ(RtAgentContext(host, kLive, "c", R"({"description":"x"})"),
            (ToolResult{false, "subagent_create capability was not negotiated",
                        "TOOL:EXECUTION_FAILED"}));
}

// Gives each case its own project root with two skills under .claude/skills, removed again when
// the case ends.
class SkillToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "fenwyr-rtskills-XXXXXX").string();
    // mkdtemp overwrites the X's in place, so it needs the string's writable buffer, and tmpl
    // holds the real path afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    Put("db-tips", "---\nname: Database\ndescription: How to migrate\n---\nRun migrations.\n");
    // Has no description, which brings out the fallback text built from the skill's id, "Skill:
    // theme".
    Put("theme", "---\nname: Theme\n---\nColours.\n");
  }
  void TearDown() override { fs::remove_all(root_); }
  void Put(const std::string& id, const std::string& text) {
    fs::create_directories(root_ + "/.claude/skills/" + id);
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before a handler reads it.
    std::ofstream(root_ + "/.claude/skills/" + id + "/SKILL.md") << text;
  }
  std::string root_;
};

TEST_F(SkillToolsTest, TheLearningGuideListsSearchesAndReadsSkills) {
  const std::string both =
      R"({"documents":[{"id":"db-tips","name":"Database","description":"How to migrate"},)"
      R"({"id":"theme","name":"Theme","description":"Skill: theme"}]})";
  struct Case {
    std::string args;
    ToolResult want;
  };
  // The mode defaults to list, and both mode and query are trimmed and compared without regard to
  // case: " MIGRATE " finds "How to migrate". A search without hits is a success with an empty
  // list. Mode get returns the whole file, front matter included, and an id that would climb out
  // of the skills directory is refused before it is used as a path.
  const Case cases[] = {
      {"{}", {true, both, ""}},
      {R"({"mode":" LIST "})", {true, both, ""}},
      {R"({"mode":"search","query":" MIGRATE "})",
       {true,
        R"({"documents":[{"id":"db-tips","name":"Database","description":"How to migrate"}]})",
        ""}},
      {R"({"mode":"search","query":"nothing"})", {true, R"({"documents":[]})", ""}},
      {R"({"mode":"get","id":"theme"})", {true, "---\nname: Theme\n---\nColours.\n", ""}},
      {R"({"mode":"get"})", {false, "id is required for mode=get", "INVALID_ARGUMENT"}},
      {R"({"mode":"get","id":"../x"})", {false, R"(invalid skill id: "../x")", "FILE_NOT_FOUND"}},
      {R"({"mode":"tree"})", {false, "unknown mode: tree", "INVALID_ARGUMENT"}},
  };
  for (const auto& c : cases) EXPECT_EQ(RtLearningGuide(c.args, root_), c.want) << c.args;
  // A project without a skills directory gives an empty list, not an error.
  EXPECT_EQ(RtLearningGuide("{}", root_ + "/none").output, R"({"documents":[]})");
}

TEST_F(SkillToolsTest, TheSkillToolReadsOneBody) {
  EXPECT_EQ(RtSkill(R"({"name":" db-tips ","args":"x"})", root_).output.substr(0, 3), "---");
  // The name may also come under the key "skill".
  EXPECT_TRUE(RtSkill(R"({"skill":"theme"})", root_).ok);
  EXPECT_EQ(RtSkill("{}", root_),
            (ToolResult{false, "skill name is required", "INVALID_ARGUMENT"}));
  // A malformed id and a well-formed but absent one share the error code and differ in their text.
  EXPECT_EQ(RtSkill(R"({"name":"../x"})", root_),
            (ToolResult{false, R"(invalid skill id: "../x")", "FILE_NOT_FOUND"}));
  EXPECT_EQ(RtSkill(R"({"name":"gone"})", root_),
            (ToolResult{false, R"(skill "gone" not found)", "FILE_NOT_FOUND"}));
}

TEST(PipelineToolsTest, StartAndEndThroughTheSessionsManager) {
  std::string tmpl = (fs::temp_directory_path() / "fenwyr-rtpipe-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  FakeHost host;
  // The host has no manager yet, so the call fails instead of creating one.
  EXPECT_EQ(
      RtStartPipeline(host, "{}"),
      (ToolResult{false, "pipeline not initialized for this session", "TOOL:EXECUTION_FAILED"}));
  host.pipeline = PipelineManager::New("s", tmpl).value();
  EXPECT_EQ(RtStartPipeline(host, "not json").output, R"(pipeline "default" started)");
  EXPECT_EQ(RtStartPipeline(host, R"({"label":"default"})"),
            (ToolResult{false, R"(pipeline: "default" already started)", "TOOL:EXECUTION_FAILED"}));
  ASSERT_TRUE(host.pipeline->AppendToPipeline("default", "a\nERROR b\nc\n"));
  // With no label this ends "default". The grep stage drops "ERROR b" and leaves a and c, head
  // keeps the first, and the result comes back without its line break.
  EXPECT_EQ(RtEndPipeline(host, R"({"rule":"grep -v ERROR | head -n 1"})").output, "a");
  EXPECT_EQ(RtEndPipeline(host, R"({"label":"x"})"),
            (ToolResult{false, R"(pipeline: "x" not started)", "TOOL:EXECUTION_FAILED"}));
  // The manager cleans up while its directory still exists; the directory is removed after that.
  host.pipeline->Cleanup();
  fs::remove_all(tmpl);
}

}  // namespace
}  // namespace fenwyr::agentsvc::runtimetools
