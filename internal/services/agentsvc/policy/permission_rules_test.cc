#include "internal/services/agentsvc/policy/permission_rules.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/services/agentsvc/policy/access_policy.h"
#include "internal/services/agentsvc/policy/authz_policy.h"
#include "internal/services/agentsvc/policy/preference.h"
#include "internal/storage/db.h"
#include "internal/storage/models.h"
#include "internal/storage/storage_testing.h"

namespace fenwyr::agentsvc::policy {
namespace {

PermissionRule Rule(std::string action, std::string tool_glob, std::string path_glob = "",
                    std::vector<PermArgMatcher> args = {}) {
  return {"id-" + tool_glob, "rule " + tool_glob, true, std::move(tool_glob), std::move(path_glob),
          std::move(args),   std::move(action)};
}

TEST(PermissionRulesTest, GlobMatch) {
  struct Case {
    std::string glob;
    std::string value;
    bool match;
  };
  const std::vector<Case> cases = {
      {"", "anything", true},
      {"*", "", true},
      {"git*", "Git.exe", true},
      {"git*", "npm", false},
      {"src/*", "src\\app\\main.txt", true},
      {"src/*", "lib/x.txt", false},
      {"a*", "ab*", true},
      {"a*", "a*b", false},  // the glob's "*" meets the value's "*" as itself
      {"a*b", "a*b", true},
      {"*b", "a*b", true},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"*.env", "config/.ENV", true},
      {"x", "x ", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PermGlobMatch(c.glob, c.value), c.match) << c.glob << " ~ " << c.value;
}

TEST(PermissionRulesTest, EvaluateFirstMatchDecides) {
  const std::vector<PermissionRule> deny_all_first = {Rule("deny", "*"),
                                                      Rule("allow", "read_file")};
  EXPECT_EQ(EvaluatePermissionRules(deny_all_first, "read_file", "{}", "allow").final_action,
            "deny");

  const std::vector<PermissionRule> git = {Rule("allow", "run_command", "", {{"name", "git*"}})};
  EXPECT_EQ(
      EvaluatePermissionRules(git, "run_command", R"({"name":"Git.exe"})", "allow"),
      (PermRuleEvalResult{true, "id-run_command", "rule run_command", "allow", "allow", false}));
  EXPECT_FALSE(EvaluatePermissionRules(git, "run_command", R"({"name":"npm"})", "allow").matched);
  EXPECT_EQ(EvaluatePermissionRules(git, "run_command", R"({"name":"git"})", "require_user"),
            (PermRuleEvalResult{true, "id-run_command", "rule run_command", "allow", "ask", true}));
  EXPECT_EQ(EvaluatePermissionRules(git, "run_command", R"({"name":"git"})", "block").final_action,
            "ask");

  const std::vector<PermissionRule> present = {Rule("ask", "terminal", "", {{"command", ""}})};
  EXPECT_TRUE(EvaluatePermissionRules(present, "terminal", R"({"command":"ls"})", "allow").matched);
  EXPECT_FALSE(
      EvaluatePermissionRules(present, "terminal", R"({"command":"  "})", "allow").matched);
  EXPECT_FALSE(EvaluatePermissionRules(present, "terminal", "{}", "allow").matched);

  std::vector<PermissionRule> disabled = {Rule("deny", "*")};
  disabled[0].enabled = false;
  EXPECT_FALSE(EvaluatePermissionRules(disabled, "x", "{}", "allow").matched);
  EXPECT_EQ(EvaluatePermissionRules({}, "x", "{}", "allow"), PermRuleEvalResult{});
  // Arguments that are no object leave the path empty: only "*" matches it.
  EXPECT_FALSE(EvaluatePermissionRules({Rule("deny", "*", "src/*")}, "x", "[1]", "allow").matched);
  EXPECT_TRUE(EvaluatePermissionRules({Rule("deny", "*", "*")}, "x", "[1]", "allow").matched);
}

// A rule's argument key is the user's word for a field, in whatever case it was written; where
// an external tool's data spells one key twice, an allow needs every spelling, a deny any one.
TEST(PermissionRulesTest, ArgumentKeysOfRulesInAnyCase) {
  struct Case {
    const char* action;
    const char* key;
    const char* glob;
    const char* args;
    bool matched;
  } cases[] = {
      {"deny", "Command", "rm*", R"({"command":"rm -rf x"})", true},
      {"allow", "NAME", "git*", R"({"name":"git"})", true},
      {"allow", "id", "1", R"({"ID":"1","id":"2"})", false},
      {"allow", "id", "1", R"({"ID":"1","id":"1"})", true},
      {"deny", "id", "2", R"({"ID":"1","id":"2"})", true},
      {"ask", "id", "2", R"({"id":"1","Id":"2"})", true},
      {"deny", "id", "3", R"({"ID":"1","id":"2"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.key + " " + c.args);
    const std::vector<PermissionRule> rules = {Rule(c.action, "*", "", {{c.key, c.glob}})};
    EXPECT_EQ(EvaluatePermissionRules(rules, "mcp__s__t", c.args, "allow").matched, c.matched);
  }
}

// A rule holds for the file, however the call spells its path beneath the project root; the
// tools read an absolute path beneath the root too, so a path that names the root, and a glob
// that names it, are about other files.
TEST(PermissionRulesTest, RulesMatchEverySpellingOfAPathButNoOtherFile) {
  const std::vector<PermissionRule> rules = {Rule("deny", "*", "secrets/*"),
                                             Rule("allow", "write_file", "./src/*")};
  const std::string root = "/home/bob/proj";
  const std::vector<std::string> secret = {
      "secrets/x",          "./secrets/x", "a/../secrets/x", "secrets//x",
      "secrets\\\\x",  // JSON for secrets\x
      "./a/./../secrets/x", " secrets/x ", "SECRETS/x",
  };
  for (const auto& path : secret) {
    const std::string args = R"({"path":")" + path + "\"}";
    EXPECT_EQ(EvaluatePermissionRules(rules, "write_file", args, "allow", root).final_action,
              "deny")
        << path;
  }
  for (const auto& path : {"src/a.c", "./src/a.c", "lib/../src/a.c"}) {
    const std::string args = R"({"path":")" + std::string(path) + "\"}";
    EXPECT_EQ(EvaluatePermissionRules(rules, "write_file", args, "allow", root).final_action,
              "allow")
        << path;
  }
  // A path that only looks like the folder is another file.
  for (const auto& path : {"src/../secrets2/x", "/home/bob/other/secrets/x", "../proj2/src/a.c",
                           "/home/bob/proj/secrets/x", "/home/bob/proj/src/a.c"}) {
    const std::string args = R"({"path":")" + std::string(path) + "\"}";
    EXPECT_FALSE(EvaluatePermissionRules(rules, "write_file", args, "allow", root).matched) << path;
  }
  // A glob that names the root is not met by the paths the tools take beneath it.
  const std::vector<PermissionRule> rooted = {Rule("allow", "write_file", "/home/bob/proj/*"),
                                              Rule("allow", "edit", "*/proj/src/*")};
  EXPECT_FALSE(EvaluatePermissionRules(rooted, "write_file", R"({"path":"src/a.c"})", "allow", root)
                   .matched);
  EXPECT_FALSE(
      EvaluatePermissionRules(rooted, "edit", R"({"path":"src/a.c"})", "allow", root).matched);
  // A key in another case is no path: the rules read keys as the tools do (the gate refuses such
  // a call before any rule).
  EXPECT_FALSE(
      EvaluatePermissionRules(rules, "write_file", R"({"PATH":"./secrets/x"})", "allow", root)
          .matched);
  EXPECT_EQ(EvaluatePermissionRules(rules, "write_file",
                                    R"({"PATH":"src/a.c","path":"./secrets/x"})", "allow", root)
                .final_action,
            "deny");
  // Path-like argument conditions are read the same way.
  const std::vector<PermissionRule> by_arg = {Rule("deny", "*", "", {{"file_path", ".env"}})};
  EXPECT_TRUE(
      EvaluatePermissionRules(by_arg, "x", R"({"file_path":"./a/../.env"})", "allow").matched);
}

