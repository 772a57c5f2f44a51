// Several live sessions at once against the fake service: each runs on its own worker, is
// steered, answered and possibly cancelled through the root's bound methods, and is recorded in
// the history with its own status.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "internal/services/agentsvc/agentsvc.h"
#include "internal/services/agentsvc/gate/consent.h"
#include "internal/services/agentsvc/live_sessions.h"
#include "internal/services/agentsvc/transcript_recorder.h"
#include "internal/services/agentsvc/unattended.h"
#include "internal/services/agentsvc/user_settings.h"
#include "internal/services/historysvc/historysvc.h"
#include "tests/session/agent_suite.h"

namespace fenwyr::agentsvc {
namespace {

using base::Json;

// Runs real live sessions on their own workers and adds a history over the same database as the
// agent. A test queues scripts, starts sessions and waits on the app's events; scripts with a hold
// stay there until Release, which lets a test act on sessions known to be mid-way.
class LivePeerTest : public testpeer::AgentSuite {
 protected:
  void SetUp() override {
    AgentSuite::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it must be checked
    // here before the agent and the database are used.
    if (HasFatalFailure()) return;
    history_ = std::make_unique<historysvc::Service>(holder_.get());
    InjectHistoryService(agent_.get(), HistoryServiceOver(history_.get()));
  }
  // Held scripts are released first, or their sessions would not end and the wait would run its
  // full 30 seconds. The agent is dropped by hand at the end because history_ belongs to this
  // class and would otherwise be destroyed before the members of the base.
  void TearDown() override {
    (void)peer_->Release();
    // Workers emit through the app until their sessions end.
    WaitUntilIdle();
    AgentSuite::TearDown();
    agent_.reset();  // before the history it records in
  }
  // The records end just after their drivers return; nothing signals that moment.
  bool WaitUntilIdle() {
    // Polls every 10 ms and gives up with false after 30 seconds, so a stuck session fails a test
    // and does not hang it. With no agent there is nothing to wait for and the answer is true.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (agent_ && agent_->IsRunning()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  // The events the interface got for one session, the canonical mirror left out.
  std::vector<Json> EventsOf(const std::string& client_id) {
    // The events come out grouped by name, in the order of this list, and not in the order they
    // were sent. A caller that compares them with the ring has to sort both sides or compare them
    // as sets.
    std::vector<Json> out;
    for (const auto& name : {"diag:text", "diag:ask", "diag:tool", "diag:end", "diag:status",
                             "diag:error", "diag:connection", "diag:usage"}) {
      for (auto& e : app_.Named(name)) {
        if (e.value("client_session_id", "") == client_id) out.push_back(e);
      }
    }
    return out;
  }

  std::unique_ptr<historysvc::Service> history_;
};

// One script for every session; "{{prompt}}" names the session that plays it.
constexpr const char* kScript = R"([
  {"wait": "skill_load"},
  {"send": {"text": {"content": "about {{prompt}}"}}},
  {"send": {"tool_call": {"call_id": "call-{{prompt}}", "tool": "ask_user_question",
    "args_json": "{\"questions\":[{\"question\":\"{{prompt}}?\"}]}"}}},
  {"wait": "steer_request"},
  {"send": {"text": {"content": "steered {{prompt}}"}}},
  {"hold": true},
  {"send": {"text": {"content": "done {{prompt}}"}}},
  {"send": {"end": {"reason": "REASON_NORMAL"}}},
  {"end": "ok"}])";

// Takes four sessions through the same script at once: each asks a question, is answered, is
// steered and then held, and s3 is cancelled during the hold. Afterwards the events, the ring, the
// history and the service's own log are each checked for text that belongs to another session.
TEST_F(LivePeerTest, FourSessionsRunSteeredAnsweredAndOneCancelledWithoutCrossing) {
  constexpr int kSessions = 4;
  std::map<std::string, std::string> id_of;  // prompt -> client session id
  // All four scripts are queued before a session starts. They are identical, so it does not matter
  // which session picks up which; the prompt fills in the difference.
  for (int i = 0; i < kSessions; ++i) {
    ASSERT_TRUE(peer_->QueueSessionScript(base::ParseJSON(kScript).value()));
  }
  for (int i = 0; i < kSessions; ++i) {
    const std::string prompt = "s" + std::to_string(i);
    auto h = agent_->Live().StartLiveSession(base::Context(), project_, prompt, "", "high",
                                             "title " + prompt);
    ASSERT_TRUE(h) << h.error().message();
    // The start returns before the stream is up: the status is still "starting", but the session
    // already counts as running.
    EXPECT_NE((*h)["status"], "starting");
    EXPECT_EQ((*h)["running"], true);
    id_of[prompt] = (*h)["client_session_id"];
  }
  EXPECT_EQ(agent_->Live().ListLiveSessions().size(), 4u);
  EXPECT_TRUE(agent_->IsRunning());

  // Every question is answered without naming its session: the answer finds the one that asked.
  ASSERT_TRUE(app_.WaitFor("diag:ask", kSessions));
  for (const auto& ask : app_.Named("diag:ask")) {
    const std::string question = ask["questions"][0]["question"];
    // Cuts the question mark the script put after the prompt, so "s2?" gives "s2".
    const std::string prompt = question.substr(0, question.size() - 1);
    ASSERT_EQ(ask["client_session_id"], id_of[prompt]) << "the ask carries its session";
    // The session id is left empty on purpose, so the call id alone, such as "call-s2", has to
    // lead the answer to its session.
    ASSERT_TRUE(agent_->Live().RespondLiveAsk("", ask["call_id"], "answer for " + prompt));
  }
  for (const auto& [prompt, id] : id_of) {
    ASSERT_TRUE(agent_->Live().SendLiveMessage(id, "more " + prompt, "back", false));
  }
  // Attaching to a running session: its ring so far, then the events that follow.
  auto mid = agent_->Live().AttachLiveSession(id_of["s0"]);
  ASSERT_TRUE(mid);
  EXPECT_EQ((*mid)["running"], true);
  // Two texts for each of the four sessions, "about" and "steered", make eight. Once they are in,
  // the service has taken every steer and the scripts have nothing left to send before the hold.
  ASSERT_TRUE(app_.WaitFor("diag:text", size_t{2} * kSessions));

  // Cancelled while its script is held, so "done s3" cannot have been sent before. The status must
  // read canceled on the very next attach, without waiting for the worker to end.
  ASSERT_TRUE(agent_->Live().CancelLiveSession(id_of["s3"], "stop"));
  auto canceled = agent_->Live().AttachLiveSession(id_of["s3"]);
  ASSERT_TRUE(canceled);
  EXPECT_EQ((*canceled)["status"], "canceled");
  EXPECT_EQ((*canceled)["running"], false);
  EXPECT_EQ(agent_->Live().AttachActiveLiveSession()["client_session_id"], id_of["s3"]);
  ASSERT_TRUE(peer_->Release());
  // The history is read below, and its records are finished only as the sessions end.
  ASSERT_TRUE(WaitUntilIdle());

  for (const auto& [prompt, id] : id_of) {
    SCOPED_TRACE(prompt);
    const bool was_canceled = prompt == "s3";
    auto snap = agent_->Live().AttachLiveSession(id);
    ASSERT_TRUE(snap);
    EXPECT_EQ((*snap)["status"], was_canceled ? "canceled" : "completed");
    EXPECT_EQ((*snap)["title"], "title " + prompt);
    EXPECT_EQ((*snap)["reasoning_effort"], "high");
    EXPECT_TRUE((*snap)["pending"].empty());

    // Each session's events carry only its own texts.
    std::vector<std::string> texts;
    for (const auto& e : EventsOf(id)) {
      if (e.contains("content")) texts.push_back(e["content"]);
    }
    std::vector<std::string> want = {"about " + prompt, "steered " + prompt};
    if (!was_canceled) want.push_back("done " + prompt);
    EXPECT_EQ(texts, want);

    // The ring holds what the interface was sent, in order; a ring read mid-way is its prefix.
    std::vector<std::string> ring;
    // Each ring entry carries its event as JSON text, so it is parsed before its session id can be
    // checked.
    for (const auto& e : (*snap)["events"]) {
      auto data = base::ParseJSON(e["data"].get<std::string>()).value();
      EXPECT_EQ(data["client_session_id"], id);
      if (data.value("phase", "") != "client_background_started") ring.push_back(data["event_id"]);
    }
    std::vector<std::string> sent;
    size_t matched = 0;
    for (const auto& e : EventsOf(id)) sent.push_back(e["event_id"]);
    // set_difference needs sorted input, and the sent events are grouped by name anyway. The check
    // goes one way: the ring may hold more than EventsOf returns, such as the diag:event entries
    // which that leaves out.
    std::sort(sent.begin(), sent.end());
    std::vector<std::string> ring_sorted = ring;
    std::sort(ring_sorted.begin(), ring_sorted.end());
    std::vector<std::string> only_sent;
    std::set_difference(sent.begin(), sent.end(), ring_sorted.begin(), ring_sorted.end(),
                        std::back_inserter(only_sent));
    EXPECT_TRUE(only_sent.empty()) << "an event sent to the interface is missing from the ring";
    // Equal neighbours in a sorted list are duplicates, so this says that no event was recorded
    // twice.
    EXPECT_EQ(std::adjacent_find(ring_sorted.begin(), ring_sorted.end()), ring_sorted.end());
    if (prompt == "s0") {
      const auto& early = (*mid)["events"];
      // Guards the indexing below: the earlier ring must not be longer than the final one.
      ASSERT_LE(early.size(), (*snap)["events"].size());
      for (size_t i = 0; i < early.size(); ++i) {
        EXPECT_EQ(early[i]["data"], (*snap)["events"][i]["data"]) << i;
        ++matched;
      }
      // An empty early ring would be a prefix of anything, so more than one entry must have
      // matched for the check to mean something.
      EXPECT_GT(matched, 1u);
    }

    // The history keeps the session under its own status, with its own prompt and answer.
    auto detail = history_->GetSessionDetail(base::Context(), id);
    ASSERT_TRUE(detail) << detail.error().message();
    EXPECT_EQ(detail->session.status, was_canceled ? "canceled" : "completed");
    EXPECT_EQ(detail->session.title, "title " + prompt);
    ASSERT_FALSE(detail->messages.empty());
    EXPECT_EQ(detail->messages[0].role, "user");
    EXPECT_EQ(detail->messages[0].content, prompt);
    bool tool_recorded = false;
    for (const auto& m : detail->messages) {
      // This assigns and does not accumulate, so it is the last system message that has to be the
      // record of the answered question.
      if (m.role == "system") tool_recorded = m.content == "[ask_user_question OK]";
      // Each session is checked against one other: s0 must not mention s1, and s1, s2 and s3 must
      // not mention s0.
      EXPECT_EQ(m.content.find(prompt == "s0" ? "s1" : "s0"), std::string::npos) << m.content;
    }
    EXPECT_TRUE(tool_recorded);
  }

  // What the service saw on each stream: its own answer, its own steering, one cancel.
  int cancels = 0;
  for (const auto& stream : Streams()) {
    // The prompt is found in a first pass over the frames, because the second pass needs it to
    // know what each frame should say.
    std::string prompt;
    for (const auto& f : stream["frames"]) {
      if (f["kind"] == "start") prompt = f["body"]["user_prompt"];
    }
    // Streams that do not belong to the four sessions are passed over.
    if (!id_of.contains(prompt)) continue;
    for (const auto& f : stream["frames"]) {
      if (f["kind"] == "tool_result") {
        EXPECT_EQ(f["body"]["output"], "answer for " + prompt);
      }
      if (f["kind"] == "steer_request") {
        EXPECT_EQ(f["body"]["message"], "more " + prompt);
      }
      if (f["kind"] == "cancel") {
        ++cancels;
        EXPECT_EQ(prompt, "s3");
        EXPECT_EQ(f["body"]["reason"], "stop");
      }
    }
  }
  // Together with the check inside the loop, this says that the one cancel went out on the stream
  // of s3 and on no other.
  EXPECT_EQ(cancels, 1);
}

}  // namespace
}  // namespace fenwyr::agentsvc

