/*
 * Questions are followed here from raw model JSON through normalising and display to the answer,
 * cancellation or time-out that ends them. Asking blocks, so a test starts it on a second thread,
 * reads the call id from the recorded "diag:ask" event, and only then answers, cancels or waits.
 * The recording app is the shared state: events are kept in order under a lock, so a test can look
 * at one again or count them after the call has returned. The last tests set up a lost but
 * reattachable stream and read the offline queue's rows back from the database to see what was
 * stored.
 */
#include "internal/services/agentsvc/ask_user.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>

#include "internal/base/json.h"
#include "internal/credstore/credstore.h"
#include "internal/services/agentsvc/agentsvc.h"
#include "internal/services/agentsvc/agentsvc_testing.h"
#include "internal/services/agentsvc/transport/offline_queue.h"
#include "internal/services/agentsvc/transport/reattach.h"
#include "internal/services/agentsvc/user_settings.h"
#include "internal/storage/storage_testing.h"

namespace fenwyr::agentsvc {
namespace {

using transport::ClientRuntimeConfig;
using transport::kControlAskResponse;
using transport::kControlCancel;
using transport::kControlConfigUpdate;
using transport::kControlSteer;
using transport::OfflineControlQueue;
using transport::ReattachState;

using base::Json;
using T = ServiceTestAccess;

// Comparing serialised text rather than parsed values makes key order and left-out fields part of
// the check. When normalising fails, the input and the error are reported and "" is returned, so
// the caller's comparison fails too.
std::string Normalized(const char* raw) {
  auto qs = NormalizeAskQuestions(raw);
  EXPECT_TRUE(qs) << raw << ": " << qs.error().message();
  return qs ? base::WriteJSON(Json(*qs)) : "";
}

// Numbers in default texts count positions from 1. A null entry still takes its place, and so does
// a skipped option: in [3,{"value":"x"}] the 3 is dropped and the next one is labelled "Option 2".
// A header falls back to the question's text, and an option's value to its label. Where two
// spellings of a key are given, a usable camel-case one wins: "multiSelect":false beats
// "allow_multiple":true, while a blank "otherLabel" gives way to "other_label".
TEST(NormalizeAskQuestionsTest, OneFixedShape) {
  struct Case {
    const char* raw;
    const char* want;
  } cases[] = {
      {R"([{}])", R"([{"question":"question-1","header":"Question 1"}])"},
      {R"([null, {"question":"Why?","header":""}])",
       R"([{"question":"question-1","header":"Question 1"},{"question":"Why?","header":"Why?"}])"},
      {R"([{"question":"   ","header":" "}])",
       R"([{"question":"question-1","header":"Question 1"}])"},
      // Texts are taken as written once they are not blank; wrong types count as absent.
      {R"([{"question":" q ","header":7,"description":"d","placeholder":"p"}])",
       R"([{"question":" q ","header":" q ","description":"d","placeholder":"p"}])"},
      {R"([{"allow_multiple":true,"multiSelect":false}])",
       R"([{"question":"question-1","header":"Question 1"}])"},
      {R"([{"allow_multiple":true,"multi_select":"yes"}])",
       R"([{"question":"question-1","header":"Question 1","multiSelect":true}])"},
      {R"([{"allow_other":true,"other_label":"Something else","otherLabel":" "}])",
       R"([{"question":"question-1","header":"Question 1","allowOther":true,)"
       R"("otherLabel":"Something else"}])"},
      {R"([{"allowOther":true}])",
       R"([{"question":"question-1","header":"Question 1","allowOther":true,"otherLabel":"Other"}])"},
      {R"([{"options":[3,{"value":"x"},{"label":"A"},{"label":"B","default":true,)"
       R"("defaultSelected":false,"selected":true,"description":"d","preview":"p"}]}])",
       R"([{"question":"question-1","header":"Question 1","options":[)"
       R"({"label":"Option 2","value":"x"},{"label":"A","value":"A"},)"
       R"({"label":"B","description":"d","preview":"p","value":"B","selected":true}]}])"},
      {R"([{"options":{"label":"not a list"},"extra":1}])",
       R"([{"question":"question-1","header":"Question 1"}])"},
  };
  for (const Case& c : cases) EXPECT_EQ(Normalized(c.raw), c.want) << c.raw;

  EXPECT_EQ(NormalizeAskQuestions("  ").error().message(), "questions is required");
  // One entry of a wrong type refuses the whole list: [{}, 3] fails although its first entry is
  // good. That is stricter than inside "options", where a stray number is skipped.
  for (const char* bad : {R"({"question":"q"})", R"(["q"])", "[", R"([{}, 3])"}) {
    EXPECT_FALSE(NormalizeAskQuestions(bad)) << bad;
  }
}

// Records events and lets a test wait for one of a name.
class WaitingApp : public App {
 public:
  base::Status Emit(std::string_view name, const Json& data) override {
    {
      std::lock_guard lock(mu_);
      // Data may arrive as a JSON value or as a string holding JSON text; parsing brings both to
      // one form. Text that does not parse is stored as null, so the event still counts.
      auto parsed = base::ParseJSON(data.is_string() ? data.get<std::string>() : data.dump());
      events_.emplace_back(std::string(name), parsed ? *parsed : Json());
    }
    // Notified after the lock is released, so that a woken waiter does not at once block on it
    // again. The event was added under the lock, so the wake-up cannot be missed.
    cv_.notify_all();
    return base::Ok();
  }
  // The `n`th event named `name` (counting from 1), waiting at most 30 s for it.
  Json Wait(std::string_view name, size_t n = 1) {
    std::unique_lock lock(mu_);
    Json found;
    // The predicate scans from the first event every time, so an event emitted before the call is
    // found at once and waiting twice for the same one gives the same data. After a time-out the
    // result stays null, which callers notice because it is not an object.
    cv_.wait_for(lock, std::chrono::seconds(30), [&] {
      size_t seen = 0;
      for (const auto& [event, data] : events_) {
        if (event == name && ++seen == n) {
          found = data;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // A snapshot that does not wait: to show that an event did not happen, take it after the call
  // that could emit it has returned.
  size_t Count(std::string_view name) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& e : events_) n += e.first == name;
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // In order of emission and never cleared, so the `n` given to Wait counts from the start of the
  // test, not from the last wait.
  std::vector<std::pair<std::string, Json>> events_;
};

// Members are destroyed in reverse order: the pending result first, which waits for its task to
// end, then the service, and last the app whose address the service was given. Declaring them in
// another order could leave a running task with a dead app.
class AskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_ = Service::New("");
    svc_->AttachApp(&app_);
  }
  void TearDown() override {
    // Puts the default settings back, since some tests here cut the ask time-out to one second.
    ASSERT_TRUE(svc_->Settings().SetClientRuntime(ClientRuntimeConfig{}));
  }

  // Asks on a task of its own; returns the call id the interface was shown.
  std::string Ask(const base::Context& ctx, const std::string& raw, size_t nth = 1) {
    // The context and text are captured by copy because the task outlives this call. Collect an
    // earlier result with get() before asking again: replacing the future of an unfinished async
    // task blocks until that task ends.
    result_ = std::async(std::launch::async, [this, ctx, raw] {
      return ServiceTestAccess::RequestUserChoiceContext(*svc_, ctx, raw);
    });
    // Without the right `nth`, a second question in the same test would return the first one's id.
    Json shown = app_.Wait("diag:ask", nth);
    EXPECT_TRUE(shown.is_object());
    return shown.value("call_id", "");
  }

  WaitingApp app_;
  std::shared_ptr<Service> svc_;
  std::future<base::Result<std::string>> result_;
};

TEST_F(AskTest, TheAnswerReachesTheAskingCallOnce) {
  const std::string raw = R"([{"question":"Restart the service?","options":[{"label":"Yes"}]}])";
  const std::string id = Ask(base::Context::Background(), raw);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  ASSERT_EQ(id.rfind("ask-", 0), 0u) << id;
  Json shown = app_.Wait("diag:ask");
  // The question had neither a header nor an option value; both were filled in from the question
  // and the label before display, while the raw text travels beside them unchanged.
  EXPECT_EQ(shown["questions"][0]["header"], "Restart the service?");
  EXPECT_EQ(shown["questions"][0]["options"][0]["value"], "Yes");
  EXPECT_EQ(shown["questions_raw"], raw);

  ASSERT_TRUE(svc_->AskRespond(id, R"({"0":"Yes"})"));
  auto got = result_.get();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, R"({"0":"Yes"})");
  // The first answer ended the question, so its id is no longer known and a second answer is
  // refused instead of being dropped silently.
  EXPECT_EQ(svc_->AskRespond(id, "again").error().message(),
            "ask: unknown or expired call_id " + id);
  EXPECT_EQ(app_.Count("diag:ask_cancel"), 0u);

  // Questions that do not normalise are still asked, with an empty list; an empty answer is "{}".
  const std::string second = Ask(base::Context::Background(), "not json", 2);
  Json bad = app_.Wait("diag:ask", 2);
  EXPECT_EQ(bad["questions"], Json::array());
  EXPECT_EQ(bad["questions_raw"], "not json");
  ASSERT_TRUE(svc_->AskRespond(second, ""));
  EXPECT_EQ(*result_.get(), "{}");
}

TEST_F(AskTest, CancellationAndTimeOutEndTheWaitAndForgetTheQuestion) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  const std::string cancelled = Ask(ctx, "[{}]");
  cancel();
  auto r = result_.get();
  ASSERT_FALSE(r);
  // The caller can recognise the cause: the error matches the context's own error, not just its
  // text.
  EXPECT_TRUE(base::Is(r.error(), ctx.Err())) << r.error().message();
  Json cancel_event = app_.Wait("diag:ask_cancel");
  EXPECT_EQ(cancel_event["call_id"], cancelled);
  EXPECT_EQ(cancel_event["reason"], "context_canceled");
  // Refused although the answer is well formed, because cancelling removed the question.
  EXPECT_FALSE(svc_->AskRespond(cancelled, "{}"));