// A save made while the first load of the process reads the row (a save from the interface
// while a session's first call loads the rules) stays: the load read what the save replaces.
TEST(PolicyCacheTest, ASaveDuringTheFirstLoadIsKept) {
  PolicyCache<std::vector<PermissionRule>> cache;
  const std::vector<PermissionRule> saved = {Rule("deny", "*")};
  const auto got = cache.Get([&] {
    cache.Set(saved);
    return std::vector<PermissionRule>{};  // the row as it was before the save
  });
  EXPECT_EQ(got, saved);
  EXPECT_EQ(cache.Get([] { return std::vector<PermissionRule>{}; }), saved);
}

TEST(PermissionRulesTest, NormaliseAndStore) {
  PermissionRule upper = Rule("Allow", "x");
  PermissionRule blank = Rule("deny", "  ");
  PermissionRule trimmed =
      Rule("ask", " write_file ", " src/* ", {{" path ", " a* "}, {"  ", "x"}});
  trimmed.id = " 1 ";
  trimmed.enabled = false;
  const auto got = NormalizePermissionRules({upper, blank, trimmed});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0],
            (PermissionRule{
                "1", "rule  write_file", false, "write_file", "src/*", {{"path", "a*"}}, "ask"}));

  ResetPermissionRulesCacheForTesting();
  storage::testing::TempDir dir;
  auto db = storage::Open(dir.Join("fenwyr.db"));
  ASSERT_TRUE(db);
  auto holder = std::make_shared<storage::Holder>(*db);
  EXPECT_TRUE(LoadPermissionRules(holder.get()).empty());
  ASSERT_TRUE(SavePermissionRules(holder.get(), {upper, Rule("deny", "run_command")}));
  auto row = storage::GetPreference(holder->Current()->conn(), "permission_rules");
  ASSERT_TRUE(row && row->has_value());
  EXPECT_EQ(**row, R"({"rules":[{"id":"id-run_command","name":"rule run_command","enabled":true,)"
                   R"("tool_glob":"run_command","action":"deny"}]})");
  ResetPermissionRulesCacheForTesting();
  EXPECT_EQ(LoadPermissionRules(holder.get()).size(), 1u);
  ASSERT_TRUE(storage::UpsertPreference(holder->Current()->conn(), "permission_rules", "[]"));
  ResetPermissionRulesCacheForTesting();
  EXPECT_TRUE(LoadPermissionRules(holder.get()).empty());
  ResetPermissionRulesCacheForTesting();
  ASSERT_TRUE(holder->Current()->Close());
}