namespace fenwyr::agentsvc {
namespace {

// The script sends ev-1 twice, exactly alike, and then ev-2. The interface and the ring must get
// each id once, and the client must answer with a single event of its own, which the script waits
// for before it ends.
TEST_F(LivePeerTest, TheServicesCanonicalEventsAreForwardedOnceAndAnnouncedOnce) {
  ASSERT_TRUE(peer_->QueueSessionScript(base::ParseJSON(R"([
    {"wait": "skill_load"},
    {"send": {"runtime_config_snapshot": {"server_capabilities": {
      "max_protocol_version": 3, "handshake_rpc": true, "session_rpc": true,
      "canonical_events_v1": true}}}},
    {"send": {"server_event": {"event": {"schema_version": 1, "event_id": "ev-1",
      "run_id": "run-1", "sequence": "1", "source": "server.orchestrator", "category": "status",
      "name": "diag:status", "payload_json": "eyJwaGFzZSI6InAifQ=="}}}},
    {"send": {"server_event": {"event": {"schema_version": 1, "event_id": "ev-1",
      "run_id": "run-1", "sequence": "1", "source": "server.orchestrator", "category": "status",
      "name": "diag:status", "payload_json": "eyJwaGFzZSI6InAifQ=="}}}},
    {"send": {"server_event": {"event": {"schema_version": 1, "event_id": "ev-2",
      "run_id": "run-1", "sequence": "2", "source": "server.orchestrator", "category": "status",
      "name": "diag:status"}}}},
    {"wait": "client_event"},
    {"send": {"end": {"reason": "REASON_NORMAL"}}},
    {"end": "ok"}])")
                                            .value()));
  auto h = agent_->Live().StartLiveSession(base::Context(), project_, "events", "", "", "");
  ASSERT_TRUE(h) << h.error().message();
  const std::string id = (*h)["client_session_id"];
  ASSERT_TRUE(WaitUntilIdle());

