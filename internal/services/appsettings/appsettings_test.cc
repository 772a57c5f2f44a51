/*
 * Tests the settings service against real database files in a temporary directory. The fixture
 * opens a.db and puts it in a new holder for each test; the test then builds its own Service on
 * that holder. Between them the tests cover the defaults, storage of arbitrary text and a change
 * of database under a living service.
 */
#include "internal/services/appsettings/appsettings.h"

#include <gtest/gtest.h>

#include "internal/storage/models.h"
#include "internal/storage/storage_testing.h"

namespace fenwyr::appsettings {
namespace {

class AppSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = storage::Open(dir_.Join("a.db"));
    ASSERT_TRUE(db) << db.error().message();
    holder_ = std::make_unique<storage::Holder>(*db);
  }
  // Declared before the holder and so destroyed after it: the holder lets go of the database
  // first.
  storage::testing::TempDir dir_;
  std::unique_ptr<storage::Holder> holder_;
  base::Context ctx_;
};

TEST_F(AppSettingsTest, NewDatabaseGivesTheDefaults) {
  Service svc(*holder_);
  auto s = svc.Get(ctx_);
  ASSERT_TRUE(s) << s.error().message();
  // The whole text is compared, so the names and order of the keys count as well as the values.
  EXPECT_EQ(base::Json(*s).dump(),
            R"({"themeChoice":"system","customTheme":"","localeChoice":"auto"})");
}

TEST_F(AppSettingsTest, ValuesAreStoredAsReceivedAndResetClearsOnlyTheCustomTheme) {
  Service svc(*holder_);
  ASSERT_TRUE(svc.SetThemeChoice(ctx_, "no-such-preset"));
  ASSERT_TRUE(svc.SetLocaleChoice(ctx_, ""));
  ASSERT_TRUE(svc.SetCustomTheme(ctx_, R"({"primary":"#123"})"));
  auto s = svc.Get(ctx_);
  EXPECT_EQ(s->theme_choice, "no-such-preset");
  EXPECT_EQ(s->locale_choice, "");
  EXPECT_EQ(s->custom_theme, R"({"primary":"#123"})");

  ASSERT_TRUE(svc.ResetCustomTheme(ctx_));
  s = svc.Get(ctx_);
  EXPECT_EQ(s->custom_theme, "");
  // Proves that the reset wrote its own column and left the others alone.
  EXPECT_EQ(s->theme_choice, "no-such-preset");
}

TEST_F(AppSettingsTest, FollowsTheDatabaseInTheHolder) {
  Service svc(*holder_);
  ASSERT_TRUE(svc.SetThemeChoice(ctx_, "dark"));
  auto other = storage::Open(dir_.Join("b.db"));
  ASSERT_TRUE(other);
  // The service keeps a reference to the holder, not to a database, so it must now see b.db and
  // its default theme. The old database comes back to the test, which closes it.
  auto old = holder_->Swap(*other);
  EXPECT_EQ(svc.Get(ctx_)->theme_choice, "system");
  ASSERT_TRUE(old->Close());
  ASSERT_TRUE((*other)->conn().Exec(R"(DELETE FROM "app_settings")"));
  auto missing = svc.Get(ctx_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(storage::kNotFound));
  EXPECT_TRUE(svc.SetThemeChoice(ctx_, "dark"));  // no row: no effect, no failure
}

}  // namespace
}  // namespace fenwyr::appsettings
