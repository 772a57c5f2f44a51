// Whole agent sessions through the bound start call against the fake service, which verifies
// every frame the client seals, seals its own and plays the service's side from a script.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <vector>

#include "internal/services/agentsvc/agentsvc.h"
#include "internal/services/agentsvc/agentsvc_testing.h"
#include "internal/services/agentsvc/driver.h"
#include "internal/services/agentsvc/hook_bridge.h"
#include "internal/services/agentsvc/transcript_recorder.h"
#include "internal/services/agentsvc/user_settings.h"
#include "internal/services/historysvc/historysvc.h"
#include "tests/session/agent_suite.h"

namespace fenwyr::agentsvc {
namespace {

using transport::kErrStreamEndedWithoutEnd;

using base::Json;
namespace fs = std::filesystem;

// Takes a whole script (an array of steps) or a single step (an object): AskThenDrop builds its
// scripts by appending single steps to parsed arrays.
Json Steps(const char* json) { return base::ParseJSON(json).value(); }

// The session end hooks the bridge is handed.
class EndHooks : public HookBridge {
 public:
  // Events other than session_end are dropped. The lock lets the bridge be called from one thread
  // while a test reads from another.
  void Dispatch(const std::string& event_name, Json data) override {
    std::lock_guard lock(mu_);
    if (event_name == "session_end") ends_.push_back(std::move(data));
  }
  // Gives a copy, so the caller reads it without the lock, and a null value as long as no
  // session_end has come.
  Json Last() {
    std::lock_guard lock(mu_);
    return ends_.empty() ? Json() : ends_.back();
  }

 private:
  // Guards ends_.
  std::mutex mu_;
  std::vector<Json> ends_;
};

// A test may run several sessions on the one agent_ and app_. The recorded events add up over
// them, so such tests read the newest with back() or compare counts.
class DriverPeerTest : public testpeer::AgentSuite {
 protected:
  // Runs one whole session with `steps` as the service's script.
  base::Status Run(const Json& steps, const std::string& prompt = "Why is the disk full?") {
    // The script has to be queued before the start, since the session's stream plays it. A failure
    // to queue comes back as the run's own status, so a test that expects a failed run must also
    // check which error it got.
    if (auto st = peer_->QueueSessionScript(steps); !st) return st;
    // Returns when the session is over, so what the service and the interface recorded can be read
    // right after it.
    return agent_->StartSession(base::Context(), project_, prompt);
  }

  // The service asks `questions` (call id, question) as tool calls sent together, drops the
  // connection, and holds the client's reattach in its handshake once every question is on
  // screen; then it waits for their results on the new stream. Returns the running session.
  std::future<base::Status> AskThenDrop(
      const std::vector<std::pair<std::string, std::string>>& questions) {
    // The capabilities and the grant go out ahead of the questions, so that the client already
    // holds the session id, the token and the leave to reattach when the connection drops.
    Json first = Steps(R"([
      {"wait": "skill_load"},
      {"send": {"runtime_config_snapshot": {"server_capabilities": {
        "max_protocol_version": 3, "handshake_rpc": true, "session_rpc": true,
        "reattach_v1": true, "session_snapshot_v1": true, "offline_control_queue_v1": true,
        "control_operation_idempotency_v1": true}}}},
      {"send": {"reconnect_grant": {"session_id": "srv-1", "reconnect_token": "rt-1"}}}])");
    // The new stream has to open with a reattach request. The answer replaces the token: rt-1 was
    // for this reattach, rt-2 would be for a next one.
    Json second = Steps(R"([{"wait": "reattach_request"},
      {"send": {"reconnect_grant": {"session_id": "srv-1", "reconnect_token": "rt-2"}}}])");
    Json pending = Json::array();
    // Each question goes into both scripts under the same call id: as a tool call on the first
    // stream, and as a call still pending in the snapshot on the second. For call-7 the arguments
    // are {"questions":[{"question":"Delete the cache?"}]}, written as text because args_json is a
    // string field.
    for (const auto& [call_id, question] : questions) {
      Json args = {{"questions", Json::array({{{"question", question}}})}};
      first.push_back({{"send",
                        {{"tool_call",
                          {{"call_id", call_id},
                           {"tool", "ask_user_question"},
                           {"args_json", base::WriteJSON(args)}}}}}});
      pending.push_back({{"call_id", call_id}, {"tool", "ask_user_question"}});
    }
    // The pause keeps the drop from following directly on the last question, so that the calls can
    // reach the client before the connection goes.
    first.push_back({{"delay_ms", 200}});
    first.push_back({{"drop", "connection"}});
    // After the reattach the service names the calls it still has no result for, so the client can
    // match its open questions to them.
    second.push_back(
        {{"send",
          {{"session_snapshot",
            {{"session_id", "srv-1"}, {"status", "active"}, {"pending_tool_calls", pending}}}}}});
    // One wait for each question: with two questions the script moves on to the end frame after
    // two results, and a missing answer would keep the session from ending normally.
    for (size_t i = 0; i < questions.size(); ++i) second.push_back({{"wait", "tool_result"}});
    // This second snapshot lists no pending calls, as all the results are in by then.
    second.push_back(
        Steps(R"({"send": {"session_snapshot": {"session_id": "srv-1", "status": "active"}}})"));
    second.push_back(Steps(R"({"send": {"end": {"reason": "REASON_NORMAL"}}})"));
    second.push_back(Steps(R"({"end": "ok"})"));

