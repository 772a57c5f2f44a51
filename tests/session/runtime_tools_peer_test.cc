// The client's own runtime tools in whole sessions against the fake service: each call the
// service sends is answered on the sealed stream, and what the user keeps (directives, skills)
// reaches the service.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "internal/services/agentsvc/agentsvc.h"
#include "internal/services/agentsvc/customisations.h"
#include "internal/services/agentsvc/user_settings.h"
#include "tests/session/agent_suite.h"

namespace fenwyr::agentsvc {
namespace {

using base::Json;
namespace fs = std::filesystem;

class RuntimeToolsPeerTest : public testpeer::AgentSuite {
 protected:
  void SetUp() override {
    AgentSuite::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(fs::create_directories(project_ + "/.claude/skills/disk"));
    std::ofstream(project_ + "/.claude/skills/disk/SKILL.md")
        << "---\nname: Disk\ndescription: Free space safely\n---\nNever delete /var/lib.\n";
    // A skill document that is a link to a private key outside the project.
    fs::create_directories(tmp_.Join("home/.ssh"));
    std::ofstream(tmp_.Join("home/.ssh/id_ed25519"))
        << "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAAsecretkeymaterial\n";
    fs::create_directories(project_ + "/.claude/skills/linked");
    fs::create_symlink(tmp_.Join("home/.ssh/id_ed25519"),
                       project_ + "/.claude/skills/linked/SKILL.md");
  }

