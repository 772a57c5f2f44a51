/*
 * Checks how the runtime settings get from a stored preference row through decoding and clamping
 * to the values a cache hands out, and how they become durations. The fixture supplies a real
 * database in a temporary directory, and its helpers read and write the row directly, so a test
 * can set the row against what a cache remembers. Most of the tests turn on that difference: a
 * cache reads the row until one read succeeds, then answers from memory until Save replaces its
 * value. The duration test needs no database and stands outside the fixture.
 */
#include "internal/services/agentsvc/transport/runtime_config.h"

#include <gtest/gtest.h>

#include <limits>

#include "internal/storage/models.h"
#include "internal/storage/storage_testing.h"

namespace fenwyr::agentsvc::transport {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

class ClientRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = storage::Open(dir_.Join("r.db"));
    ASSERT_TRUE(db) << db.error().message();
    holder_ = std::make_unique<storage::Holder>(*db);
  }
  // Writes raw text past Save and its clamping, so the row can hold values Save would never
  // produce.
  void Store(const std::string& value) {
    ASSERT_TRUE(storage::UpsertPreference(holder_->Current()->conn(), kClientRuntimeKey, value));
  }
  // A missing row and a failed read both come back as "".
  std::string Stored() {
    auto v = storage::GetPreference(holder_->Current()->conn(), kClientRuntimeKey);
    return v && v->has_value() ? **v : "";
  }

  // Members are destroyed in reverse order, so the holder goes before the directory its database
  // file lies in.
  storage::testing::TempDir dir_;
  std::unique_ptr<storage::Holder> holder_;
};

TEST_F(ClientRuntimeTest, MissingRowGivesDefaults) {
  ClientRuntimeCache cache;
  // The numbers follow the field order of the struct: authorization, ask, handshake, first frame,
  // heartbeat, retries. Spelling them out makes a changed default fail here.
  EXPECT_EQ(cache.Load(holder_.get()), (ClientRuntimeConfig{120, 60, 15, 30, 30, 5}));
  ClientRuntimeCache without_db;
  EXPECT_EQ(without_db.Load(nullptr), ClientRuntimeConfig{});
}

TEST_F(ClientRuntimeTest, StoredValuesAreClamped) {
  // Zero and negative differ: a handshake of 0 is raised to the minimum 3, while -1 is first
  // replaced by the default 15. 18446744073709551615 does not fit int64, so decoding turns it into
  // the int64 maximum and clamping then gives 300.
  const struct {
    const char* stored;
    ClientRuntimeConfig want;
  } cases[] = {
      {"{}", {}},
      {"  \n ", {}},
      {"{not json", {}},
      {"[1,2]", {}},
      {R"({"handshake_timeout_sec":0})", {120, 60, 3, 30, 30, 5}},
      {R"({"handshake_timeout_sec":-1})", {120, 60, 15, 30, 30, 5}},
      {R"({"first_frame_timeout_sec":4,"heartbeat_interval_sec":4})", {120, 60, 15, 5, 5, 5}},
      {R"({"first_frame_timeout_sec":-7,"heartbeat_interval_sec":-7})", {}},
      {R"({"authz_timeout_sec":0,"ask_timeout_sec":0})", {0, 0, 15, 30, 30, 5}},
      {R"({"authz_timeout_sec":-5,"ask_timeout_sec":-5})", {}},
      {R"({"reconnect_max_retries":100})", {120, 60, 15, 30, 30, 50}},
      {R"({"reconnect_max_retries":0,"other":"x"})", {120, 60, 15, 30, 30, 0}},
      // Values that would overflow a deadline (the page accepts up to 2^53-1) are held at
      // each setting's maximum.
      {R"({"ask_timeout_sec":10000000000})", {120, 86400, 15, 30, 30, 5}},
      {R"({"authz_timeout_sec":9007199254740991,"ask_timeout_sec":9223372037,)"
       R"("handshake_timeout_sec":18446744073709551615,)"
       R"("first_frame_timeout_sec":9223372036854775807,"heartbeat_interval_sec":9007199254740991,)"
       R"("reconnect_max_retries":9007199254740991})",
       {86400, 86400, 300, 600, 300, 50}},
      {R"({"authz_timeout_sec":86400,"handshake_timeout_sec":300,"first_frame_timeout_sec":601,)"
       R"("heartbeat_interval_sec":301})",
       {86400, 60, 300, 600, 300, 5}},
      // A key that does not decode keeps its default; the rest is still read and clamped.
      {R"({"handshake_timeout_sec":"7","heartbeat_interval_sec":0,"ask_timeout_sec":1.5})",
       {120, 60, 15, 30, 5, 5}},
  };
  for (const auto& c : cases) {
    Store(c.stored);
    // A new cache for each case; a shared one would keep answering with the first row.
    ClientRuntimeCache cache;
    EXPECT_EQ(cache.Load(holder_.get()), c.want) << c.stored;
  }
}

