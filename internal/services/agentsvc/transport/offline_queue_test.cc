/*
 * Exercises the offline control queue against a SQLite file in a temporary directory, under a
 * clock that stands still until a test advances it. Controls go in through Enqueue, come out
 * through Claim, are settled by the Mark and Retry calls, and are read back with List and Count.
 * Leases, expiries, retry delays and retention are measured on that one clock, so a test can land
 * exactly on a boundary without sleeping. The two screening functions need no database and are
 * tested on their own.
 */
#include "internal/services/agentsvc/transport/offline_queue.h"

#include <gtest/gtest.h>

#include "internal/storage/storage_testing.h"

namespace fenwyr::agentsvc::transport {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

class OfflineQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = storage::Conn::Open(dir_.Join("q.db"));
    ASSERT_TRUE(conn) << conn.error().message();
    db_ = *conn;
    // A maximum of 0 selects the default of 32768 bytes, which the size test counts on. The lambda
    // reads now_ at the moment of the call, so Advance takes effect on a queue that is already
    // built.
    auto q = OfflineControlQueue::New(db_, 0, [this] { return now_; });
    ASSERT_TRUE(q) << q.error().message();
    q_ = std::move(*q);
  }

  OfflineControlEnqueueRequest Req(std::string type, const std::string& op,
                                   std::string payload = "{}", const std::string& run = "r1") {
    OfflineControlEnqueueRequest r;
    r.tenant_id = "u1";
    r.run_id = run;
    r.type = std::move(type);
    r.client_op_id = op;
    // Reads r.type, because the parameter was moved from two lines up. Steer op1 in run r1 gives
    // "r1:steer:op1", so the same three values repeat the same operation.
    r.idempotency_key = run + ":" + r.type + ":" + op;
    r.payload = std::move(payload);
    return r;
  }
  // An error is recorded as a test failure before it turns into nullopt, so a test that expects an
  // empty claim still fails when the claim itself breaks.
  std::optional<OfflineControlQueueItem> Claim(std::string run = "r1") {
    auto got = q_->ClaimNext({}, {.tenant_id = "u1", .run_id = std::move(run)});
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : std::nullopt;
  }
  void Advance(milliseconds d) { now_ += d; }

  // Declared first and so destroyed last: the queue and the connection are gone before the
  // directory object is.
  storage::testing::TempDir dir_;
  std::shared_ptr<storage::Conn> db_;
  std::unique_ptr<OfflineControlQueue> q_;
  // A whole number of milliseconds, the unit NowMs counts in, so there is no fraction to lose when
  // stored times are compared.
  system_clock::time_point now_ = system_clock::time_point(milliseconds(1'800'000'000'000));
};

TEST(OfflineScreenTest, SensitiveKeysAndValues) {
  for (const char* k : {"api-key", "Session Key", "x_token", "token_type", "my_password_hint",
                        "Authorization", "refresh-token"}) {
    EXPECT_TRUE(IsSensitiveControlKey(k)) << k;
  }
  // In these samples the sensitive word has to stand as its own part of the key: x_token is
  // caught, tokens and apitoken are not.
  for (const char* k : {"tokens", "apitoken", "keyword", "model"}) {
    EXPECT_FALSE(IsSensitiveControlKey(k)) << k;
  }
  for (const char* v : {"Bearer abc", "  basic xyz", "abcdefghijkl.abcdefghijkl.abcdefghij-_",
                        "sk-123456789012345678901"}) {
    EXPECT_TRUE(IsSensitiveControlString(v)) << v;
  }
  // Near misses of the list above: 20 characters after "sk-" instead of 21, a scheme word with no
  // credential behind it, and dotted parts of one letter instead of twelve.
  for (const char* v : {"sk-12345678901234567890", "bearer", "a.b.c", "hello"}) {
    EXPECT_FALSE(IsSensitiveControlString(v)) << v;
  }
}