    // EXPECT is used throughout, since the ASSERT macros return without a value and this method
    // returns a future. Holding must be set before the run starts, or the first handshake could
    // pass before the test has counted it.
    EXPECT_TRUE(peer_->Configure({{"handshake", "hold"}}));
    // The fake's count runs on across sessions, so the waits are relative to it: from 5, the first
    // handshake makes it 6 and the reattach's makes it 7.
    const int handshakes = peer_->Calls("Handshake");
    EXPECT_TRUE(peer_->QueueSessionScript(first));
    EXPECT_TRUE(peer_->QueueSessionScript(second));
    // The session needs a thread of its own, because the start call blocks until the session ends
    // and this thread has to release the handshakes meanwhile.
    auto run = std::async(std::launch::async, [this] {
      return agent_->StartSession(base::Context(), project_, "tidy up");
    });
    // Waiting until the handshake has arrived makes sure that the release meets it. The release
    // lets this one through; the reattach's handshake is held anew until the caller's own Release.
    EXPECT_TRUE(peer_->WaitForCalls("Handshake", handshakes + 1));
    EXPECT_TRUE(peer_->Release());
    EXPECT_TRUE(app_.WaitFor("diag:ask", questions.size()));
    // The reattach waits in its handshake: the questions were asked and the stream is gone.
    EXPECT_TRUE(peer_->WaitForCalls("Handshake", handshakes + 2));
    // The caller must call Release before it waits on the future or lets go of it: the run is
    // still held, and the destructor of a future from std::async waits for its task to finish.
    return run;
  }
};

// The settings are changed before the run because the start frame carries them. The test then
// follows the session from both ends: the frames that the service got, and the events that the
// interface got.
TEST_F(DriverPeerTest, AWholeSessionStartsBootstrapsStreamsAndEnds) {
  auto db = holder_->Current();
  // The blanks around the name are deliberate: the start frame must carry "deep" without them.
  ASSERT_TRUE(db->conn().Exec(R"(UPDATE "projects" SET "default_model_family" = ' deep ')"));
  ASSERT_TRUE(agent_->Settings().ReloadAuthzPolicy("per_session"));
  // 250 is out of range for a percentage and reaches the service as 100, while the 70 arrives
  // unchanged.
  ASSERT_TRUE(agent_->Settings().SetSessionOverrides({.max_turns = 12,
                                                      .tool_timeout_ms = 30000,
                                                      .context_warning_pct = 70,
                                                      .context_compact_pct = 250}));

  // The script mixes camelCase and snake_case names because proto JSON reads both. The interface's
  // events use snake_case: blockId comes out as block_id.
  ASSERT_TRUE(Run(Steps(R"([
    {"wait": "skill_load"},
    {"send": {"text": {"content": "Looking at the disk."}}},
    {"send": {"text": {"kind": "reasoning", "content": "du first", "blockId": "b1", "roundNo": 2}}},
    {"send": {"usage": {"promptTokens": 10, "completionTokens": 4, "chargedCredits": 0.5}}},
    {"send": {"end": {"reason": "REASON_NORMAL", "message": "done"}}},
    {"end": "ok"}])")))
      << "session failed";
  EXPECT_FALSE(agent_->IsRunning());

  const Json stream = LastStream();
  // The order of the opening frames matters to the rest of the test, which reads them by position:
  // 0 is the start, 1 the policy, 2 the skills.
  EXPECT_EQ(Kinds(stream), (std::vector<std::string>{"start", "authz_policy", "skill_load"}));
  const Json& start = stream["frames"][0]["body"];
  EXPECT_EQ(start["project_root"], project_);
  // On the wire the project is named by its path in both fields, not by the id of its database
  // row. The tool execution rows do use the row's id.
  EXPECT_EQ(start["project_id"], project_);
  EXPECT_EQ(start["user_prompt"], "Why is the disk full?");
  EXPECT_EQ(start["model_family"], "deep");
  EXPECT_EQ(start["protocol_version"], 3);
  EXPECT_EQ(start["max_turns"], 12);
  EXPECT_EQ(start["tool_timeout_ms"], 30000);
  // This override was left unset. Proto JSON may leave out a zero, so the field is read with a
  // default and passes whether it is absent or 0.
  EXPECT_EQ(start.value("first_token_timeout_ms", 0), 0);
  EXPECT_EQ(start["context_warning_pct"], 70);
  EXPECT_EQ(start["context_compact_pct"], 100);
  // The key is derived from the session's id, so the same session's start has the same key:
  // session "abc" gives "abc-start".
  EXPECT_EQ(start["idempotency_key"], stream["session_id"].get<std::string>() + "-start");
  // The size is asserted first because the next line indexes the list. A tool added or removed
  // changes the count, and one put in before screen_read also moves its index.
  ASSERT_EQ(start["available_tools"].size(), 61u);
  EXPECT_EQ(start["available_tools"][41]["name"], "screen_read");
  EXPECT_EQ(start["client_capabilities"]["max_protocol_version"], 3);
  EXPECT_EQ(start["client_capabilities"]["fork_session"], true);
  EXPECT_FALSE(start["client_capabilities"].contains("server_skill_spec"));
  // These ids differ from run to run, so their length is all that can be compared.
  for (const char* id : {"thread_id", "branch_id", "run_id"}) {
    EXPECT_EQ(start[id].get<std::string>().size(), 32u) << id;
  }
  // A new session has no such field; a resumed one carries its transcript in it.
  EXPECT_FALSE(start.contains("resume_session"));
  EXPECT_EQ(stream["frames"][1]["body"]["mode"], "per_session");
  EXPECT_EQ(stream["frames"][2]["body"]["auto_loaded"], true);
  EXPECT_FALSE(stream["frames"][2]["body"].contains("skill_ids"));

  // A text without a kind counts as "content". The sequence number runs across kinds: the content
  // text is 1 and the reasoning text after it is 2.
  const auto texts = app_.Named("diag:text");
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0]["content"], "Looking at the disk.");
  EXPECT_EQ(texts[0]["kind"], "content");
  EXPECT_EQ(texts[0]["seq"], 1);
  EXPECT_EQ(texts[1]["kind"], "reasoning");
  EXPECT_EQ(texts[1]["block_id"], "b1");
  EXPECT_EQ(texts[1]["round_no"], 2);
  EXPECT_EQ(texts[1]["seq"], 2);
  const auto usage = app_.Named("diag:usage");
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0]["prompt_tokens"], 10);
  EXPECT_EQ(usage[0]["charged_credits"], 0.5);
  const auto ends = app_.Named("diag:end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0]["reason"], "REASON_NORMAL");
  EXPECT_EQ(ends[0]["status"], "completed");
  EXPECT_EQ(ends[0]["message"], "done");
  EXPECT_EQ(ends[0]["session_id"].get<std::string>().size(), 32u);
  // The end has to be the last event the interface gets, after every text and usage of the
  // session.
  EXPECT_EQ(app_.Names().back(), "diag:end");
  EXPECT_TRUE(app_.Named("diag:error").empty());
}

