/*
 * Exercises the account service on a machine where no server answers: what it keeps locally, and
 * how each call behaves when a URL, credentials or the token runtime is missing. The fixture gives
 * each test its own home and database directories, and services are built over a holder on that
 * database. Two plain tests cover the severity words and the JSON form of a template.
 */
#include "internal/services/accountsvc/accountsvc.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <regex>

#include "internal/credstore/credstore.h"
#include "internal/storage/models.h"
#include "internal/storage/storage_testing.h"

namespace fenwyr::accountsvc {
namespace {

class AccountLocalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home_.path().c_str(), 1);
    credstore::ResetForTesting();
  }
  // Opens the same file on each call, so a second call within one test reads what the first one
  // stored.
  std::shared_ptr<storage::DB> OpenDB() {
    auto db = storage::Open(dir_.Join("fenwyr.db"));
    EXPECT_TRUE(db) << db.error().message();
    return *db;
  }
  storage::testing::TempDir home_;
  storage::testing::TempDir dir_;
};

TEST_F(AccountLocalTest, DismissalIsWrittenOnceAndSurvivesARestart) {
  {
    storage::Holder holder(OpenDB());
    Service svc(holder, nullptr);
    base::Context ctx;
    EXPECT_EQ(svc.IsDismissed(ctx, "ann-1"), false);
    ASSERT_TRUE(svc.DismissAnnouncement(ctx, "ann-1"));
    // Dismissing the same announcement again succeeds but adds nothing; the row count below stays
    // at 1.
    ASSERT_TRUE(svc.DismissAnnouncement(ctx, "ann-1"));
    auto rows = storage::Select<storage::DismissedAnnouncement>(holder.Current()->conn(), "");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_TRUE(std::regex_match((*rows)[0].id, std::regex("da-[0-9]{19}"))) << (*rows)[0].id;
    EXPECT_GT((*rows)[0].dismissed_at, 0);
    // Closed before the file is opened again below, so the second holder can only learn of the
    // dismissal from disk.
    ASSERT_TRUE(holder.Current()->Close());
  }
  storage::Holder holder(OpenDB());
  Service svc(holder, nullptr);
  EXPECT_EQ(svc.IsDismissed({}, "ann-1"), true);
  EXPECT_EQ(svc.IsDismissed({}, "ann-2"), false);
}

TEST_F(AccountLocalTest, WithoutURLOrCredentialsListsAreEmptyAndAccountFails) {
  storage::Holder holder(OpenDB());
  Service svc(holder, nullptr);
  // The two list calls return plain vectors and so show a failure as an empty list, while the
  // account and template calls return a Result that carries the reason.
  EXPECT_TRUE(svc.GetAnnouncements({}).empty());
  EXPECT_TRUE(svc.ListModelModes({}).empty());
  auto info = svc.GetAccountInfo();
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message(), "accountsvc: not logged in");
  auto templates = svc.ListDiagnosisTemplates({});
  ASSERT_FALSE(templates);
  EXPECT_EQ(templates.error().message(), "accountsvc: not logged in");
}

TEST_F(AccountLocalTest, URLErrors) {
  storage::Holder holder(OpenDB());
  Service bad(holder, nullptr, "  ftp://example.test  ");
  EXPECT_EQ(bad.GetAccountInfo().error().message(),
            "accountsvc: invalid configured server URL: authsvc: server url must start with "
            "http:// or https://");
  // These credentials hold no server URL and the service gets none, so the login check passes and
  // the URL check fails.
  ASSERT_TRUE(credstore::Save({.user_id = "u", .access_jwt = "x"}));
  Service stored(holder, nullptr);
  EXPECT_EQ(stored.GetAccountInfo().error().message(), "accountsvc: server URL not configured");
  Service no_tokens(holder, nullptr, "http://127.0.0.1:1");
  EXPECT_EQ(no_tokens.GetAccountInfo().error().message(), "accountsvc: auth service required");
}

// Only 2 and 3 have words of their own; numbers below and above the range, such as -1 and 4, fall
// back to "info".
TEST(SeverityWord, Table) {
  const std::pair<int, const char*> cases[] = {{0, "info"},  {1, "info"}, {2, "warning"},
                                               {3, "error"}, {4, "info"}, {-1, "info"}};
  for (auto [n, want] : cases) EXPECT_EQ(SeverityWord(n), want) << n;
}

TEST(Records, TemplateToolsAreNullWhenAbsent) {
  base::Json none = DiagnosisTemplateInfo{.id = "t"};
  EXPECT_TRUE(none["tools"].is_null());
  base::Json some = DiagnosisTemplateInfo{.id = "t", .tools = std::vector<std::string>{"a"}};
  EXPECT_EQ(some["tools"], base::Json::array({"a"}));
}

}  // namespace
}  // namespace fenwyr::accountsvc