TEST_F(OfflineQueueTest, PayloadsAreCompactedBoundedAndScreened) {
  auto empty = q_->Enqueue({}, Req(kControlSteer, "op1", ""));
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->payload, "{}");
  EXPECT_EQ(empty->state, kControlPending);
  // Compaction drops the spaces but keeps the order of the keys, z before a.
  auto spaced = q_->Enqueue({}, Req(kControlSteer, "op2", R"({ "z": 1,  "a": [1, 2] })"));
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->payload, R"({"z":1,"a":[1,2]})");

  // Exactly the maximum is taken, one byte more is not.
  const std::string frame = R"({"m":""})";
  // The empty frame is 8 bytes long, so 32760 letters bring the payload to exactly 32768.
  std::string fits = R"({"m":")" + std::string(32768 - frame.size(), 'x') + R"("})";
  EXPECT_TRUE(q_->Enqueue({}, Req(kControlSteer, "op3", fits)));
  std::string over = R"({"m":")" + std::string(32769 - frame.size(), 'x') + R"("})";
  EXPECT_TRUE(base::Is(q_->Enqueue({}, Req(kControlSteer, "op4", over)).error(),
                       kErrControlPayloadTooLarge));

  auto nested = q_->Enqueue({}, Req(kControlSteer, "op5", R"({"a":{"b":["x","Bearer t"]}})"));
  EXPECT_TRUE(base::Is(nested.error(), kErrControlSensitive));
  EXPECT_EQ(q_->Enqueue({}, Req(kControlSteer, "op6", "{nope"))
                .error()
                .message()
                .rfind("offline control queue: invalid JSON payload: ", 0),
            0u);
  // Types are matched with their case: "Steer" is not "steer".
  auto bad_type = Req("Steer", "op7");
  EXPECT_TRUE(base::Is(q_->Enqueue({}, bad_type).error(), kErrControlInvalidType));
  auto no_run = Req(kControlSteer, "op8", "{}", "  ");
  EXPECT_TRUE(base::Is(q_->Enqueue({}, no_run).error(), kErrControlScopeRequired));
  // The three accepted controls op1, op2 and op3; the refused ones left no row behind.
  EXPECT_EQ(*q_->Count({}, "u1"), 3);
}

TEST_F(OfflineQueueTest, ARunHoldsABoundedNumberOfOpenControls) {
  for (int i = 0; i < kMaxOpenControlsPerRun; ++i) {
    ASSERT_TRUE(q_->Enqueue({}, Req(kControlSteer, "s" + std::to_string(i))));
  }
  auto refused = q_->Enqueue({}, Req(kControlSteer, "one-more"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), kErrControlQueueFull)) << refused.error().message();
  // A repeat of a queued operation is no new control; another run has room of its own.
  EXPECT_TRUE(q_->Enqueue({}, Req(kControlSteer, "s0")));
  EXPECT_TRUE(q_->Enqueue({}, Req(kControlSteer, "other", "{}", "r2")));
  // Once the service has confirmed one, there is room again.
  auto first = Claim();
  ASSERT_TRUE(first);
  // The claim alone frees nothing, since a claimed row is still open. Applying it takes the run
  // from 64 open controls to 63.
  ASSERT_TRUE(q_->MarkApplied({}, first->id));
  EXPECT_TRUE(q_->Enqueue({}, Req(kControlSteer, "one-more")));
}