// Each refusal has to show in the returned error, in one diag:error and one diag:end, and in a
// handshake count that stays put. All cases share one agent, so a refusal that left it marked as
// running would break the next case.
TEST_F(DriverPeerTest, UnusableProjectRootsAreRefusedBeforeAnyCall) {
  const std::string file = tmp_.Join("file.txt");
  std::ofstream(file) << "x";
  char exe[4096] = {};
  // readlink does not end its result with a zero byte. The buffer starts zeroed and its last byte
  // is held back, so the path is a proper C string even if it fills the rest.
  ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  // The suite points the client's application data at tmp_'s "appdata", so this folder is the
  // client's data directory during the test. It is created here so that its cases do not depend on
  // an earlier session having made it.
  const std::string data_dir = tmp_.Join("appdata/Fenwyr");
  fs::create_directories(data_dir + "/sub");
  fs::create_directories(tmp_.Join("elsewhere"));
  struct Case {
    std::string root;
    const char* error;
  };
  // The errors also pin the order of the checks. "x.update-cas/p" is not created here and is still
  // refused as an update cache, so that check comes before the one for existence. tmp_ and "/" are
  // refused for what lies below them. The last case shows that a root is compared with the
  // registered path as text: one trailing slash makes it another project.
  const Case cases[] = {
      {"", "agentsvc: project root is required"},
      {"project", "agentsvc: project root must be an absolute path"},
      {tmp_.Join("missing"), "agentsvc: project root is not an existing directory"},
      {file, "agentsvc: project root is not an existing directory"},
      {fs::path(exe).parent_path().string(),
       "agentsvc: project root must not be inside the client install directory or update cache"},
      {tmp_.Join("x.update-cas/p"),
       "agentsvc: project root must not be inside the client install directory or update cache"},
      {data_dir,
       "agentsvc: project root must not be inside the client data or credential directory"},
      {data_dir + "/sub",
       "agentsvc: project root must not be inside the client data or credential directory"},
      {tmp_.path(),
       "agentsvc: project root must not contain the client data or credential directory"},
      {"/", "agentsvc: project root must not contain the client data or credential directory"},
      // The database's own folder is no project either until the user registers it.
      {tmp_.Join("data"), "agentsvc: project root is not a registered project"},
      {tmp_.Join("elsewhere"), "agentsvc: project root is not a registered project"},
      {project_ + "/", "agentsvc: project root is not a registered project"},
  };
  // Taken before the loop, to show afterwards that none of the refusals got as far as a handshake.
  const int handshakes = peer_->Calls("Handshake");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    auto st = agent_->StartSession(base::Context(), c.root, "hi");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_FALSE(agent_->IsRunning());
  }
  EXPECT_EQ(peer_->Calls("Handshake"), handshakes);
  const auto errors = app_.Named("diag:error");
  const auto ends = app_.Named("diag:end");
  ASSERT_EQ(errors.size(), std::size(cases));
  ASSERT_EQ(ends.size(), std::size(cases));
  // Index 4 is the fifth case, the folder of the running test program. A case inserted before it
  // moves this index.
  EXPECT_EQ(errors[4]["code"], "PROJECT_ROOT_REJECTED");
  EXPECT_EQ(errors[4]["domain"], "INVALID_ARGUMENT");
  // The interface gets a sentence for the user, while the caller gets the "agentsvc:" text from
  // the table.
  EXPECT_EQ(errors[4]["message"],
            "Project root is inside the Fenwyr install directory or its update cache. Pick a real "
            "project directory.");
  EXPECT_EQ(ends[4]["status"], "error");
  // The start was refused before there was a session to name.
  EXPECT_FALSE(ends[4].contains("session_id"));

  // A refused resume names the session it meant to continue; the next start is admitted.
  ASSERT_FALSE(agent_->ResumeSession(base::Context(), "s-old", "rel", "go on", "full"));
  // "rel" is not an absolute path, so the resume fails at the same check as the "project" case
  // above.
  EXPECT_EQ(app_.Named("diag:end").back()["session_id"], "s-old");
  EXPECT_TRUE(Run(Steps(R"([{"wait": "skill_load"},
    {"send": {"end": {"reason": "REASON_NORMAL"}}}, {"end": "ok"}])")));
}

