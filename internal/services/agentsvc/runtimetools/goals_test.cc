/*
 * Drives the goal tools through a fake host against a real database file, and checks both their
 * answers and the rows left behind. The tests cover the order and separation of sessions, the
 * choice of a goal when no id is given, the evidence limit, and what a refusal, a missing answer
 * or a cancellation does. The fake host supplies the session id and the user's answer and records
 * the questions and events, so a test steers the tools by setting its fields first.
 */
#include "internal/services/agentsvc/runtimetools/goals.h"

#include <gtest/gtest.h>

#include "internal/services/agentsvc/runtimetools/runtime_testing.h"
#include "internal/storage/db.h"
#include "internal/storage/storage_testing.h"

namespace fenwyr::agentsvc::runtimetools {
namespace {

using base::Json;

// Each test gets a fixture of its own and so starts with a new database and no goals.
class GoalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = storage::Open(tmp_.Join("fenwyr.db"));
    // A fatal check: the next line dereferences the result and must not run after a failed open.
    ASSERT_TRUE(db) << db.error().message();
    db_ = *db;
    host_.goals = std::make_shared<GoalManager>(db_);
  }

  ToolResult Update(const std::string& args) {
    return RtUpdateGoalContext(host_, base::Context::Background(), args);
  }
  // Reads session s1 whatever host_.session_id holds, which lets a test add goals elsewhere and
  // check that s1 is unchanged.
  std::vector<Goal> List() { return host_.goals->ListBySession("s1").value(); }
  // Takes the id from the end of the list, which is the new goal because it gets the highest
  // order. That holds only while the host is in s1; for another session the returned id is not the
  // new goal's.
  std::string AddOne(const std::string& title) {
    EXPECT_TRUE(RtAddGoal(host_, Json{{"objective", title}}.dump()).ok);
    return List().back().id;
  }

  // Members are destroyed in reverse order, so the host and the database handle go before the
  // directory that holds the file.
  storage::testing::TempDir tmp_;
  std::shared_ptr<storage::DB> db_;
  FakeHost host_;
};