  // A context that is over before asking shows nothing.
  auto early = ServiceTestAccess::RequestUserChoiceContext(*svc_, ctx, "[{}]");
  ASSERT_FALSE(early);
  // Still one, from the first question. The early call ran on this thread and returned without
  // anyone answering.
  EXPECT_EQ(app_.Count("diag:ask"), 1u);

  // Changed on the same service after it has already asked once; the new limit holds for the next
  // question.
  ClientRuntimeConfig quick;
  quick.ask_timeout_sec = 1;
  ASSERT_TRUE(svc_->Settings().SetClientRuntime(quick));
  // The second shown question, not the third, because the early call emitted nothing.
  const std::string timed = Ask(base::Context::Background(), "[{}]", 2);
  r = result_.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), kErrPendingInteractionTimedOut));
  EXPECT_EQ(r.error().message(), "pending interaction timed out");
  // The first cancel event belongs to the cancelled question above, so the time-out's is number 2.
  Json timeout_event = app_.Wait("diag:ask_cancel", 2);
  EXPECT_EQ(timeout_event["call_id"], timed);
  EXPECT_EQ(timeout_event["reason"], "timeout");
  EXPECT_EQ(svc_->AskRespond(timed, "{}").error().message(),
            "ask: unknown or expired call_id " + timed);
}