TEST_F(DriverPeerTest, AResumedSessionCarriesItsLocalTranscript) {
  // Works on the same database holder as the agent, and is a local that has to be taken out of the
  // agent before the test returns.
  historysvc::Service history(holder_.get());
  InjectHistoryService(agent_.get(), HistoryServiceOver(&history));
  const base::Context ctx;
  ASSERT_TRUE(history.UpsertSession(
      ctx, {.id = "s-old", .project_root = project_, .prompt = "why", .status = "completed"}));
  ASSERT_TRUE(history.AppendMessage(
      ctx, {.session_id = "s-old", .role = "user", .content = "Why is the disk full?", .seq = 1}));
  ASSERT_TRUE(history.AppendMessage(ctx, {.session_id = "s-old",
                                          .role = "assistant",
                                          .content = "The logs fill it.",
                                          .content_blocks = {{{"content", "The logs fill it."}}},
                                          .seq = 2}));
  // Queued by hand because Run makes a new start, and this test needs ResumeSession.
  ASSERT_TRUE(peer_->QueueSessionScript(Steps(R"([{"wait": "skill_load"},
    {"send": {"end": {"reason": "REASON_NORMAL"}}}, {"end": "ok"}])")));
  ASSERT_TRUE(agent_->ResumeSession(ctx, "s-old", project_, "go on", "full"));

  const Json resume = LastStream()["frames"][0]["body"]["resume_session"];
  EXPECT_EQ(resume["source_session_id"], "s-old");
  EXPECT_EQ(resume["transcript_source"], "client_sqlite");
  // Two entries, the stored messages in the order of their seq. The new prompt "go on" is not part
  // of the transcript.
  ASSERT_EQ(resume["transcript"].size(), 2u) << resume.dump();
  EXPECT_EQ(resume["transcript"][0]["role"], "user");
  EXPECT_EQ(resume["transcript"][0]["content"], "Why is the disk full?");
  EXPECT_EQ(resume["transcript"][1]["content"], "The logs fill it.");
  EXPECT_EQ(resume["transcript"][1]["content_blocks"][0]["kind"], "content");
  // The agent belongs to the fixture and outlives this body, so it must let go of the local
  // history service first.
  InjectHistoryService(agent_.get(), nullptr);
}

// Checks how the service's reason becomes the client's status, and where the final message comes
// from when the end frame has none to show.
TEST_F(DriverPeerTest, TheEndReasonDecidesTheFinalStatus) {
  struct Case {
    const char* end;
    const char* reason;
    const char* status;
    const char* message;
  };
  // Every case also sends an error detail before its end, but the end message takes it up just for
  // REASON_ERROR, whose own message is blank: "  model failed  " arrives trimmed. REASON_NORMAL
  // keeps its " " as it is, and the others stay empty. An end without a reason reads as
  // REASON_UNSPECIFIED, and a number the enum does not know, 9, is passed on as "9"; both count as
  // interrupted.
  const Case cases[] = {
      {R"({"reason": "REASON_NORMAL", "message": " "})", "REASON_NORMAL", "completed", " "},
      {R"({"reason": "REASON_CANCELLED"})", "REASON_CANCELLED", "canceled", ""},
      {R"({"reason": "REASON_INSUFFICIENT_CREDIT"})", "REASON_INSUFFICIENT_CREDIT",
       "insufficient_credit", ""},
      {R"({"reason": "REASON_ERROR", "message": " "})", "REASON_ERROR", "error", "model failed"},
      {R"({"reason": "REASON_MAX_TURNS"})", "REASON_MAX_TURNS", "interrupted", ""},
      {R"({})", "REASON_UNSPECIFIED", "interrupted", ""},
      {R"({"reason": 9})", "9", "interrupted", ""},
  };
  auto hooks = std::make_shared<EndHooks>();
  InjectHookBridge(agent_.get(), hooks);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.end);
    // The case's end object is spliced into the script as text, so it has to be valid JSON by
    // itself.
    const std::string steps = std::string(R"([{"wait": "skill_load"},
      {"send": {"errorDetail": {"message": "  model failed  "}}},
      {"send": {"end": )") + c.end +
                              R"(}}, {"end": "ok"}])";
    ASSERT_TRUE(Run(Steps(steps.c_str())));
    // The recorder keeps the events of the earlier cases too, so the last one belongs to this run.
    const Json end = app_.Named("diag:end").back();
    EXPECT_EQ(end["reason"], c.reason);
    EXPECT_EQ(end["status"], c.status);
    EXPECT_EQ(end["message"], c.message);
    // The error event passes the detail on with its blanks; the trimming applies to the end
    // message.
    EXPECT_EQ(app_.Named("diag:error").back()["message"], "  model failed  ");
    // The run returned success; its end hook says how the service ended it.
    const Json hook = hooks->Last();
    EXPECT_EQ(hook["status"], c.status);
    // A completed session reports no error to the hook even though its end message is " ". The
    // std::string makes this a comparison of texts rather than of pointers.
    const std::string error = std::string(c.status) == "completed" ? "" : c.message;
    EXPECT_EQ(hook["error"], error);
  }
  InjectHookBridge(agent_.get(), nullptr);
}

// A system text is either an envelope or plain. One that parses as an object with an event and its
// data is raised as that event, here diag:status; any other is shown as a text of kind "system".
// So three texts sent give two diag:text and one diag:status.
TEST_F(DriverPeerTest, TextKindsAndSystemTexts) {
  ASSERT_TRUE(Run(Steps(R"([{"wait": "skill_load"},
    {"send": {"text": {"content": "plain"}}},
    {"send": {"text": {"kind": "system", "content": "not an envelope"}}},
    {"send": {"text": {"kind": "system",
              "content": "{\"event\":\"diag:status\",\"data\":{\"phase\":\"llm_requesting\"}}"}}},
    {"send": {"end": {"reason": "REASON_NORMAL"}}}, {"end": "ok"}])")));
  const auto texts = app_.Named("diag:text");
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0]["kind"], "content");
  EXPECT_EQ(texts[1]["kind"], "system");
  EXPECT_EQ(texts[1]["content"], "not an envelope");
  EXPECT_EQ(texts[1]["seq"], 2);
  const auto status = app_.Named("diag:status");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0]["phase"], "llm_requesting");
}