  std::vector<std::string> forwarded;
  for (const auto& e : app_.Named("diag:event")) {
    // Kept to the events that come from the service, so that others passing under the same name do
    // not disturb the list.
    if (e.value("source", "") == "server.orchestrator") forwarded.push_back(e["event_id"]);
  }
  EXPECT_EQ(forwarded, (std::vector<std::string>{"ev-1", "ev-2"}));
  auto snap = agent_->Live().AttachLiveSession(id);
  ASSERT_TRUE(snap);
  // In this script the run id stands only in the service's events, and the session's snapshot must
  // show it.
  EXPECT_EQ((*snap)["run_id"], "run-1");
  size_t recorded = 0;
  // Nothing is filtered by source here, so a third diag:event in the ring, whatever its origin,
  // would fail the test.
  for (const auto& e : (*snap)["events"]) recorded += e["name"] == "diag:event";
  EXPECT_EQ(recorded, 2u);

  std::vector<Json> announced;
  const Json stream = LastStream();
  for (const auto& f : stream["frames"]) {
    if (f["kind"] == "client_event") announced.push_back(f["body"]["event"]);
  }
  // Three events arrived with two ids between them, but only one is announced. It is numbered 1
  // within the run and points back to ev-1, the first the service sent.
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0]["event_id"], "client:run-1:1");
  EXPECT_EQ(announced[0]["correlation_id"], "ev-1");
  EXPECT_EQ(announced[0]["source"], "client.agentsvc");
  EXPECT_EQ(announced[0]["run_id"], "run-1");
}

}  // namespace
}  // namespace fenwyr::agentsvc

