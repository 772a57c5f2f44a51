/*
 * Checks the session limits from the clamp itself up to the service settings that load and save
 * them. The database tests use a real file in a temporary directory and go through the stored
 * preference row, so they cover JSON text, clamping and cache together. Because the cached value
 * belongs to the process and not to a service, it must be cleared around each such test and
 * between cases; otherwise an earlier value would answer for the row under test.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/base/json.h"
#include "internal/services/agentsvc/agentsvc.h"
#include "internal/services/agentsvc/agentsvc_testing.h"
#include "internal/services/agentsvc/user_settings.h"
#include "internal/storage/db.h"
#include "internal/storage/models.h"
#include "internal/storage/storage_testing.h"

namespace fenwyr::agentsvc {
namespace {

class SessionOverridesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetSessionOverridesCacheForTesting();
    auto db = storage::Open(dir_.Join("fenwyr.db"));
    ASSERT_TRUE(db) << db.error().message();
    holder_ = std::make_shared<storage::Holder>(*db);
  }
  void TearDown() override {
    ResetSessionOverridesCacheForTesting();
    // Null when SetUp failed before creating it, or when a test has dropped it after closing the
    // database itself.
    if (holder_) {
      ASSERT_TRUE(holder_->Current()->Close());
    }
  }
  storage::Conn& conn() { return holder_->Current()->conn(); }

  storage::testing::TempDir dir_;
  std::shared_ptr<storage::Holder> holder_;
};

TEST(SessionOverridesNormalizeTest, ValuesAreHeldToTheirRanges) {
  // The rows cover values below zero, values above the limit (1001 turns becomes 1000, 2147483648
  // ms becomes 2147483647), and values exactly on a limit, which must stay as they are.
  struct Case {
    SessionOverrideConfig in, want;
  } cases[] = {
      {{-1, -5, -7, -1, -2, -3}, {0, 0, 0, 0, 0, 0}},
      {{1001, 2147483648LL, 9000000000LL, 101, 250, 1000},
       {1000, 2147483647, 2147483647, 100, 100, 100}},
      {{1000, 2147483647, 0, 100, 0, 55}, {1000, 2147483647, 0, 100, 0, 55}},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeSessionOverrides(c.in), c.want);
}

// What is stored is read once, normalised; anything that is not the record reads as no override.
TEST_F(SessionOverridesTest, StoredRowsAreReadNormalisedOrIgnored) {
  // One bad field voids its neighbours: 5 turns beside a time-out of 1.5 reads as all zeros.
  // Out-of-range numbers are clamped instead, so 5000 turns becomes 1000 and -3 becomes 0, while
  // null and the unknown key "x" do no harm.
  struct Case {
    const char* stored;  // null: no row
    SessionOverrideConfig want;
  } cases[] = {
      {nullptr, {}},
      {"  ", {}},
      {"not json", {}},
      {"[1,2]", {}},
      {R"({"max_turns":"5"})", {}},
      {R"({"max_turns":5,"tool_timeout_ms":1.5})", {}},
      {R"({"max_turns":18446744073709551615})", {}},
      {R"({"max_turns":5000,"context_prune_pct":-3,"first_token_timeout_ms":null,"x":1})",
       {1000, 0, 0, 0, 0, 0}},
      {R"({"max_turns":12,"tool_timeout_ms":30000,"first_token_timeout_ms":9000,)"
       R"("context_warning_pct":70,"context_prune_pct":80,"context_compact_pct":90})",
       {12, 30000, 9000, 70, 80, 90}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "(no row)");
    // Without this reset the first case's result would be returned for every later row.
    ResetSessionOverridesCacheForTesting();
    ASSERT_TRUE(conn().Exec("DELETE FROM preferences"));
    if (c.stored) {
      ASSERT_TRUE(storage::UpsertPreference(conn(), "session_overrides", c.stored));
    }
    EXPECT_EQ(Service::New("", holder_)->Settings().GetSessionOverrides(), c.want);
  }
}

// A read that fails (the database closed while it moves) is no choice of the user's: once the
// database answers again, the stored overrides are in force.
TEST_F(SessionOverridesTest, AFailedReadIsNotKeptForTheProcess) {
  ASSERT_TRUE(storage::UpsertPreference(conn(), "session_overrides", R"({"max_turns":12})"));
  // Closing the database while the holder still points to it makes the next read fail, rather than
  // find no row.
  ASSERT_TRUE(holder_->Current()->Close());
  EXPECT_EQ(LoadSessionOverrides(holder_.get()), SessionOverrideConfig{});
  auto reopened = storage::Open(dir_.Join("fenwyr.db"));
  ASSERT_TRUE(reopened) << reopened.error().message();
  holder_->Swap(*reopened);
  // Gives 12 only if the zeros returned by the failed read were not cached.
  EXPECT_EQ(LoadSessionOverrides(holder_.get()).max_turns, 12);
}

TEST_F(SessionOverridesTest, SetNormalisesStoresAndSharesOneValuePerProcess) {
  auto svc = Service::New("", holder_);
  // 2000 turns is cut to 1000, -1 becomes 0 and 101 becomes 100; 5, 50 and 0 are in range and
  // stay.
  ASSERT_TRUE(svc->Settings().SetSessionOverrides({2000, 5, -1, 50, 101, 0}));
  const SessionOverrideConfig want{1000, 5, 0, 50, 100, 0};
  EXPECT_EQ(svc->Settings().GetSessionOverrides(), want);
  auto stored = storage::GetPreference(conn(), "session_overrides");
  ASSERT_TRUE(stored && stored->has_value());
  // Compared as text, so it also fixes the key order and shows that zeros are written out, not
  // omitted.
  EXPECT_EQ(**stored,
            R"({"max_turns":1000,"tool_timeout_ms":5,"first_token_timeout_ms":0,)"
            R"("context_warning_pct":50,"context_prune_pct":100,"context_compact_pct":0})");

  // Another record (a live worker) sees the cached value without a database.
  EXPECT_EQ(ServiceTestAccess::LoadSessionOverrides(*Service::New("")), want);
  // The cache is read once: a row changed behind its back is not seen until a new process.
  ASSERT_TRUE(storage::UpsertPreference(conn(), "session_overrides", R"({"max_turns":3})"));
  // The row now says 3, yet the cached 1000 is still returned; the reset that follows is what lets
  // 3 be read.
  EXPECT_EQ(svc->Settings().GetSessionOverrides(), want);
  ResetSessionOverridesCacheForTesting();
  EXPECT_EQ(svc->Settings().GetSessionOverrides().max_turns, 3);

  // A failed write still leaves the new value in effect, and says why.
  ASSERT_TRUE(holder_->Current()->Close());
  auto failed = svc->Settings().SetSessionOverrides({7, 0, 0, 0, 0, 0});
  EXPECT_FALSE(failed);
  EXPECT_EQ(svc->Settings().GetSessionOverrides().max_turns, 7);
  // The database is already closed, so dropping the holder keeps TearDown from closing it again.
  holder_.reset();
}

TEST(SessionOverridesJsonTest, ArgumentsThatAreNotWholeNumbersAreRefused) {
  auto ok = base::ParseJSON(R"({"max_turns":4,"context_compact_pct":null})").value();
  EXPECT_EQ(ok.get<SessionOverrideConfig>(), (SessionOverrideConfig{4, 0, 0, 0, 0, 0}));
  // "[]" and "7" are valid JSON and parse without error; they are refused at conversion because
  // they are not objects.
  for (const char* bad : {R"({"max_turns":"4"})", R"({"tool_timeout_ms":2.5})", "[]", "7"}) {
    auto j = base::ParseJSON(bad).value();
    EXPECT_THROW(j.get<SessionOverrideConfig>(), nlohmann::json::exception) << bad;
  }
}

}  // namespace
}  // namespace fenwyr::agentsvc
