/*
 * Covers normalising and resolving, the JSON form, and a load and save round trip through a
 * temporary database. The first two tests use plain values. The last one shares the process-wide
 * cache, so it resets it before each load that has to reach the database, and again at the end to
 * leave no policy behind for other tests.
 */
#include "internal/services/agentsvc/policy/authz_policy.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/storage/db.h"
#include "internal/storage/models.h"
#include "internal/storage/storage_testing.h"

namespace fenwyr::agentsvc::policy {
namespace {

TEST(AuthzPolicyTest, NormaliseAndResolve) {
  // Modes are compared exactly, so a capital letter or a leading space is enough to fall back to
  // per_tool.
  EXPECT_EQ(NormalizeAuthzPolicy("Never", {}).mode, "per_tool");
  EXPECT_EQ(NormalizeAuthzPolicy(" never", {}).mode, "per_tool");
  EXPECT_EQ(NormalizeAuthzPolicy("per_session", {}).mode, "per_session");
  EXPECT_EQ(NormalizeAuthzPolicy("per_tool",
                                 {{"run_command", "always"}, {"read", "ask"}, {"  ", "never"}})
                .overrides,
            (std::map<std::string, std::string>{{"run_command", "always"}}));

  const AuthzPolicyConfig never = NormalizeAuthzPolicy("never", {{"browser", "never"}});
  const AuthzPolicyConfig always = NormalizeAuthzPolicy("always", {{"read_file", "never"}});
  struct Case {
    const AuthzPolicyConfig* policy;
    std::string tool;
    std::string mode;
  };
  // read_file shows an override beating the general mode, while browser shows that even an
  // explicit "never" is raised to "always".
  const std::vector<Case> cases = {
      {&never, "delete_file", "always"},   {&never, "write_file", "never"},
      {&never, "browser", "always"},       {&never, "screen_read", "always"},
      {&always, "read_file", "never"},     {&always, "write_file", "always"},
      {nullptr, "write_file", "per_tool"},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveToolMode(c.policy, c.tool), c.mode) << c.tool;
}

TEST(AuthzPolicyTest, JsonLeavesOutEmptyOverrides) {
  base::Json j = AuthzPolicyConfig{};
  EXPECT_EQ(base::WriteJSON(j), R"({"mode":"per_tool"})");
  j = AuthzPolicyConfig{"never", {{"a", "always"}}};
  EXPECT_EQ(base::WriteJSON(j), R"({"mode":"never","overrides":{"a":"always"}})");
  EXPECT_TRUE(OverridesFromJson(base::Json()).empty());
  EXPECT_EQ(OverridesFromJson(*base::ParseJSON(R"({"a":"always","b":1})")),
            (std::map<std::string, std::string>{{"a", "always"}}));
}

TEST(AuthzPolicyTest, StoredOncePerProcess) {
  ResetAuthzPolicyCacheForTesting();
  storage::testing::TempDir dir;
  auto db = storage::Open(dir.Join("fenwyr.db"));
  ASSERT_TRUE(db);
  auto holder = std::make_shared<storage::Holder>(*db);
  EXPECT_EQ(LoadAuthzPolicy(holder.get()), AuthzPolicyConfig{});
  // Written directly, since SaveAuthzPolicy can only store well-formed JSON. Without the reset
  // that follows, the default cached by the first load would answer and the bad text would go
  // unread.
  ASSERT_TRUE(storage::UpsertPreference(holder->Current()->conn(), "authz_policy", "{bad"));
  ResetAuthzPolicyCacheForTesting();
  EXPECT_EQ(LoadAuthzPolicy(holder.get()), AuthzPolicyConfig{});
  ASSERT_TRUE(SaveAuthzPolicy(holder.get(), "always", {{"browser", "never"}, {"x", "maybe"}}));
  ResetAuthzPolicyCacheForTesting();
  // Read back from the row: "maybe" was dropped on saving, but browser keeps "never" because only
  // resolving raises it.
  EXPECT_EQ(LoadAuthzPolicy(holder.get()), (AuthzPolicyConfig{"always", {{"browser", "never"}}}));
  ResetAuthzPolicyCacheForTesting();
  ASSERT_TRUE(holder->Current()->Close());
}

}  // namespace
}  // namespace fenwyr::agentsvc::policy