namespace fenwyr::agentsvc {
namespace {

// The arguments are given as JSON and sent as text, because args_json is a string field. This
// differs from the fixture helper in the ledger tests, which takes the text itself.
Json Call(const std::string& id, const std::string& tool, const Json& args) {
  return Json{
      {"send", {{"tool_call", {{"call_id", id}, {"tool", tool}, {"args_json", args.dump()}}}}}};
}

// The tool results a session's stream carried, by call id.
std::map<std::string, Json> ResultsOf(const Json& streams, const std::string& prompt) {
  std::map<std::string, Json> out;
  for (const auto& stream : streams) {
    // Set by the start frame, which has to come before the results in a stream; a stream without
    // one adds nothing. If a call id has several results, the last one stays.
    bool mine = false;
    for (const auto& f : stream["frames"]) {
      if (f["kind"] == "start") mine = f["body"]["user_prompt"] == prompt;
      if (mine && f["kind"] == "tool_result") {
        out[f["body"]["call_id"].get<std::string>()] = f["body"];
      }
    }
  }
  return out;
}

// Plan mode, goals and todos belong to one session: a second session that runs while the first
// is in plan mode writes, and sees none of the first one's goals or todos.
TEST_F(LivePeerTest, TwoSessionsKeepTheirOwnPlanModeGoalsAndTodos) {
  // With this policy a write goes through without asking. Otherwise w2 would wait for an approval
  // that nobody gives in this test.
  ASSERT_TRUE(agent_->Settings().ReloadAuthzPolicy("never"));
  const Json result = {{"wait", "tool_result"}};
  const Json end = Json::parse(R"({"send": {"end": {"reason": "REASON_NORMAL"}}})");
  const Json planning = Json::array(
      {{{"wait", "skill_load"}},
       Call("m1", "enter_plan_mode", Json::object()),
       result,
       Call("g1", "add_goal", {{"objective", "Find the leak"}}),
       result,
       Call("t1", "task_create",
            {{"todos", Json::array({{{"id", "1"}, {"content", "du"}, {"status", "pending"}}})}}),
       result,
       {{"hold", true}},
       Call("w1", "write_file", {{"path", "a.txt"}, {"content", "x"}}),
       result,
       end,
       {{"end", "ok"}}});
  const Json other = Json::array({{{"wait", "skill_load"}},
                                  Call("w2", "write_file", {{"path", "b.txt"}, {"content", "y"}}),
                                  result,
                                  Call("g2", "get_goals", Json::object()),
                                  result,
                                  Call("t2", "task_read", Json::object()),
                                  result,
                                  end,
                                  {{"end", "ok"}}});

  ASSERT_TRUE(peer_->QueueSessionScript(planning));
  auto a = agent_->Live().StartLiveSession(base::Context(), project_, "planning", "", "", "");
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(app_.WaitFor("diag:tasks"));  // in plan mode, with a goal and a todo
  // The two scripts differ, so the second is queued only once the first session is known to be
  // playing its own. Queued together, they might go to the wrong sessions.
  ASSERT_TRUE(peer_->QueueSessionScript(other));
  auto b = agent_->Live().StartLiveSession(base::Context(), project_, "other", "", "", "");
  ASSERT_TRUE(b) << b.error().message();
  const std::string b_id = (*b)["client_session_id"];
  // WaitUntilIdle will not do here: the first session is held, so the agent as a whole keeps
  // running. Only the second session is polled, with the same 30-second limit.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((*agent_->Live().AttachLiveSession(b_id))["running"] == true) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(peer_->Release());
  ASSERT_TRUE(WaitUntilIdle());

  const Json streams = Streams();
  auto first = ResultsOf(streams, "planning");
  auto second = ResultsOf(streams, "other");
  // Four results for m1, g1, t1 and w1, and three for w2, g2 and t2. The counts come first because
  // looking up a missing id in the map would quietly add an empty entry.
  ASSERT_EQ(first.size(), 4u);
  ASSERT_EQ(second.size(), 3u);
  const std::string refusal = "plan mode: write operations are not allowed";
  EXPECT_EQ(first["w1"]["output"], refusal);
  EXPECT_NE(second["w2"].value("output", ""), refusal);
  // The second session's write went through its own gate chain, which the mode lets run.
  EXPECT_TRUE(second["w2"].value("ok", false)) << second["w2"].dump();
  std::string written;
  std::ifstream(project_ + "/b.txt") >> written;
  EXPECT_EQ(written, "y");
  // The refusal has to have stopped the write itself, and not just changed the text of the result.
  EXPECT_FALSE(std::filesystem::exists(project_ + "/a.txt"));
  EXPECT_EQ(second["g2"]["output"], R"({"goals":[]})");
  EXPECT_EQ(second["t2"]["output"], R"({"todos":[]})");
}

// A scheduled run nobody watches: the service's automatic review answers for nobody, so a write
// and a command it approved are refused as any call that would need a person is, and nothing is
// made.
TEST_F(LivePeerTest, AnUnattendedRunTakesNoApprovalFromTheService) {
  // Under this policy the two calls need an approval. With "never", as in the test above, they
  // would simply run and the refusal would not be tried.
  ASSERT_TRUE(agent_->Settings().ReloadAuthzPolicy("per_tool"));
  // Builds an ordinary call and adds the service's approving verdict to it, which is what must not
  // count when nobody is there.
  auto reviewed = [](const std::string& id, const std::string& tool, const Json& args) {
    Json call = Call(id, tool, args);
    call["send"]["tool_call"]["auto_review"] = {{"verdict", "approved"}, {"reason", "safe"}};
    return call;
  };
  const Json result = {{"wait", "tool_result"}};
  // The script waits for a result after each call, so a refusal must go back as a normal result
  // and let the session carry on to its end.
  ASSERT_TRUE(peer_->QueueSessionScript(Json::array(
      {{{"wait", "skill_load"}},
       reviewed("w1", "write_file", {{"path", "made.txt"}, {"content", "x"}}),
       result,
       reviewed("r1", "run_command", {{"name", "touch"}, {"args", Json::array({"ran.txt"})}}),
       result,
       Json::parse(R"({"send": {"end": {"reason": "REASON_NORMAL"}}})"),
       {{"end", "ok"}}})));
  auto run = UnattendedSessions::Start(*agent_, project_, "unattended", "");
  ASSERT_TRUE(run) << run.error().message();
  ASSERT_TRUE(app_.WaitFor("diag:end"));
  ASSERT_TRUE(WaitUntilIdle());
  auto results = ResultsOf(Streams(), "unattended");
  ASSERT_EQ(results.size(), 2u);
  // The exact refusal text is checked, so a write or command that failed for another reason would
  // not pass for a refused one.
  for (const char* id : {"w1", "r1"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(results[id].value("ok", false));
    EXPECT_EQ(results[id].value("output", ""), gate::kUnattendedRefusal);
  }
  // Both calls would leave a file behind if they ran; touch was chosen for the command for that
  // reason.
  EXPECT_FALSE(std::filesystem::exists(project_ + "/made.txt"));
  EXPECT_FALSE(std::filesystem::exists(project_ + "/ran.txt"));
}

// What the user does to a running session reaches its stream as frames: steering with the
// position rules, an attachment alone, a model change and a cancel with the default reason.
TEST_F(LivePeerTest, SteeringConfigurationAndCancelReachTheStreamAsFrames) {
  ASSERT_TRUE(peer_->QueueSessionScript(Json::parse(R"([
    {"wait": "skill_load"}, {"send": {"text": {"content": "ready"}}},
    {"wait": "cancel"}, {"end": "ok"}])")));
  // The stream is a temporary, closed at the end of this statement, so the text is on disk before
  // the file is attached.
  std::ofstream(project_ + "/note.txt") << "disk usage notes";
  auto h = agent_->Live().StartLiveSession(base::Context(), project_, "steer", "", "", "");
  ASSERT_TRUE(h) << h.error().message();
  const std::string id = (*h)["client_session_id"];
  // The first text shows that the stream is open and the script has reached its wait for the
  // cancel. Steering before that could find no stream to go out on.
  ASSERT_TRUE(app_.WaitFor("diag:text"));

  // Five attempts, of which the first four send a frame. "front" also turns the interrupt on,
  // though it is passed as false. "Front" does not match, as case counts, and falls back to
  // "back", as does an empty position. Blank text is accepted with a real attachment, but not with
  // a blank path.
  const struct {
    std::string message, position;
    bool interrupt;
    std::vector<std::string> paths;
    std::string error;
  } steers[] = {
      {" go first ", "front", false, {}, ""},
      {"later", "Front", false, {}, ""},
      {"now", "", true, {}, ""},
      {"  ", "back", false, {project_ + "/note.txt"}, ""},
      {"   ", "back", false, {" "}, "agentsvc: steer message is empty"},
  };
  for (const auto& c : steers) {
    // The id is passed with spaces around it and must still find the session.
    auto st = agent_->Live().SendLiveMessageWithAttachments(" " + id + " ", c.message, c.position,
                                                            c.interrupt, c.paths);
    EXPECT_EQ(st ? "" : st.error().message(), c.error) << c.message;
  }
  // A blank model is no change and "turbo" is not an accepted effort, so nothing is left to send
  // and the call fails without a frame.
  EXPECT_EQ(agent_->Live().UpdateSessionConfig(id, " ", "turbo").error().message(),
            "agentsvc: no config field to update");
  // An empty id stands for the active session. The model loses its spaces, and "Minimal" goes out
  // as "low", as the last steer frame shows below.
  ASSERT_TRUE(agent_->Live().UpdateSessionConfig("", " fast ", "Minimal"));
  // The empty id works here too, and a blank reason is replaced by the default, "user_cancelled".
  ASSERT_TRUE(agent_->Live().CancelLiveSession("", "  "));
  ASSERT_TRUE(WaitUntilIdle());
  EXPECT_EQ((*agent_->Live().AttachLiveSession(id))["status"], "canceled");
  EXPECT_EQ((*agent_->Live().AttachLiveSession(id))["model_family"], "fast");

  std::vector<Json> steer_frames, cancels;
  const Json stream = LastStream();
  for (const auto& f : stream["frames"]) {
    if (f["kind"] == "steer_request") steer_frames.push_back(f["body"]);
    if (f["kind"] == "cancel") cancels.push_back(f["body"]);
  }
  // Four accepted steers and one configuration change, which travels as a steer request as well.
  // The rejected steer and the rejected change add nothing.
  ASSERT_EQ(steer_frames.size(), 5u);
  const struct {
    std::string message, position;
    bool interrupt;
  } want[] = {{"go first", "front", true},
              {"later", "back", false},
              {"now", "back", true},
              {"", "back", false}};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    // Read with defaults because proto JSON leaves out empty strings and false, as in the fourth
    // frame, which has an attachment but no message.
    EXPECT_EQ(steer_frames[i].value("message", ""), want[i].message);
    EXPECT_EQ(steer_frames[i].value("position", ""), want[i].position);
    EXPECT_EQ(steer_frames[i].value("interrupt_current", false), want[i].interrupt);
    EXPECT_TRUE(steer_frames[i].value("client_op_id", "").starts_with("steer-"));
  }
  EXPECT_EQ(steer_frames[3]["input_attachments"].size(), 1u);
  EXPECT_EQ(steer_frames[4].value("model_family", ""), "fast");
  EXPECT_EQ(steer_frames[4].value("reasoning_effort", ""), "low");
  // The two kinds of request share a frame type, and the prefix of the operation id tells them
  // apart.
  EXPECT_TRUE(steer_frames[4].value("client_op_id", "").starts_with("config-"));
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0]["reason"], "user_cancelled");
}

// A start the service refuses ends the session without an end frame: a final status tells the
// windows, and by the time it arrives the live list no longer counts the session as running.
TEST_F(LivePeerTest, ARefusedStartEndsTheSessionWithAnErrorStatus) {
  ASSERT_TRUE(peer_->Configure({{"handshake", "unavailable"}}));
  // Starts as true, so the test also fails if no error status ever arrives and the callback below
  // does not get to change it.
  bool running_when_told = true;
  // The list is read inside the callback, at the very moment the status is delivered. Reading it
  // after the wait would prove nothing, since by then the session has ended anyway.
  app_.on_event = [&](std::string_view name, const Json& e) {
    if (name != "diag:status" || e.value("status", "") != "error") return;
    for (const auto& h : agent_->Live().ListLiveSessions()) {
      if (h["client_session_id"] == e.value("client_session_id", ""))
        running_when_told = h["running"];
    }
  };
  auto h = agent_->Live().StartLiveSession(base::Context(), project_, "refused", "", "", "");
  // The start itself still succeeds; the refusal comes later, as events and as the session's
  // status.
  ASSERT_TRUE(h) << h.error().message();
  const std::string id = (*h)["client_session_id"];
  ASSERT_TRUE(WaitUntilIdle());
  // The two are counted apart: the error that names the handshake and the status that closes the
  // session. Each must come exactly once.
  int errors = 0, final_statuses = 0;
  for (const Json& e : EventsOf(id)) {
    errors += e.value("code", "") == "HANDSHAKE_FAILED";
    final_statuses += e.value("status", "") == "error";
  }
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(final_statuses, 1);
  EXPECT_FALSE(running_when_told);
  EXPECT_EQ((*agent_->Live().AttachLiveSession(id))["status"], "error");
}

// A session whose working folder cannot be made (the temporary folder is a file here) ends at
// once, and says why: the interface is not left waiting for a stream that never opens.
TEST_F(LivePeerTest, ASessionWithoutATemporaryFolderSaysSoAndEnds) {
  const std::string not_a_folder = project_ + "/tmp-is-a-file";
  std::ofstream(not_a_folder) << "x";
  // An optional keeps a variable that was not set apart from one set to an empty string, so that
  // each can be put back as it was. The values are copied because setenv may invalidate what
  // getenv returned.
  std::map<std::string, std::optional<std::string>> saved;
  for (const char* name : {"TMPDIR", "XDG_RUNTIME_DIR"}) {
    const char* v = std::getenv(name);
    saved[name] = v != nullptr ? std::optional<std::string>(v) : std::nullopt;
  }
  ::setenv("TMPDIR", not_a_folder.c_str(), 1);
  ::unsetenv("XDG_RUNTIME_DIR");
  // The number of streams is noted before the start, so that the last check can tell that this
  // session added none.
  auto before = peer_->SessionLog();
  ASSERT_TRUE(before);
  auto h = agent_->Live().StartLiveSession(base::Context(), project_, "no temp", "", "", "");
  ASSERT_TRUE(h) << h.error().message();
  const std::string id = (*h)["client_session_id"];
  // The outcome is kept and asserted only after the variables are restored, since an assertion
  // here would return and leave the later tests with a broken temporary folder. The session must
  // have ended first, because its worker reads the environment.
  const bool ended = app_.WaitFor("diag:end") && WaitUntilIdle();
  for (const auto& [name, value] : saved) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  ASSERT_TRUE(ended);
  std::vector<Json> errors, ends;
  // The events are told apart by their fields: one with a "code" is an error, and one with both a
  // status and a reason is the end.
  for (const Json& e : EventsOf(id)) {
    if (e.contains("code")) errors.push_back(e);
    if (e.contains("status") && e.contains("reason")) ends.push_back(e);
  }
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["code"], "SESSION_TEMP_DIR_UNAVAILABLE");
  EXPECT_NE(errors[0].value("message", "").find("temporary folder"), std::string::npos);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0]["status"], "error");
  EXPECT_EQ((*agent_->Live().AttachLiveSession(id))["status"], "error");
  EXPECT_EQ((*peer_->SessionLog())["streams"].size(), (*before)["streams"].size())
      << "no stream was opened";
}

}  // namespace
}  // namespace fenwyr::agentsvc