// The file "a" does not exist, so the call fails. The service must still get an answer, or it
// would wait for the result without end.
TEST_F(DriverPeerTest, AToolCallGetsExactlyOneResult) {
  ASSERT_TRUE(Run(Steps(R"([{"wait": "skill_load"},
    {"send": {"toolCall": {"callId": "c1", "tool": "read_file", "argsJson": "{\"path\":\"a\"}"}}},
    {"wait": "tool_result"},
    {"send": {"end": {"reason": "REASON_NORMAL"}}}, {"end": "ok"}])")));
  int results = 0;
  // Kept in a named variable so that the log outlives the loop over a part of it.
  const Json stream = LastStream();
  for (const auto& f : stream["frames"]) {
    if (f["kind"] != "tool_result") continue;
    ++results;
    EXPECT_EQ(f["body"]["call_id"], "c1");
    // Proto JSON may leave out a false value, so an absent "ok" counts as a failure here. The
    // error code has to say why.
    EXPECT_NE(f["body"].value("ok", false), true);
    EXPECT_FALSE(f["body"].value("error_code", "").empty());
  }
  EXPECT_EQ(results, 1);
  EXPECT_EQ(app_.Named("diag:end").back()["status"], "completed");
}

// The session's tool summary reads these rows by project and session.
TEST_F(DriverPeerTest, EachToolCallLeavesOneExecutionRowUnderItsProject) {
  // The first call finds this file and succeeds, and the second asks for "a", which is not there.
  // Both have to leave a row.
  std::ofstream(project_ + "/notes.txt") << "hello\n";
  ASSERT_TRUE(Run(Steps(R"([{"wait": "skill_load"},
    {"send": {"toolCall": {"callId": "c1", "tool": "read_file",
                           "argsJson": "{\"path\":\"notes.txt\"}"}}},
    {"wait": "tool_result"},
    {"send": {"toolCall": {"callId": "c2", "tool": "read_file", "argsJson": "{\"path\":\"a\"}"}}},
    {"wait": "tool_result"},
    {"send": {"end": {"reason": "REASON_NORMAL"}}}, {"end": "ok"}])")));
  auto& conn = holder_->Current()->conn();
  // The suite gives the project a fresh id on each run, so it is looked up by its path.
  auto project = storage::Select<storage::Project>(conn, R"(WHERE "path" = ?)", {project_});
  ASSERT_TRUE(project && project->size() == 1);
  // Sorting by path makes the order independent of when the rows were written: "a" comes first
  // although it was called second.
  auto rows = storage::Select<storage::ToolExecution>(conn, R"(ORDER BY "target_path")");
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  const std::vector<std::pair<std::string, bool>> want = {{"a", false}, {"notes.txt", true}};
  for (size_t i = 0; i < want.size(); ++i) {
    const storage::ToolExecution& row = (*rows)[i];
    SCOPED_TRACE(row.target_path);
    EXPECT_EQ(row.target_path, want[i].first);
    EXPECT_EQ(row.result_success, want[i].second);
    EXPECT_EQ(row.tool_name, "read_file");
    EXPECT_EQ(row.project_id, project->front().id);
    EXPECT_FALSE(row.session_id.empty());
    EXPECT_FALSE(row.id.empty());
    EXPECT_GT(row.created_at, 0);
  }
  // Both calls belong to one session, and each row has its own id.
  EXPECT_EQ((*rows)[0].session_id, (*rows)[1].session_id);
  EXPECT_NE((*rows)[0].id, (*rows)[1].id);
}

// The stream closes with an ok status but without an end frame. The client must not take that for
// a finished session.
TEST_F(DriverPeerTest, AStreamThatStopsWithoutAnEndIsInterrupted) {
  auto st = Run(Steps(R"([{"wait": "skill_load"},
    {"send": {"text": {"content": "half way"}}}, {"end": "ok"}])"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), kErrStreamEndedWithoutEnd)) << st.error().message();
  const auto ends = app_.Named("diag:end");
  ASSERT_EQ(ends.size(), 1u);
  // The reason is the client's own word, not one of the service's REASON_ names, since the service
  // gave none.
  EXPECT_EQ(ends[0]["status"], "interrupted");
  EXPECT_EQ(ends[0]["reason"], "error");
  const auto errors = app_.Named("diag:error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["code"], "AGENT:STREAM_BROKEN");
  EXPECT_FALSE(agent_->IsRunning());
}

// The second text is sealed with a bad MAC. The text before it has been shown and stays; the
// forged one must not appear, and the normal end after it must not turn the session into a
// completed one.
TEST_F(DriverPeerTest, AForgedFrameEndsTheSession) {
  auto st = Run(Steps(R"([{"wait": "skill_load"},
    {"send": {"text": {"content": "genuine"}}},
    {"send": {"text": {"content": "forged"}}, "fault": "bad_mac"},
    {"send": {"end": {"reason": "REASON_NORMAL"}}}])"));
  ASSERT_FALSE(st);
  // Searched for rather than compared whole, because the error carries further context around this
  // part.
  EXPECT_NE(st.error().message().find("verify server frame"), std::string::npos)
      << st.error().message();
  const auto texts = app_.Named("diag:text");
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0]["content"], "genuine");
  const auto ends = app_.Named("diag:end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0]["status"], "interrupted");
  EXPECT_EQ(ends[0]["message"], st.error().message());
  // The interface hears what the log says: a fatal error, not one to retry, named once.
  const auto errors = app_.Named("diag:error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["code"], "AGENT:STREAM_BROKEN");
  EXPECT_EQ(errors[0]["class"], "Fatal");
  EXPECT_EQ(errors[0]["retryable"], false);
  EXPECT_EQ(errors[0]["message"],
            "secure stream: verify server frame: crypto: verify mac: hmac verification failed");
}

TEST_F(DriverPeerTest, CancellingTheContextEndsTheSessionAsCanceled) {
  // The script has no end step, so the session stays open until the test cancels it.
  ASSERT_TRUE(peer_->QueueSessionScript(Steps(R"([{"wait": "skill_load"},
    {"send": {"text": {"content": "thinking"}}}])")));
  auto [ctx, cancel] = base::Context::WithCancel(base::Context());
  // The lambda holds its own copy of the context, which shares its cancellation with the one
  // cancelled below.
  auto run = std::async(std::launch::async,
                        [&, c = ctx] { return agent_->StartSession(c, project_, "hi"); });
  // Once a text has arrived the session is streaming, so the cancel hits a running session and not
  // one that is still connecting.
  ASSERT_TRUE(app_.WaitFor("diag:text"));
  EXPECT_TRUE(agent_->IsRunning());
  cancel();
  auto st = run.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::kCanceled)) << st.error().message();
  // A cancel by the caller is told through the returned status; the interface gets no diag:end for
  // it.
  EXPECT_TRUE(app_.Named("diag:end").empty());
  EXPECT_FALSE(agent_->IsRunning());
}

// The service may answer a cancel by closing the stream without an end frame: the session was
// stopped by the user, it did not break.
TEST_F(DriverPeerTest, AStreamClosedAfterTheUsersCancelEndsTheSessionAsCanceled) {
  // The stream closes just as in the test of a stream that stops without an end, with ok and no
  // end frame, but here a cancel went before it. That alone turns the outcome from interrupted,
  // with an error event, into canceled without one.
  ASSERT_TRUE(peer_->QueueSessionScript(Steps(R"([{"wait": "skill_load"},
    {"send": {"text": {"content": "thinking"}}}, {"wait": "cancel"}, {"end": "ok"}])")));
  auto run = std::async(std::launch::async,
                        [&] { return agent_->StartSession(base::Context(), project_, "hi"); });
  ASSERT_TRUE(app_.WaitFor("diag:text"));
  ASSERT_TRUE(agent_->CancelSession(" "));
  auto st = run.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::kCanceled)) << st.error().message();
  EXPECT_TRUE(app_.Named("diag:error").empty());
  EXPECT_TRUE(app_.Named("diag:end").empty());
  const auto kinds = Kinds(LastStream());
  // The cancel frame goes out once, even though the closing stream and the user's request both end
  // the session.
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "cancel"), 1);
}