TEST_F(GoalsTest, GoalsAreAddedInOrderAndListedForTheirSessionOnly) {
  EXPECT_EQ(RtGetGoals(host_), (ToolResult{.ok = true, .output = R"({"goals":[]})"}));
  EXPECT_EQ(RtAddGoal(host_, R"({"objective":"  "})"),
            (ToolResult{false, "objective is required", "INVALID_ARGUMENT"}));
  // A hostile title and id stay data.
  EXPECT_EQ(RtAddGoal(host_, R"({"objective":"find it'); DROP TABLE x;--"})").output,
            "goal added: find it'); DROP TABLE x;--");
  AddOne("second");
  // A goal added under another session must neither appear in s1 nor shift its orders, which stay
  // 0 and 1 below.
  host_.session_id = "other";
  AddOne("elsewhere");
  host_.session_id = "s1";
  const auto goals = List();
  ASSERT_EQ(goals.size(), 2u);
  EXPECT_EQ(goals[0].order, 0);
  EXPECT_EQ(goals[1].order, 1);
  EXPECT_EQ(goals[1].status, "PENDING");
  EXPECT_EQ(goals[0].id.size(), 32u);
  const Json got = Json::parse(RtGetGoals(host_).output);
  EXPECT_EQ(got["goals"][1].dump(), Json({{"id", goals[1].id},
                                          {"title", "second"},
                                          {"status", "PENDING"},
                                          {"order", 1},
                                          {"evidence", ""}})
                                        .dump());
  EXPECT_EQ(host_.Named("diag:goal").back()["goals"].size(), 1u);  // the other session's

  // Without a manager the tools must answer with a failure instead of using the null pointer.
  host_.goals.reset();
  EXPECT_EQ(RtGetGoals(host_).output, "goal manager not initialized for this session");
  EXPECT_EQ(Update(R"({"status":"failed"})").error_code, "TOOL:EXECUTION_FAILED");
}

TEST_F(GoalsTest, StatusChangesTargetTheActiveGoal) {
  // Both goals start as PENDING, the first with order 0 and the second with order 1.
  const std::string first = AddOne("first");
  const std::string second = AddOne("second");
  EXPECT_EQ(Update(Json{{"goal_id", second}, {"status", "in_progress"}}.dump()).output,
            "goal started: " + second);
  // Without an id: the goal in progress, before an earlier pending one.
  EXPECT_EQ(Update(R"({"status":"skipped"})").output, "goal skipped: " + second);
  // "active" means the same as "in_progress". The second goal is skipped by now, so the choice
  // falls on the pending first one.
  EXPECT_EQ(Update(R"({"status":"active"})").output, "goal started: " + first);
  EXPECT_EQ(Update(R"({"status":"failed"})").output, "goal failed: " + first);
  // One goal is FAILED and the other SKIPPED, so none is left to choose without an id.
  EXPECT_EQ(Update(R"({"status":"failed"})"),
            (ToolResult{false, "no active goal to update", "INVALID_ARGUMENT"}));
  // Status words are matched with their case: "complete" is accepted in the next test, "COMPLETE"
  // is not.
  EXPECT_EQ(Update(Json{{"goal_id", first}, {"status", "COMPLETE"}}.dump()),
            (ToolResult{false, "unknown goal status: COMPLETE", "INVALID_ARGUMENT"}));
  // Unknown ids change nothing and are no error, except for a completion.
  EXPECT_TRUE(Update(R"({"goal_id":"nope","status":"failed"})").ok);
  EXPECT_EQ(List()[0].status, "FAILED");
  EXPECT_EQ(List()[1].status, "SKIPPED");
}

// The limit counts UTF-8 bytes. At three bytes a character, six Chinese characters make 18 and
// fall short, while seven make 21 and pass.
TEST_F(GoalsTest, CompletionNeedsTwentyBytesOfEvidenceAndTheUsersWord) {
  struct Case {
    const char* name;
    std::string evidence;
    bool asked;
    std::string rejection;  // empty: completed
  };
  const Case cases[] = {
      {"19 bytes", std::string(19, 'e'), false,
       "goal completion rejected: goal completion requires >= 20 chars evidence (19 provided)"},
      {"20 bytes", std::string(20, 'e'), true, ""},
      {"six Chinese characters (18 bytes)", "磁盘已满已清", false,
       "goal completion rejected: goal completion requires >= 20 chars evidence (18 provided)"},
      {"seven Chinese characters (21 bytes)", "磁盘空间已释放", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A goal of its own for each case, so List().back() is the one under test.
    const std::string id = AddOne(c.name);
    // Questions recorded for earlier cases would spoil the count of one below.
    host_.asked.clear();
    const ToolResult got =
        Update(Json{{"goal_id", id}, {"status", "complete"}, {"evidence", c.evidence}}.dump());
    if (c.rejection.empty()) {
      EXPECT_EQ(got, (ToolResult{.ok = true, .output = "goal completed: " + id}));
      ASSERT_EQ(host_.asked.size(), 1u);
      EXPECT_EQ(host_.asked[0],
                (FakeHost::Asked{"goal-" + id,
                                 "确认目标已完成：\ngoal completion requires user confirmation",
                                 "update_goal"}));
      // The goal was still PENDING when the completion came in. CompleteGoal accepts only
      // IN_PROGRESS, so the tool has to start it on the way.
      EXPECT_EQ(List().back().status, "COMPLETED");
      EXPECT_EQ(List().back().evidence, c.evidence);
    } else {
      EXPECT_EQ(got, (ToolResult{false, c.rejection, "TOOL:USER_DENIED"}));
      // Short evidence is turned down before the user is bothered, and the goal is not started
      // either.
      EXPECT_TRUE(host_.asked.empty());
      EXPECT_EQ(List().back().status, "PENDING");
    }
  }
}

TEST_F(GoalsTest, ARefusedOrUnansweredCompletionLeavesTheGoal) {
  const std::string id = AddOne("g");
  // Starting from FAILED makes a premature start visible: had the tool started the goal before the
  // user agreed, the status checked below would be IN_PROGRESS.
  ASSERT_TRUE(Update(Json{{"goal_id", id}, {"status", "failed"}}.dump()).ok);
  const std::string args =
      Json{{"goal_id", id}, {"status", "completed"}, {"evidence", std::string(30, 'x')}}.dump();
  host_.answer = false;
  EXPECT_EQ(Update(args),
            (ToolResult{false, "goal completion not confirmed by user", "TOOL:USER_DENIED"}));
  // An error stands for a question that got no answer. It carries the same code as a refusal but
  // another text.
  host_.answer = base::Fail("pending interaction timed out");
  EXPECT_EQ(Update(args),
            (ToolResult{false, "update_goal authorization canceled: pending interaction timed out",
                        "TOOL:USER_DENIED"}));
  EXPECT_EQ(List()[0].status, "FAILED");
  // One mark for each of the two completions that reached the question; the plain change to
  // "failed" made none.
  EXPECT_EQ(host_.interruptible, 2);
  // Approved: a failed goal is started first, so it completes.
  host_.answer = true;
  EXPECT_TRUE(Update(args).ok);
  EXPECT_EQ(List()[0].status, "COMPLETED");
  // The user's answer is still yes, and starting an unknown id is no error, so the failure comes
  // from the completion that finds no row.
  const auto unknown =
      Update(Json{{"goal_id", "ghost"}, {"status", "complete"}, {"evidence", std::string(30, 'x')}}
                 .dump());
  EXPECT_EQ(unknown, (ToolResult{false, "goal: ghost not in IN_PROGRESS state, cannot complete",
                                 "TOOL:EXECUTION_FAILED"}));
  // A cancelled call answers before it looks at anything.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  EXPECT_EQ(RtUpdateGoalContext(host_, ctx, args).output, "update_goal canceled: context canceled");
}

}  // namespace
}  // namespace fenwyr::agentsvc::runtimetools