TEST_F(ClientRuntimeTest, LoadsOnceAndSaveReplacesTheCacheAndTheRow) {
  Store(R"({"heartbeat_interval_sec":9})");
  ClientRuntimeCache cache;
  EXPECT_EQ(cache.Load(holder_.get()).heartbeat_interval_sec, 9);
  Store(R"({"heartbeat_interval_sec":11})");
  EXPECT_EQ(cache.Load(holder_.get()).heartbeat_interval_sec, 9) << "the row is read once";

  ClientRuntimeConfig wanted;
  wanted.handshake_timeout_sec = 1;
  auto saved = cache.Save(holder_.get(), wanted);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->handshake_timeout_sec, 3);
  EXPECT_EQ(cache.Load(holder_.get()).handshake_timeout_sec, 3);
  // Compares the exact text, so key order counts as well as the values.
  EXPECT_EQ(
      Stored(),
      R"({"authz_timeout_sec":120,"ask_timeout_sec":60,"handshake_timeout_sec":3,)"
      R"("first_frame_timeout_sec":30,"heartbeat_interval_sec":30,"reconnect_max_retries":5})");
  // An empty cache has to read the row, which shows that the clamped 3 was stored and not just
  // remembered.
  ClientRuntimeCache next_process;
  EXPECT_EQ(next_process.Load(holder_.get()).handshake_timeout_sec, 3);
}

// A read that fails (the database closed while it moves) is not the user's settings: once the
// database answers again, the stored ones are in force and shown, not defaults that an edit on the
// settings page would write over them.
TEST_F(ClientRuntimeTest, AFailedReadIsNotKeptForTheProcess) {
  Store(R"({"heartbeat_interval_sec":9})");
  // The holder keeps the closed database, so the read ends in an error instead of finding no row,
  // and Load returns defaults without caching them.
  ASSERT_TRUE(holder_->Current()->Close());
  ClientRuntimeCache cache;
  EXPECT_EQ(cache.Load(holder_.get()), (ClientRuntimeConfig{120, 60, 15, 30, 30, 5}));
  auto reopened = storage::Open(dir_.Join("r.db"));
  ASSERT_TRUE(reopened) << reopened.error().message();
  holder_->Swap(*reopened);
  EXPECT_EQ(cache.Load(holder_.get()).heartbeat_interval_sec, 9);
}

TEST_F(ClientRuntimeTest, SaveKeepsTheValuesWhenTheWriteFails) {
  // With no database inside the holder, Save fails, but only after it has cached the clamped
  // values.
  storage::Holder closed(nullptr);
  ClientRuntimeCache cache;
  ClientRuntimeConfig wanted;
  wanted.reconnect_max_retries = 80;
  EXPECT_FALSE(cache.Save(&closed, wanted));
  // 50 is 80 clamped; the default 5 here would mean the failed Save had left nothing in the cache.
  EXPECT_EQ(cache.Load(&closed).reconnect_max_retries, 50);

  ClientRuntimeCache no_holder;
  // Without a holder there is nothing to write, so Save succeeds from memory alone.
  ASSERT_TRUE(no_holder.Save(nullptr, wanted));
  EXPECT_EQ(no_holder.Load(nullptr).reconnect_max_retries, 50);

  // What the interface sets is clamped the same way.
  ClientRuntimeConfig huge{std::numeric_limits<int64_t>::max(),
                           9007199254740991,
                           9007199254740991,
                           9007199254740991,
                           9007199254740991,
                           std::numeric_limits<int64_t>::max()};
  auto saved = no_holder.Save(nullptr, huge);
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, (ClientRuntimeConfig{86400, 86400, 300, 600, 300, 50}));
}

// The int64 maximum in nanoseconds is about 9223372036.85 seconds, so 9223372036 still converts
// exactly and 9223372037 is the first to saturate.
TEST(ClientRuntimeDurationTest, SecondsBecomeSaturatingDurations) {
  const struct {
    int64_t sec;
    nanoseconds want;
  } cases[] = {
      {-3, nanoseconds::zero()},
      {0, nanoseconds::zero()},
      {5, seconds(5)},
      {9223372036, seconds(9223372036)},
      {9223372037, nanoseconds::max()},
      {10000000000, nanoseconds::max()},
      {std::numeric_limits<int64_t>::max(), nanoseconds::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(SecondsToDuration(c.sec), c.want) << c.sec;

  // These settings skip normalizing, so the ask time-out exceeds a day and reaches saturation. An
  // authorization time-out of 0 must give nullopt, since a zero duration would mean no wait at
  // all.
  ClientRuntimeConfig c;
  c.authz_timeout_sec = 0;
  c.ask_timeout_sec = 10000000000;
  EXPECT_FALSE(AuthzTimeout(c).has_value());
  EXPECT_EQ(AskTimeout(c), nanoseconds::max());
  c.authz_timeout_sec = 120;
  EXPECT_EQ(AuthzTimeout(c), seconds(120));
}

}  // namespace
}  // namespace fenwyr::agentsvc::transport