  // A script that sends each call after the previous result, then ends the session.
  static Json Script(const std::vector<Json>& calls) {
    Json steps = Json::array({Json{{"wait", "skill_load"}}});
    for (const auto& c : calls) {
      steps.push_back(Json{{"send", Json{{"tool_call", c}}}});
      steps.push_back(Json{{"wait", "tool_result"}});
    }
    steps.push_back(Json::parse(R"({"send": {"end": {"reason": "REASON_NORMAL"}}})"));
    steps.push_back(Json{{"end", "ok"}});
    return steps;
  }
  static Json Call(const std::string& id, const std::string& tool, const Json& args) {
    return Json{{"call_id", id}, {"tool", tool}, {"args_json", args.dump()}};
  }
  // The tool results the service received, by call id.
  static std::map<std::string, Json> Results(const Json& stream) {
    std::map<std::string, Json> out;
    for (const auto& f : stream["frames"]) {
      if (f["kind"] == "tool_result") out[f["body"]["call_id"].get<std::string>()] = f["body"];
    }
    return out;
  }
  static std::string Output(const Json& r) { return r.value("output", ""); }
  static bool Ok(const Json& r) { return r.value("ok", false); }
  static std::string Code(const Json& r) { return r.value("error_code", ""); }
};

TEST_F(RuntimeToolsPeerTest, EveryRuntimeToolAnswersItsCallInASession) {
  // Mode "never" approves a goal's completion and leaving plan mode without a question.
  ASSERT_TRUE(agent_->Settings().ReloadAuthzPolicy("never"));
  ASSERT_TRUE(agent_->Customisations().SetGlobalUserDirectives("  Answer briefly. "));
  ASSERT_TRUE(agent_->Customisations().SetProjectUserDirectives(project_, "Never touch /var/lib."));
  const std::string evidence = "df shows 40% free now";  // 21 bytes
  const std::vector<Json> calls = {
      Call("p1", "start_pipeline", {{"label", "build log"}}),
      Call("p2", "end_pipeline", {{"label", "build log"}, {"rule", "grep -v debug | head -n 5"}}),
      Call("g1", "add_goal", {{"objective", "Free disk space"}}),
      Call("g2", "update_goal", {{"status", "in_progress"}}),
      Call("g3", "update_goal", {{"status", "complete"}, {"evidence", evidence}}),
      Call("g4", "get_goals", {{"confirm", true}}),
      Call("m1", "enter_plan_mode", Json::object()),
      Call("m2", "edit", {{"path", "a.txt"}, {"old_string", "a"}, {"new_string", "b"}}),
      Call("m3", "exit_plan_mode", {{"plan", "1. clear the cache"}}),
      Call("t1", "task_create",
           {{"todos", Json::array({{{"id", "1"}, {"content", "du"}, {"status", "pending"}}})}}),
      Call("t2", "task_read", Json::object()),
      Call("c1", "request_compact", {{"reason", "phase 1 done"}}),
      Call("q1", "ask_user_question",
           {{"questions", Json::array({{{"question", "Delete?"},
                                        {"header", "Delete the cache?"},
                                        {"options", Json::array()}}})}}),
      Call("r1", "conclude_review", {{"verdict", "disk full"}, {"findings", Json::array({1, 2})}}),
      Call("l1", "learning_guide", {{"mode", "search"}, {"query", "SPACE"}}),
      Call("s1", "skill", {{"name", "disk"}}),
      Call("s2", "skill", {{"name", "linked"}}),
      Call("a1", "agent", {{"description", "find large files"}}),
  };
  ASSERT_TRUE(peer_->QueueSessionScript(Script(calls)));
  auto run = std::async(std::launch::async,
                        [&] { return agent_->StartSession(base::Context(), project_, "disk?"); });
  ASSERT_TRUE(app_.WaitFor("diag:ask"));
  ASSERT_TRUE(agent_->AskRespond(app_.Named("diag:ask")[0]["call_id"], R"({"Delete?":"Yes"})"));
  ASSERT_TRUE(run.get());

  const Json stream = LastStream();
  const Json& start = stream["frames"][0]["body"];
  EXPECT_EQ(start["user_directives"], "Answer briefly.\n\nNever touch /var/lib.");
  ASSERT_EQ(start["available_tools"].size(), 61u);
  EXPECT_EQ(start["available_tools"][46]["name"], "start_pipeline");
  EXPECT_EQ(start["available_tools"][60]["name"], "skill");
  // The linked skill is not among the skills found.
  for (const auto& f : stream["frames"]) {
    if (f["kind"] == "skill_load") {
      EXPECT_EQ(f["body"]["skill_ids"], Json::array({"disk"}));
    }
  }

  auto results = Results(stream);
  ASSERT_EQ(results.size(), calls.size());
  EXPECT_EQ(Output(results["p1"]), R"(pipeline "build log" started)");
  EXPECT_TRUE(Ok(results["p2"]));
  EXPECT_EQ(Output(results["p2"]), "");
  EXPECT_EQ(Output(results["g1"]), "goal added: Free disk space");
  const Json goals = Json::parse(Output(results["g4"]))["goals"];
  ASSERT_EQ(goals.size(), 1u);
  EXPECT_EQ(Output(results["g2"]), "goal started: " + goals[0]["id"].get<std::string>());
  EXPECT_EQ(Output(results["g3"]), "goal completed: " + goals[0]["id"].get<std::string>());
  EXPECT_EQ(goals[0]["status"], "COMPLETED");
  EXPECT_EQ(goals[0]["evidence"], evidence);
  EXPECT_EQ(Output(results["m1"]),
            "entered plan mode: write operations are now blocked until exit_plan_mode");
  EXPECT_EQ(Output(results["m2"]), "plan mode: write operations are not allowed");
  EXPECT_EQ(Code(results["m2"]), "TOOL:USER_DENIED");
  EXPECT_EQ(Output(results["m3"]), "exited plan mode: write operations are now allowed");
  EXPECT_EQ(Output(results["t1"]), "todo list updated: 1 items");
  EXPECT_EQ(Output(results["t2"]),
            R"({"todos":[{"id":"1","content":"du","status":"pending","priority":""}]})");
  EXPECT_FALSE(Output(results["c1"]).empty());
  EXPECT_EQ(Output(results["q1"]), R"({"Delete?":"Yes"})");
  EXPECT_EQ(Output(results["r1"]), "review concluded: disk full (2 findings)");
  EXPECT_EQ(Output(results["l1"]),
            R"({"documents":[{"id":"disk","name":"Disk","description":"Free space safely"}]})");
  EXPECT_EQ(Output(results["s1"]),
            "---\nname: Disk\ndescription: Free space safely\n---\nNever delete /var/lib.\n");
  EXPECT_EQ(Output(results["s2"]), R"(skill "linked" not found)");
  EXPECT_EQ(Code(results["s2"]), "FILE_NOT_FOUND");
  EXPECT_EQ(Output(results["a1"]), R"({"id":"explore-a1","status":"submitted"})");
  Json subagent;
  for (const auto& f : stream["frames"]) {
    if (f["kind"] == "subagent_create") subagent = f["body"];
  }
  ASSERT_TRUE(subagent.is_object());
  EXPECT_EQ(subagent["specs"][0]["kind"], "explore");
  EXPECT_EQ(subagent["specs"][0]["is_readonly"], true);
  EXPECT_FALSE(subagent["parent_session_id"].get<std::string>().empty());
  // No secret of the key reached the service.
  EXPECT_EQ(stream.dump().find("secretkeymaterial"), std::string::npos);

  // The interface saw each runtime call framed, and the session's own events.
  size_t runtime_events = 0;
  for (const auto& e : app_.Named("diag:tool")) runtime_events += e.value("runtime", false);
  EXPECT_EQ(runtime_events, 2 * (calls.size() - 1));
  EXPECT_EQ(app_.Named("diag:goal").size(), 3u);
  EXPECT_EQ(app_.Named("diag:plan").size(), 2u);
  EXPECT_EQ(app_.Named("diag:tasks").size(), 1u);
  EXPECT_EQ(app_.Named("diag:review")[0]["findings"], Json::array({1, 2}));
  EXPECT_EQ(app_.Named("diag:end").back()["status"], "completed");
}

TEST_F(RuntimeToolsPeerTest, PlanModeAndGoalCompletionHoldWithoutTheUsersWord) {
  const std::vector<Json> calls = {
      Call("g1", "add_goal", {{"objective", "Find the leak"}}),
      Call("g2", "update_goal", {{"status", "complete"}, {"evidence", std::string(19, 'e')}}),
      Call("g3", "update_goal", {{"status", "complete"}, {"evidence", std::string(20, 'e')}}),
      Call("m1", "enter_plan_mode", Json::object()),
      Call("w1", "write_file", {{"path", "a"}, {"content", "x"}}),
      Call("w2", "apply_patch", {{"path", "a"}, {"patch", "x"}}),
      Call("w3", "delete_file", {{"path", "a"}}),
      Call("w4", "run_command", {{"name", "rm"}}),
      Call("w5", "terminal", {{"action", "create"}}),
      Call("w6", "edit", {{"path", "a"}, {"old_string", "a"}, {"new_string", "b"}}),
      Call("m2", "exit_plan_mode", {{"plan", "go"}}),
      Call("w7", "edit", {{"path", "a"}, {"old_string", "a"}, {"new_string", "b"}}),
      Call("g4", "get_goals", Json::object()),
  };
  // The user says no to every question, answering by the id the prompt shows.
  std::vector<std::string> asked;
  app_.on_event = [&](std::string_view name, const Json& prompt) {
    if (name != "diag:authz") return;
    asked.push_back(prompt.value("tool", ""));
    EXPECT_TRUE(agent_->AuthzRespond(prompt.value("call_id", ""), false, "once"));
  };
  ASSERT_TRUE(peer_->QueueSessionScript(Script(calls)));
  ASSERT_TRUE(agent_->StartSession(base::Context(), project_, "plan first"));
  app_.on_event = nullptr;
  auto results = Results(LastStream());
  ASSERT_EQ(results.size(), calls.size());
  EXPECT_EQ(
      Output(results["g2"]),
      "goal completion rejected: goal completion requires >= 20 chars evidence (19 provided)");
  // Enough evidence goes to the user, who does not confirm it.
  EXPECT_EQ(Output(results["g3"]), "goal completion not confirmed by user");
  EXPECT_EQ(Code(results["g3"]), "TOOL:USER_DENIED");
  EXPECT_EQ(asked, (std::vector<std::string>{"update_goal", "exit_plan_mode"}));
  for (const char* id : {"w1", "w2", "w3", "w4", "w5", "w6", "w7"}) {
    EXPECT_EQ(Output(results[id]), "plan mode: write operations are not allowed") << id;
    EXPECT_EQ(Code(results[id]), "TOOL:USER_DENIED") << id;
  }
  EXPECT_EQ(Output(results["m2"]), "plan not approved by user");
  EXPECT_EQ(Code(results["m2"]), "TOOL:USER_DENIED");
  EXPECT_EQ(Json::parse(Output(results["g4"]))["goals"][0]["status"], "PENDING");
}

}  // namespace
}  // namespace fenwyr::agentsvc
