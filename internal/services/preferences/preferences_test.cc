/*
 * Runs the preferences service against a database file in a temporary directory. The fixture opens
 * the database, hands it to a holder and builds the service on that holder, so each test starts
 * with a table of its own. The tests go through the service, except where one writes a row
 * straight to storage.
 */
#include "internal/services/preferences/preferences.h"

#include <gtest/gtest.h>

#include "internal/storage/models.h"
#include "internal/storage/storage_testing.h"

namespace fenwyr::preferences {
namespace {

class PreferencesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = storage::Open(dir_.Join("p.db"));
    ASSERT_TRUE(db) << db.error().message();
    holder_ = std::make_unique<storage::Holder>(*db);
    svc_ = std::make_unique<Service>(*holder_);
  }
  // Members are destroyed in reverse order: the service goes before the holder it refers to, and
  // the directory goes last.
  storage::testing::TempDir dir_;
  std::unique_ptr<storage::Holder> holder_;
  std::unique_ptr<Service> svc_;
  base::Context ctx_;
};

TEST_F(PreferencesTest, BlankKeysAreRefused) {
  for (const std::string key : {"", "   ", "\t\n"}) {
    auto g = svc_->Get(ctx_, key);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().message(), "key required");
    auto s = svc_->Set(ctx_, key, "v");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "key required");
  }
}

TEST_F(PreferencesTest, SetIsAnUpsertAndKeysAreExact) {
  // A missing key reads as a successful empty text, not an error.
  EXPECT_EQ(*svc_->Get(ctx_, "theme"), "");
  ASSERT_TRUE(svc_->Set(ctx_, "theme", R"({"a":1})"));
  ASSERT_TRUE(svc_->Set(ctx_, "theme", R"({"a":2})"));
  // The leading space makes this a second key, so the list below holds two rows after three
  // writes.
  ASSERT_TRUE(svc_->Set(ctx_, " theme", "spaced"));
  EXPECT_EQ(*svc_->Get(ctx_, "theme"), R"({"a":2})");
  EXPECT_EQ(*svc_->Get(ctx_, " theme"), "spaced");

  auto list = svc_->List(ctx_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(base::Json(*list).size(), 2u);
}

TEST_F(PreferencesTest, DeleteAndReset) {
  ASSERT_TRUE(svc_->Set(ctx_, "a", "1"));
  // Written past the service, as another subsystem would, so Reset has a foreign row to remove.
  ASSERT_TRUE(storage::UpsertPreference(holder_->Current()->conn(), "access_policy", "{}"));
  ASSERT_TRUE(svc_->Delete(ctx_, "absent"));
  ASSERT_TRUE(svc_->Delete(ctx_, "a"));
  EXPECT_EQ(*svc_->Get(ctx_, "a"), "");
  ASSERT_EQ(svc_->List(ctx_)->size(), 1u);
  ASSERT_TRUE(svc_->Reset(ctx_));
  EXPECT_TRUE(svc_->List(ctx_)->empty());
}

}  // namespace
}  // namespace fenwyr::preferences