TEST_F(OfflineQueueTest, RepeatsReturnTheFirstRowAndConfigUpdatesMerge) {
  auto first = q_->Enqueue({}, Req(kControlConfigUpdate, "c1", R"({"model":{"family":"a"}})"));
  ASSERT_TRUE(first);
  // Moves the clock so that a merge which rewrote created_at would be noticed below.
  Advance(milliseconds(5));
  auto merged =
      q_->Enqueue({}, Req(kControlConfigUpdate, "c2", R"({"model":{"effort":"high"},"b":1})"));
  ASSERT_TRUE(merged) << merged.error().message();
  EXPECT_EQ(merged->id, first->id);
  EXPECT_EQ(merged->client_op_id, "c1");
  EXPECT_EQ(merged->created_at, first->created_at);
  // Objects are merged level by level: family comes from the first update, effort and b from the
  // second. The merged text has its keys sorted, unlike a payload that was only compacted.
  EXPECT_EQ(merged->payload, R"({"b":1,"model":{"effort":"high","family":"a"}})");

  auto claimed = Claim();
  ASSERT_TRUE(claimed);
  ASSERT_TRUE(q_->MarkApplied({}, claimed->id));
  // The same operation again, even after it was applied: the old row, nothing new.
  auto again = q_->Enqueue({}, Req(kControlConfigUpdate, "c1", R"({"x":2})"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(again->state, kControlApplied);
  // After the first was claimed, a further update is a row of its own.
  auto later = q_->Enqueue({}, Req(kControlConfigUpdate, "c3", R"({"x":3})"));
  ASSERT_TRUE(later);
  EXPECT_NE(later->id, first->id);
  // Count includes the applied row: c1, which took in c2, and c3.
  EXPECT_EQ(*q_->Count({}, "u1"), 2);
}

TEST_F(OfflineQueueTest, AnswersNeedAnInteractionAndFailClosedOnceExpired) {
  auto answer = Req(kControlAskResponse, "a1", R"({"answers":["yes"]})");
  EXPECT_TRUE(base::Is(q_->Enqueue({}, answer).error(), kErrControlInteractionRequired));
  answer.interaction_id = "ask-1";
  // An expiry equal to the current time already counts as passed.
  answer.expires_at = now_;
  EXPECT_TRUE(base::Is(q_->Enqueue({}, answer).error(), kErrControlInteractionExpired));
  // The refused call above did store its row, so this repeat finds it and returns it without an
  // error.
  auto stored = q_->Enqueue({}, answer);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->state, kControlFailedClosed);
  EXPECT_EQ(stored->last_error, kErrControlInteractionExpired.message());

  // An open answer whose interaction lapses is failed closed at the next claim.
  auto live = Req(kControlAuthzResult, "z1", R"({"allow":true})", "r2");
  live.interaction_id = "authz-1";
  live.expires_at = now_ + milliseconds(1000);
  ASSERT_TRUE(q_->Enqueue({}, live));
  Advance(milliseconds(1000));
  EXPECT_FALSE(Claim("r2"));
  EXPECT_EQ((*q_->List({}, "u1", "r2"))[0].state, kControlFailedClosed);
}

TEST_F(OfflineQueueTest, ARunsControlsGoOneAtATimeAndACancelOvertakes) {
  auto steer = q_->Enqueue({}, Req(kControlSteer, "s1", R"({"text":"look at logs"})"));
  Advance(milliseconds(1));
  auto config = q_->Enqueue({}, Req(kControlConfigUpdate, "c1", R"({"effort":"low"})"));
  auto other_run = q_->Enqueue({}, Req(kControlSteer, "o1", "{}", "r9"));
  ASSERT_TRUE(steer && config && other_run);

  auto first = Claim();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, steer->id);
  EXPECT_EQ(first->attempt, 1);
  ASSERT_TRUE(q_->MarkSentAwaitingConfirmation({}, first->id, milliseconds(5000)));
  EXPECT_FALSE(Claim()) << "the config update waits for the steer";
  // Unless the claimer keeps the order itself: a control already sent does not hold it back.
  auto behind = q_->ClaimNext({}, {.tenant_id = "u1", .run_id = "r1", .behind_sent = true});
  ASSERT_TRUE(behind && *behind);
  EXPECT_NE((*behind)->id, steer->id);
  EXPECT_EQ((*behind)->type, kControlConfigUpdate);
  // The negative delay makes the config update due at once, yet it stays behind the steer for a
  // plain claim.
  ASSERT_TRUE(q_->RetryClaim({}, (*behind)->id, "put back", milliseconds(-1)));
  auto r9 = Claim("r9");  // runs do not block each other
  ASSERT_TRUE(r9);
  EXPECT_EQ(r9->id, other_run->id);

  Advance(milliseconds(1));
  auto cancel = q_->Enqueue({}, Req(kControlCancel, "x1"));
  ASSERT_TRUE(cancel);
  auto overtaking = Claim();
  ASSERT_TRUE(overtaking);
  // The cancel is the youngest of the three, but neither the sent steer nor the waiting config
  // update holds it back.
  EXPECT_EQ(overtaking->id, cancel->id);

  // The steer's confirmation lease runs out: it is offered again, second attempt.
  Advance(milliseconds(5000));
  auto retried = Claim();
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->id, steer->id);
  // The attempt number counts claims: 1 at the first, 2 now that the lapsed lease lets the steer
  // be claimed again.
  EXPECT_EQ(retried->attempt, 2);
  EXPECT_EQ(retried->last_error, "");

  // A retry with a delay is not claimable before it is due; a negative delay is due at once.
  ASSERT_TRUE(q_->RetryClaim({}, retried->id, "  send failed  ", milliseconds(1000)));
  // The config update is due, but the older steer that is still waiting out its delay holds it
  // back.
  EXPECT_FALSE(Claim());
  EXPECT_EQ((*q_->List({}, "u1", "r1"))[0].last_error, "send failed");
  Advance(milliseconds(1000));
  auto due = Claim();
  ASSERT_TRUE(due);
  ASSERT_TRUE(q_->RetryClaim({}, due->id, "again", milliseconds(-5)));
  EXPECT_TRUE(Claim());
  EXPECT_EQ(q_->RetryClaim({}, 9999, "x", milliseconds(0)).error().message(),
            "offline control queue: claimed operation not found");
}

