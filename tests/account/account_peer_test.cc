/*
 * Runs accountsvc::Service against a fake service peer and checks both the values it returns and
 * the requests the peer receives. SetUp prepares a fresh database, a temporary HOME and a token
 * minted by the peer; each test then steers the outcome through the peer's "catalog" mode, the
 * token source or the caller's context. The tests also fix how failures surface: some methods
 * return a wrapped error, others just an empty list.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "internal/credstore/credstore.h"
#include "internal/services/accountsvc/accountsvc.h"
#include "internal/storage/storage_testing.h"
#include "tests/account/fixed_tokens.h"
#include "tests/fakeservice/peer_suite.h"

namespace fenwyr {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeService;

class AccountPeerTest : public PeerSuite {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so the tests can use holder_ and the
  // minted token without checking them again.
  void SetUp() override {
    ASSERT_NE(peer_, nullptr);
    ASSERT_TRUE(peer_->Configure({{"catalog", "ok"}}));
    ::setenv("HOME", home_.path().c_str(), 1);
    credstore::ResetForTesting();
    auto db = storage::Open(dir_.Join("fenwyr.db"));
    ASSERT_TRUE(db) << db.error().message();
    holder_ = std::make_unique<storage::Holder>(*db);
    auto session = peer_->MintSession();
    ASSERT_TRUE(session) << session.error().message();
    tokens_->token = (*session)["access_jwt"];
  }

  // The service gets the fixture's own tokens_ object, so a test controls what it sends or fails
  // with by changing tokens_.
  accountsvc::Service Svc() { return accountsvc::Service(*holder_, tokens_, peer_->URL()); }

  storage::testing::TempDir home_;
  // Members are destroyed in reverse order, so holder_ goes before the directory that contains its
  // database file.
  storage::testing::TempDir dir_;
  std::unique_ptr<storage::Holder> holder_;
  std::shared_ptr<FixedTokens> tokens_ = std::make_shared<FixedTokens>();
};

TEST_F(AccountPeerTest, AccountInfo) {
  auto svc = Svc();
  auto info = svc.GetAccountInfo();
  ASSERT_TRUE(info) << info.error().message();
  // Comparing the whole object also catches a renamed, missing or additional field.
  EXPECT_EQ(base::Json(*info),
            (base::Json{{"user_id", "user-1"}, {"email", "ada@example.test"}, {"balance", 42.5}}));
}

TEST_F(AccountPeerTest, AccountInfoFromTheStoredURLWhenNoneIsConfigured) {
  ASSERT_TRUE(credstore::Save({.server_url = peer_->URL(), .access_jwt = tokens_->token}));
  // No URL is passed here, so the peer can be reached only through the server_url saved above.
  accountsvc::Service svc(*holder_, tokens_);
  auto info = svc.GetAccountInfo();
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->user_id, "user-1");
}

TEST_F(AccountPeerTest, RejectedTokenFailsAccountAndEmptiesTheLists) {
  // The token minted in SetUp is still sent, but the peer now refuses it. GetAccountInfo and
  // ListDiagnosisTemplates report that as an error, whereas the other two methods have no error to
  // return and give an empty list.
  ASSERT_TRUE(peer_->RevokeAccess());
  auto svc = Svc();
  auto info = svc.GetAccountInfo();
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message(),
            "accountsvc: get account: unauthenticated: invalid or expired access token");
  EXPECT_TRUE(svc.GetAnnouncements({}).empty());
  EXPECT_TRUE(svc.ListModelModes({}).empty());
  auto templates = svc.ListDiagnosisTemplates({});
  ASSERT_FALSE(templates);
  EXPECT_EQ(templates.error().message(),
            "accountsvc: list diagnosis templates: unauthenticated: invalid or expired access "
            "token");
}

TEST_F(AccountPeerTest, TokenSourceErrorIsWrapped) {
  tokens_->err = "authsvc: not logged in";
  // The count is taken first, so the check at the end does not depend on calls made earlier.
  const int before = peer_->Calls("GetAccount");
  auto svc = Svc();
  EXPECT_EQ(svc.GetAccountInfo().error().message(),
            "accountsvc: get valid access token: authsvc: not logged in");
  EXPECT_TRUE(svc.GetAnnouncements({}).empty());
  EXPECT_EQ(peer_->Calls("GetAccount"), before);  // nothing was sent
}

TEST_F(AccountPeerTest, ActiveAnnouncementsWithTheirSeverityWords) {
  auto svc = Svc();
  auto list = svc.GetAnnouncements({});
  ASSERT_EQ(list.size(), 4u);
  // The filter is part of the request: the peer is asked for active announcements only.
  EXPECT_EQ(peer_->Last("ListAnnouncements")["active_only"], true);
  std::vector<std::pair<std::string, std::string>> got;
  got.reserve(list.size());
  for (const auto& a : list) got.emplace_back(a.id, a.severity);
  // Vectors compare element by element, so the order of the announcements is checked along with
  // their severity words.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"ann-maint", "warning"},
                                                                   {"ann-new", "info"},
                                                                   {"ann-outage", "error"},
                                                                   {"ann-plain", "info"}}));
  base::Json first = list[0];
  EXPECT_EQ(first["title"], "Maintenance tonight");
  EXPECT_EQ(first["content"], "The service restarts at 23:00.");
  EXPECT_EQ(first["active"], true);
}

TEST_F(AccountPeerTest, ServiceFailureGivesEmptyLists) {
  // Replaces the "ok" from SetUp. To a caller, a failing service and one with nothing to list look
  // the same in these two methods.
  ASSERT_TRUE(peer_->Configure({{"catalog", "fail"}}));
  auto svc = Svc();
  EXPECT_TRUE(svc.GetAnnouncements({}).empty());
  EXPECT_TRUE(svc.ListModelModes({}).empty());
}

TEST_F(AccountPeerTest, ModelModes) {
  auto svc = Svc();
  auto modes = svc.ListModelModes({});
  ASSERT_EQ(modes.size(), 2u);
  EXPECT_EQ(base::Json(modes[1]), (base::Json{{"key", "deep"},
                                              {"name_zh", "深度"},
                                              {"name_en", "Deep"},
                                              {"desc_zh", "推理"},
                                              {"desc_en", "Reasoning"},
                                              {"tier", "reasoning"},
                                              {"sort_order", 2}}));
}

TEST_F(AccountPeerTest, DiagnosisTemplates) {
  auto svc = Svc();
  auto list = svc.ListDiagnosisTemplates({});
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  base::Json disk = (*list)[0];
  EXPECT_EQ(disk["tools"], base::Json::array({"read_file", "run_command"}));
  EXPECT_EQ(disk["prompt_en"], "Check the disk");
  base::Json none = (*list)[1];
  // Tools can come out as null and not only as an array, so code that reads this Json has to
  // accept both.
  EXPECT_TRUE(none["tools"].is_null());
  EXPECT_EQ(none["title_zh"], "");
}

TEST_F(AccountPeerTest, DiagnosisTemplatesEndAtTheCallersDeadline) {
  ASSERT_TRUE(peer_->Configure({{"catalog", "hold"}}));
  auto svc = Svc();
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context(), 300ms);
  auto list = svc.ListDiagnosisTemplates(ctx);
  // Cancelling only after the call leaves the deadline as the one thing that can end it. It also
  // comes before the first ASSERT, which could return from the test early.
  cancel();
  ASSERT_FALSE(list);
  EXPECT_EQ(
      list.error().message().rfind("accountsvc: list diagnosis templates: deadline_exceeded", 0),
      0u)
      << list.error().message();
}

TEST_F(AccountPeerTest, AnnouncementsEndWithTheCallersContext) {
  ASSERT_TRUE(peer_->Configure({{"catalog", "hold"}}));
  auto svc = Svc();
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context(), 300ms);
  // The same expired deadline that gives an error for the templates gives just an empty list here.
  EXPECT_TRUE(svc.GetAnnouncements(ctx).empty());
  cancel();
}

}  // namespace
}  // namespace fenwyr