TEST_F(AskTest, AnAnswerForALiveSessionIsRoutedToItsWorker) {
  // Two services share one app: the worker asks, while the user's answer goes to the main service.
  // The answer can reach the worker only through the manager.
  auto worker = Service::New("");
  worker->AttachApp(&app_);
  auto live = std::make_shared<FakeLiveSession>();
  T::SetLiveSession(*worker, live);
  auto manager = std::make_shared<FakeLiveManager>();
  manager->worker = worker;
  T::SetLiveManager(*svc_, manager);

  // Captures by reference, so the result must be collected before `worker` goes out of scope.
  result_ = std::async(std::launch::async, [&] {
    return ServiceTestAccess::RequestUserChoiceContext(*worker, base::Context::Background(),
                                                       "[{}]");
  });
  const std::string id = app_.Wait("diag:ask").value("call_id", "");
  ASSERT_TRUE(svc_->AskRespond(id, "picked"));
  EXPECT_EQ(*result_.get(), "picked");
  // Checked before the late answer below is sent, so exactly one forwarded call is expected, with
  // the id and the answer unchanged.
  EXPECT_EQ(manager->asked, (std::vector<std::vector<std::string>>{{"", id, "picked"}}));
  EXPECT_EQ(live->resolved, std::vector<std::string>{id});

  // Nobody waits any more: the worker's refusal comes back.
  EXPECT_EQ(svc_->AskRespond(id, "late").error().message(),
            "ask: unknown or expired call_id " + id);
}