TEST_F(OfflineQueueTest, ConfirmationsDropsAndPruning) {
  auto steer = q_->Enqueue({}, Req(kControlSteer, "s1"));
  ASSERT_TRUE(steer);
  EXPECT_FALSE(*q_->MarkAppliedByClientOpID({}, "u1", "r1", " "));
  EXPECT_TRUE(*q_->MarkAppliedByClientOpID({}, "u1", "r1", "s1"));
  // A repeated confirmation by operation id reports false, while the same repeat by row id is an
  // error.
  EXPECT_FALSE(*q_->MarkAppliedByClientOpID({}, "u1", "r1", "s1"));
  EXPECT_EQ(q_->MarkApplied({}, steer->id).error().message(),
            "offline control queue: open operation not found");

  ASSERT_TRUE(q_->Enqueue({}, Req(kControlSteer, "s2")));
  ASSERT_TRUE(q_->Enqueue({}, Req(kControlSteer, "s3", "{}", "r2")));
  // The ids are trimmed, and neither the duplicate nor the blank adds anything. The two rows are
  // s1, already applied, and s2, still pending; s3 belongs to r2 and stays.
  EXPECT_EQ(*q_->DropTerminalRuns({}, "u1", {" r1", "r1", ""}), 2);
  EXPECT_EQ(*q_->Count({}, "u1"), 1);

  // Final rows go once their retention has passed; open ones stay.
  auto done = Claim("r2");
  ASSERT_TRUE(done);
  ASSERT_TRUE(q_->MarkApplied({}, done->id));
  ASSERT_TRUE(q_->Enqueue({}, Req(kControlSteer, "s4", "{}", "r3")));
  // Lands exactly on the retention, and a final row of that age is already pruned.
  Advance(OfflineControlQueue::kFinalRetention);
  EXPECT_EQ(*q_->PruneFinal({}), 1);
  // An empty tenant does not filter by tenant; the row left is the open s4.
  EXPECT_EQ(*q_->Count({}, ""), 1);
}

}  // namespace
}  // namespace fenwyr::agentsvc::transport
