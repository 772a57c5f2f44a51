#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "internal/base/json.h"
#include "internal/services/agentsvc/agentsvc.h"
#include "internal/storage/db.h"
#include "internal/storage/models.h"
#include "internal/storage/storage_testing.h"
#include "internal/tools/pathguard/pathguard.h"

namespace fenwyr::agentsvc {
namespace {

class PoliciesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset();
    auto db = storage::Open(dir_.Join("fenwyr.db"));
    ASSERT_TRUE(db) << db.error().message();
    holder_ = std::make_shared<storage::Holder>(*db);
    svc_ = Service::New("", holder_);
  }
  void TearDown() override {
    Reset();
    ASSERT_TRUE(holder_->Current()->Close());
  }
  static void Reset() {
    policy::ResetAccessPolicyCacheForTesting();
    policy::ResetPermissionRulesCacheForTesting();
    ResetAuthzPolicyCacheForTesting();
  }

  storage::testing::TempDir dir_;
  storage::testing::TempDir project_;
  std::shared_ptr<storage::Holder> holder_;
  std::shared_ptr<Service> svc_;
};

// The path guard's hook refuses what the user's directory blacklist names, with its reason.
TEST_F(PoliciesTest, DirectoryCheckServesAsThePathGuardHook) {
  policy::AccessPolicyConfig config = svc_->GetAccessPolicy();
  config.dir_blacklist = {{"secrets", true, "密钥目录不可访问"}};
  ASSERT_TRUE(svc_->SetAccessPolicy(config));
  for (const char* d : {"a", "secrets", "src"}) std::filesystem::create_directory(project_.Join(d));
  const pathguard::PathPolicy hook = [svc = svc_](const std::string& path) {
    return svc->DirectoryPolicyCheck(path);
  };
  auto refused = pathguard::ValidatePathWithPolicy(project_.path(), "./a/../secrets/key", &hook);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "密钥目录不可访问");
  EXPECT_TRUE(base::Is(refused.error(), policy::DirectoryDenied()));
  EXPECT_TRUE(pathguard::ValidatePathWithPolicy(project_.path(), "src/main.c", &hook));
  EXPECT_FALSE(svc_->DirectoryTraversalPolicyCheck(project_.Join("secrets")));
}

TEST_F(PoliciesTest, BoundMethods) {
  ASSERT_TRUE(svc_->SetAuthzPolicy("never", base::Json()));
  EXPECT_EQ(svc_->GetAuthzPolicy(), (policy::AuthzPolicyConfig{"never", {}}));
  ASSERT_TRUE(svc_->SetAuthzPolicy("always", *base::ParseJSON(R"({"read_file":"never"})")));
  EXPECT_EQ(svc_->LoadAuthzPolicy().overrides.at("read_file"), "never");

  policy::PermissionRulesConfig rules;
  rules.rules = {{"1", "git", true, "run_command", "", {{"name", "git*"}}, "allow"}};
  ASSERT_TRUE(svc_->SetPermissionRules(rules));
  EXPECT_EQ(svc_->GetPermissionRules(), rules);
  EXPECT_EQ(svc_->TestPermissionRule("run_command", R"({"name":"git"})", "  ").final_action,
            "allow");
  EXPECT_EQ(
      svc_->TestPermissionRule("run_command", R"({"name":"git"})", "require_user").final_action,
      "ask");
  // Stored for the next process.
  Reset();
  EXPECT_EQ(Service::New("", holder_)->GetPermissionRules(), rules);
}

}  // namespace
}  // namespace fenwyr::agentsvc