// The "ask_user_question" tool: how each way a question ends becomes the call's tool result.
TEST_F(AskTest, TheToolTurnsEveryOutcomeIntoAResult) {
  const ToolResult required{false, "questions is required", "INVALID_ARGUMENT", false};
  // Shared by two cases: a context that was over before the call and one cancelled while the
  // question is on screen must give the same result.
  const ToolResult denied_cancel{false, "ask_user_question canceled: context canceled",
                                 "TOOL:USER_DENIED", false};
  auto [done, cancel_done] = base::Context::WithCancel(base::Context::Background());
  cancel_done();
  struct Refused {
    const char* args;
    base::Context ctx;
    ToolResult want;
  } refused[] = {
      {"{",
       base::Context::Background(),
       {false, "invalid questions payload: invalid JSON", "INVALID_ARGUMENT", false}},
      {R"([{"question":"q"}])",
       base::Context::Background(),
       {false, "invalid questions payload: arguments are not a JSON object", "INVALID_ARGUMENT",
        false}},
      {"null", base::Context::Background(), required},
      {"{}", base::Context::Background(), required},
      {R"({"questions":null})", base::Context::Background(), required},
      {R"({"questions":[]})", base::Context::Background(), required},
      {R"({"questions":""})", base::Context::Background(), required},
      {R"({"questions":[{}]})", done, denied_cancel},
  };
  for (const Refused& c : refused) {
    // Runs on the test's own thread, where nobody answers: a case that did put its question would
    // sit here until the ask time-out.
    EXPECT_EQ(ServiceTestAccess::RtAskUserQuestionContext(*svc_, c.ctx, c.args), c.want) << c.args;
  }
  // None of them put a question to the user.
  EXPECT_EQ(app_.Count("diag:ask"), 0u);

  // Starts the tool on its own thread and returns the pending result with the id shown. The future
  // can only be moved, hence the explicit move into the pair.
  auto ask = [&](const base::Context& ctx, size_t nth) {
    auto result = std::async(std::launch::async, [this, ctx] {
      return ServiceTestAccess::RtAskUserQuestionContext(
          *svc_, ctx, R"({"questions":[{"question":"Go on?"}]})");
    });
    Json shown = app_.Wait("diag:ask", nth);
    // Only the "questions" array is passed on as raw text, without the arguments object around it.
    EXPECT_EQ(shown["questions_raw"], R"([{"question":"Go on?"}])");
    return std::pair{std::move(result), shown.value("call_id", "")};
  };
  auto [answered, id] = ask(base::Context::Background(), 1);
  ASSERT_TRUE(svc_->AskRespond(id, R"({"Go on?":"yes"})"));
  // The user's answer becomes the tool's output as it is, with no error code.
  EXPECT_EQ(answered.get(), (ToolResult{true, R"({"Go on?":"yes"})", "", false}));

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto [cancelled, unused] = ask(ctx, 2);
  cancel();
  EXPECT_EQ(cancelled.get(), denied_cancel);

  ClientRuntimeConfig quick;
  quick.ask_timeout_sec = 1;
  ASSERT_TRUE(svc_->Settings().SetClientRuntime(quick));
  auto [timed, unused2] = ask(base::Context::Background(), 3);
  EXPECT_EQ(timed.get(),
            (ToolResult{false, "ask_user_question timed out", "TOOL:USER_DENIED", false}));
}