// A read that fails (the database closed while it moves, a disk error) is not the user's choice:
// once the database answers again, the stored policies are in force and shown, not the defaults
// that an edit on the settings page would then write over them.
TEST(PolicyStoreTest, AFailedReadIsNotKeptForTheProcess) {
  ResetPermissionRulesCacheForTesting();
  ResetAuthzPolicyCacheForTesting();
  ResetAccessPolicyCacheForTesting();
  storage::testing::TempDir dir;
  const std::string path = dir.Join("fenwyr.db");
  auto db = storage::Open(path);
  ASSERT_TRUE(db);
  auto holder = std::make_shared<storage::Holder>(*db);
  const std::vector<PermissionRule> rules = {Rule("deny", "run_command")};
  AccessPolicyConfig access;
  access.dir_blacklist = {{"/secret", true, ""}};
  ASSERT_TRUE(SavePermissionRules(holder.get(), rules));
  ASSERT_TRUE(SaveAuthzPolicy(holder.get(), "always", {}));
  ASSERT_TRUE(SaveAccessPolicy(holder.get(), access));
  ResetPermissionRulesCacheForTesting();
  ResetAuthzPolicyCacheForTesting();
  ResetAccessPolicyCacheForTesting();

  ASSERT_TRUE(holder->Current()->Close());
  (void)LoadPermissionRules(holder.get());
  (void)LoadAuthzPolicy(holder.get());
  (void)LoadAccessPolicy(holder.get());

  auto reopened = storage::Open(path);
  ASSERT_TRUE(reopened);
  holder->Swap(*reopened);
  EXPECT_EQ(LoadPermissionRules(holder.get()), rules);
  EXPECT_EQ(LoadAuthzPolicy(holder.get()).mode, "always");
  EXPECT_EQ(LoadAccessPolicy(holder.get()).dir_blacklist, access.dir_blacklist);
  ResetPermissionRulesCacheForTesting();
  ResetAuthzPolicyCacheForTesting();
  ResetAccessPolicyCacheForTesting();
  ASSERT_TRUE(holder->Current()->Close());
}

}  // namespace
}  // namespace fenwyr::agentsvc::policy