// The fork request travels on the running session's stream, so the test forks after the first text
// has shown that the stream is up.
TEST_F(DriverPeerTest, AForkIsAnsweredByTheService) {
  ASSERT_TRUE(peer_->QueueSessionScript(Steps(R"([{"wait": "skill_load"},
    {"send": {"text": {"content": "ready"}}},
    {"wait": "fork_request"},
    {"send": {"forkResponse": {"newSessionId": " s-new ", "parentSessionId": "s-old"}}},
    {"send": {"end": {"reason": "REASON_NORMAL"}}}, {"end": "ok"}])")));
  auto run = std::async(std::launch::async,
                        [&] { return agent_->StartSession(base::Context(), project_, "hi"); });
  ASSERT_TRUE(app_.WaitFor("diag:text"));
  ASSERT_TRUE(agent_->ForkSession("s-old", "look again", "compressed"));
  ASSERT_TRUE(run.get());

  const Json stream = LastStream();
  // Stays null if no fork request was received, and the checks below then fail.
  Json fork;
  for (const auto& f : stream["frames"]) {
    if (f["kind"] == "fork_request") fork = f["body"];
  }
  EXPECT_EQ(fork["source_session_id"], "s-old");
  EXPECT_EQ(fork["new_prompt"], "look again");
  EXPECT_EQ(fork["inherit_mode"], "compressed");
  const auto forks = app_.Named("diag:fork");
  ASSERT_EQ(forks.size(), 1u);
  // The service sent " s-new " with blanks; the id is trimmed before anyone sees it.
  EXPECT_EQ(forks[0]["new_session_id"], "s-new");
  EXPECT_EQ(forks[0]["parent_session_id"], "s-old");
  // From the fork response on, the running session goes by the new id, so its end is reported
  // under that one.
  EXPECT_EQ(app_.Named("diag:end").back()["session_id"], "s-new");
  // An empty result means that no prompt is left waiting for a fork, which a later session could
  // otherwise pick up.
  EXPECT_EQ(ServiceTestAccess::TakePendingForkPrompt(*agent_), "");
}

// Small files travel inside the start frame, and large ones go ahead of it as data chunks that the
// start refers to. The sizes lie well apart: 5 bytes for the inline file, 70,000 and 80,000 for
// the uploads.
TEST_F(DriverPeerTest, LargeAttachmentsAreUploadedAndAcknowledgedBeforeTheStart) {
  const std::string big(70000, 'a');
  std::ofstream(project_ + "/big.log") << big;
  std::ofstream(project_ + "/notes.txt") << "short";
  fs::create_directories(project_ + "/sub");
  std::ofstream(project_ + "/sub/other.log") << std::string(80000, 'b');

  // One acknowledgement for each upload. The client has to have both before it sends the start,
  // and the skill_load that is waited for next comes after the start.
  ASSERT_TRUE(peer_->QueueSessionScript(Steps(R"([
    {"ack_data": "ok"}, {"ack_data": "ok"}, {"wait": "skill_load"},
    {"send": {"end": {"reason": "REASON_NORMAL"}}}, {"end": "ok"}])")));
  // Four paths give three attachments: the blanks around notes.txt are trimmed, and the second
  // big.log is dropped as a repeat.
  ASSERT_TRUE(
      agent_->StartSessionWithAttachments(base::Context(), project_, "look at these",
                                          {project_ + "/big.log", " " + project_ + "/notes.txt ",
                                           project_ + "/sub/other.log", project_ + "/big.log"}));

  const Json stream = LastStream();
  const auto kinds = Kinds(stream);
  const auto start_at = std::find(kinds.begin(), kinds.end(), "start");
  ASSERT_NE(start_at, kinds.end());
  // Whatever precedes the start is upload data, so the start cannot overtake a chunk.
  for (auto k = kinds.begin(); k != start_at; ++k) EXPECT_EQ(*k, "data_chunk");
  // The list of kinds runs parallel to the frames, so the distance from its beginning is the
  // frame's index.
  const Json& start = stream["frames"][start_at - kinds.begin()]["body"];
  ASSERT_EQ(start["input_attachments"].size(), 3u);
  const Json& first = start["input_attachments"][0];
  const Json& inline_one = start["input_attachments"][1];
  const Json& second = start["input_attachments"][2];
  EXPECT_EQ(inline_one["relative_path_hint"], "notes.txt");
  EXPECT_TRUE(inline_one.contains("inline_payload"));
  EXPECT_EQ(second["relative_path_hint"], "sub/other.log");
  for (const Json* a : {&first, &second}) {
    EXPECT_FALSE(a->contains("inline_payload"));
    const std::string id = (*a)["data_ref"]["data_id"];
    // rfind with position 0 tests for a prefix: the data id begins with "attachment-", the
    // attachment's own id and a dash.
    EXPECT_EQ(id.rfind("attachment-" + (*a)["attachment_id"].get<std::string>() + "-", 0), 0u)
        << id;
  }
  // Uploads come in the order of the given paths, and each is tied to its attachment by the data
  // id. For big.log the digest of what arrived is also compared with the one the start declares.
  ASSERT_EQ(stream["uploads"].size(), 2u);
  EXPECT_EQ(stream["uploads"][0]["data_id"], first["data_ref"]["data_id"]);
  EXPECT_EQ(stream["uploads"][0]["size"], 70000);
  EXPECT_EQ(stream["uploads"][0]["sha256"], first["sha256"]);
  EXPECT_EQ(stream["uploads"][1]["data_id"], second["data_ref"]["data_id"]);
  EXPECT_EQ(stream["uploads"][1]["size"], 80000);
  const auto ends = app_.Named("diag:end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0]["status"], "completed");
}

TEST_F(DriverPeerTest, AttachmentsThatCannotGoStopTheStartWithTheirTexts) {
  // One byte over the limit: 10 * 1024 * 1024 + 1 is 10,485,761, against the 10,485,760 that the
  // error names.
  std::ofstream(project_ + "/huge.bin") << std::string(10 * 1024 * 1024 + 1, 'x');
  std::vector<std::string> nine;
  // Nine small files, one more than the eight allowed, so it is their number that is refused and
  // not their size.
  for (int i = 0; i < 9; ++i) {
    nine.push_back(project_ + "/f" + std::to_string(i) + ".txt");
    std::ofstream(nine.back()) << i;
  }
  struct Case {
    std::vector<std::string> paths;
    std::string error;
  } cases[] = {
      {{project_ + "/huge.bin"},
       "agentsvc: attachment \"" + project_ + "/huge.bin\" exceeds 10485760 bytes"},
      {nine, "agentsvc: too many attachments: 9 > 8"},
  };
  auto before = peer_->SessionLog();
  ASSERT_TRUE(before);
  for (const Case& c : cases) {
    auto st = agent_->StartSessionWithAttachments(base::Context(), project_, "hi", c.paths);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_FALSE(agent_->IsRunning());
  }
  // Nothing of a refused session reached the service.
  auto after = peer_->SessionLog();
  ASSERT_TRUE(after);
  // A refused start may have opened a stream, so the number of streams is not compared. Those
  // added since the first log must hold no frames.
  for (size_t i = (*before)["streams"].size(); i < (*after)["streams"].size(); ++i) {
    EXPECT_TRUE((*after)["streams"][i]["frames"].empty());
  }
}

// Two questions come together and the stream drops while the first is on screen: the second,
// which reaches the client after the failure, is shown too, and both answers reach the service
// after the reattach. An id that names no question is refused rather than queued.
TEST_F(DriverPeerTest, AQuestionThatArrivesAfterTheStreamFailedIsStillAsked) {
  auto run = AskThenDrop({{"call-7", "Delete the cache?"}, {"call-8", "Keep the logs?"}});
  const auto asks = app_.Named("diag:ask");
  ASSERT_EQ(asks.size(), 2u);
  EXPECT_EQ(asks[1]["questions"][0]["question"], "Keep the logs?");
  // The screen's ids are the client's own and differ from the service's call-7 and call-8, so the
  // answers below use the ids from the events.
  auto unknown = agent_->AskRespond("ask-1", "{}");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "ask: unknown or expired call_id ask-1");
  ASSERT_TRUE(agent_->AskRespond(asks[0]["call_id"], R"({"Delete the cache?":"Yes"})"));
  ASSERT_TRUE(agent_->AskRespond(asks[1]["call_id"], R"({"Keep the logs?":"No"})"));
  // Both answers were given while the reattach was still held. This lets it through, and they go
  // out on the new stream.
  ASSERT_TRUE(peer_->Release());
  ASSERT_TRUE(run.get());

  auto log = peer_->SessionLog();
  ASSERT_TRUE(log);
  std::map<std::string, std::string> results;
  // Counted apart from the map, which would hide an answer sent twice because both would land on
  // the same key.
  size_t sent = 0;
  for (const auto& f : (*log)["streams"].back()["frames"]) {
    if (f["kind"] != "tool_result") continue;
    results[f["body"]["call_id"]] = f["body"]["output"];
    ++sent;
  }
  EXPECT_EQ(sent, 2u);  // each answer once, and nothing asked again
  EXPECT_EQ(app_.Named("diag:ask").size(), 2u);
  EXPECT_EQ(results,
            (std::map<std::string, std::string>{{"call-7", R"({"Delete the cache?":"Yes"})"},
                                                {"call-8", R"({"Keep the logs?":"No"})"}}));
  EXPECT_TRUE(app_.Named("diag:ask_cancel").empty());
  EXPECT_EQ(app_.Named("diag:end").back()["status"], "completed");
}

TEST_F(DriverPeerTest, AQuestionAnsweredWhileTheStreamIsGoneIsAnsweredOnceAfterTheReattach) {
  // The build's own "ask_user_question" tool asks; no tool chain is injected.
  auto run = AskThenDrop({{"call-7", "Delete the cache?"}});
  const std::string ask_id = app_.Named("diag:ask")[0]["call_id"];
  ASSERT_TRUE(agent_->AskRespond(ask_id, R"({"Delete the cache?":"Yes"})"));
  ASSERT_TRUE(peer_->Release());
  ASSERT_TRUE(run.get());

  auto log = peer_->SessionLog();
  ASSERT_TRUE(log);
  const Json& streams = (*log)["streams"];
  // Asserted because size() - 2 is unsigned and would wrap around with fewer than two streams.
  ASSERT_GE(streams.size(), 2u);
  std::vector<Json> results;
  // Looks at both the dropped stream and the one after the reattach, so an answer sent on each
  // would be counted twice and fail the check for one.
  for (const Json* s : {&streams[streams.size() - 2], &streams.back()}) {
    for (const auto& f : (*s)["frames"]) {
      if (f["kind"] == "tool_result") results.push_back(f["body"]);
    }
  }
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["call_id"], "call-7");
  EXPECT_EQ(results[0]["ok"], true);
  EXPECT_EQ(results[0]["output"], R"({"Delete the cache?":"Yes"})");
  EXPECT_TRUE(app_.Named("diag:ask_cancel").empty());
  std::vector<std::string> steps;
  for (const auto& e : app_.Named("diag:connection")) steps.push_back(e["state"]);
  // A queued control is announced under its row's state.
  for (const char* step : {"pending", "offline_control_sent", "offline_control_applied"}) {
    // Each state exactly once: a second "offline_control_sent" would mean that the queued answer
    // was sent again.
    EXPECT_EQ(std::count(steps.begin(), steps.end(), step), 1) << step;
  }
  EXPECT_EQ(app_.Named("diag:end").back()["status"], "completed");
}

TEST_F(DriverPeerTest, ASecondStartWhileOneRunsIsRefused) {
  // The service keeps waiting after its text, which holds the first session open while the second
  // start is tried.
  ASSERT_TRUE(peer_->QueueSessionScript(Steps(R"([{"wait": "skill_load"},
    {"send": {"text": {"content": "busy"}}}, {"wait": "cancel"}])")));
  auto [ctx, cancel] = base::Context::WithCancel(base::Context());
  auto run = std::async(std::launch::async,
                        [&, c = ctx] { return agent_->StartSession(c, project_, "hi"); });
  ASSERT_TRUE(app_.WaitFor("diag:text"));
  // Called on this thread with a context of its own: it has to be refused at once instead of
  // waiting for the first session.
  auto second = agent_->StartSession(base::Context(), project_, "again");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "agentsvc: agentsvc: session already running");
  // Must come before the get below, since the first session would not end by itself. It then
  // returns an error because it was cancelled.
  cancel();
  EXPECT_FALSE(run.get());
}

}  // namespace
}  // namespace fenwyr::agentsvc