TEST_F(AskTest, TheDispatcherRunsTheRuntimeTools) {
  auto call = [](const char* tool, const char* args) {
    v1::ToolCall c;
    c.set_call_id("call-1");
    c.set_tool(tool);
    c.set_args_json(args);
    return c;
  };
  auto [done, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  // The compaction request appears twice on purpose: with a live context it fails for lack of a
  // session, with an ended one it reports the cancellation. A tool name outside the runtime set is
  // refused as an argument error.
  struct Case {
    v1::ToolCall call;
    base::Context ctx;
    ToolResult want;
  } cases[] = {
      // Without a stream the compaction request fails, which shows it was made.
      {call("request_compact", R"({"reason":"done"})"),
       base::Context::Background(),
       {false, "agentsvc: no active session to compact", "TOOL:EXECUTION_FAILED", false}},
      {call("ask_user_question", "{}"),
       base::Context::Background(),
       {false, "questions is required", "INVALID_ARGUMENT", false}},
      // Goals are kept per session; outside one there is no goal store.
      {call("get_goals", "{}"),
       base::Context::Background(),
       {false, "goal manager not initialized for this session", "TOOL:EXECUTION_FAILED", false}},
      {call("read_file", "{}"),
       base::Context::Background(),
       {false, "unknown runtime tool: read_file", "INVALID_ARGUMENT", false}},
      {call("request_compact", R"({"reason":"done"})"),
       done,
       {false, "request_compact canceled: context canceled", "TOOL:USER_DENIED", false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ServiceTestAccess::DispatchRuntimeToolContext(*svc_, c.ctx, c.call), c.want)
        << c.call.tool();
  }
}

TEST(AskOfflineTest, AnAnswerMadeWhileTheStreamIsDownWaitsInTheQueue) {
  storage::testing::TempDir dir;
  ::setenv("HOME", dir.path().c_str(), 1);
  credstore::ResetForTesting();
  auto db = storage::Open(dir.Join("fenwyr.db"));
  ASSERT_TRUE(db) << db.error().message();
  auto holder = std::make_shared<storage::Holder>(*db);
  auto svc = Service::New("", holder);
  auto state = std::make_shared<ReattachState>();
  T::SetReattach(*svc, state);
  ServiceTestAccess::ResetReattachState(*svc, "srv-1", "run-1");
  state->SetNegotiated(true);
  ServiceTestAccess::InitPhase2Runtime(*svc, base::Context::Background());
  // Guards the rest of the test: were queueing off, the answer below would not take the offline
  // path at all.
  ASSERT_TRUE(ServiceTestAccess::ShouldQueueOfflineControl(*svc));

  // The stream's failure ended the question on screen: its answer is queued for the next stream,
  // as the result of the service's call. Once.
  T::AddQuestionEndedByStreamLoss(*svc, "ask-1765960000000000000", "call-7");
  ASSERT_TRUE(svc->AskRespond("ask-1765960000000000000", R"({"0":"yes"})"));
  // Ids that no question carries (any longer) are refused, not queued to be "applied" later.
  for (const char* id : {"ask-1765960000000000000", "call-7", "ask-1", "anything"}) {
    // The first id was used up by the answer above. "call-7" is the tool call's id and does not
    // name a question, so it is refused as well.
    EXPECT_EQ(svc->AskRespond(id, "{}").error().message(),
              std::string("ask: unknown or expired call_id ") + id);
  }

  // Shares ownership with the database while pointing at its connection, so the database stays
  // open as long as the queue's connection is held.
  std::shared_ptr<storage::Conn> conn(*db, &(*db)->conn());
  auto queue = OfflineControlQueue::New(conn);
  ASSERT_TRUE(queue) << queue.error().message();
  auto rows = (*queue)->List({}, "local", "run-1");
  ASSERT_TRUE(rows) << rows.error().message();
  // One row for one accepted answer; the four refused ids left nothing behind.
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].type, kControlAskResponse);
  // The row is keyed by the tool call, not by the id the interface answered with; the payload
  // carries both.
  EXPECT_EQ((*rows)[0].interaction_id, "call-7");
  auto payload = base::ParseJSON((*rows)[0].payload);
  ASSERT_TRUE(payload);
  EXPECT_EQ((*payload)["call_id"], "ask-1765960000000000000");
  EXPECT_EQ((*payload)["tool_call_id"], "call-7");
  EXPECT_EQ((*payload)["answers"], R"({"0":"yes"})");
  // The expiry is optional, so its presence is asserted before it is read.
  ASSERT_TRUE((*rows)[0].expires_at);
  EXPECT_GT(*(*rows)[0].expires_at, std::chrono::system_clock::now() + std::chrono::seconds(100));
}

}  // namespace
// While the stream is down and can be reattached, the user's steering, model change and cancel
// wait in the offline queue; an attachment cannot wait there.
TEST(ControlsOfflineTest, SteeringConfigurationAndCancelWaitInTheQueue) {
  storage::testing::TempDir dir;
  ::setenv("HOME", dir.path().c_str(), 1);
  credstore::ResetForTesting();
  auto db = storage::Open(dir.Join("fenwyr.db"));
  ASSERT_TRUE(db) << db.error().message();
  auto svc = Service::New("", std::make_shared<storage::Holder>(*db));
  auto state = std::make_shared<ReattachState>();
  T::SetReattach(*svc, state);
  ServiceTestAccess::ResetReattachState(*svc, "srv-1", "run-1");
  state->SetNegotiated(true);
  ServiceTestAccess::InitPhase2Runtime(*svc, base::Context::Background());
  ASSERT_TRUE(ServiceTestAccess::ShouldQueueOfflineControl(*svc));

  EXPECT_EQ(svc->SteerSessionWithAttachments("look", "back", false, {dir.Join("a.txt")})
                .error()
                .message(),
            "agentsvc: offline steer with attachments is not supported");
  ASSERT_TRUE(svc->SteerSession(" look at the logs ", "front", false));
  ASSERT_TRUE(ServiceTestAccess::UpdateSessionConfigLocal(*svc, " fast ", "Minimal"));
  ASSERT_TRUE(svc->CancelSession("  "));

  std::shared_ptr<storage::Conn> conn(*db, &(*db)->conn());
  auto queue = OfflineControlQueue::New(conn);
  ASSERT_TRUE(queue) << queue.error().message();
  auto rows = (*queue)->List({}, "local", "run-1");
  ASSERT_TRUE(rows) << rows.error().message();
  // Keyed by control type, so the checks below do not depend on the order in which rows are
  // listed.
  std::map<std::string, Json> payloads;
  for (const auto& r : *rows) payloads[r.type] = base::ParseJSON(r.payload).value();
  ASSERT_EQ(payloads.size(), 3u);
  EXPECT_EQ(payloads[kControlSteer]["message"], "look at the logs");
  EXPECT_EQ(payloads[kControlSteer]["position"], "front");
  // The call passed false as its last argument; the row queued for position "front" nevertheless
  // holds true.
  EXPECT_EQ(payloads[kControlSteer]["interrupt_current"], true);
  EXPECT_EQ(payloads[kControlConfigUpdate]["model_family"], "fast");
  // Values are normalised before they are queued: "Minimal" is stored as "low", and the model name
  // has lost its blanks.
  EXPECT_EQ(payloads[kControlConfigUpdate]["reasoning_effort"], "low");
  // The blank reason given to CancelSession was replaced by this default.
  EXPECT_EQ(payloads[kControlCancel]["reason"], "user_cancelled");
}

}  // namespace fenwyr::agentsvc
