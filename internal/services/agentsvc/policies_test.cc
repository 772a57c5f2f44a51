/*
 * Tests the service's policy methods end to end, on a real database in a temporary directory, and
 * the masking of secrets in the approval prompt. The fixture clears the process-wide policy caches
 * around each of its tests, since a policy cached by one would otherwise be served to the next.
 * Policies are saved through Settings() and then seen at work in three places: the path guard's
 * hook, the rule evaluation and the terminal's input. The prompt test needs neither database nor
 * service and stands outside the fixture.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "internal/base/json.h"
#include "internal/services/agentsvc/agentsvc.h"
#include "internal/services/agentsvc/agentsvc_testing.h"
#include "internal/services/agentsvc/prompt.h"
#include "internal/services/agentsvc/user_settings.h"
#include "internal/storage/db.h"
#include "internal/storage/models.h"
#include "internal/storage/storage_testing.h"
#include "internal/tools/pathguard/pathguard.h"
#include "internal/tools/terminal/terminal.h"

namespace fenwyr::agentsvc {
namespace {

class PoliciesTest : public ::testing::Test {
 protected:
  // The caches are cleared before the service exists, so its first load reads this test's empty
  // database and not an earlier test's policy.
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

  // Members are destroyed in reverse order: the service and the holder go before the directory
  // that contains the database file.
  storage::testing::TempDir dir_;
  storage::testing::TempDir project_;
  std::shared_ptr<storage::Holder> holder_;
  std::shared_ptr<Service> svc_;
};

// A password in a command's arguments, its own word or not, is masked in the prompt the page shows;
// so is one in a terminal's input, also where the prompt cuts the input.
TEST(PromptTest, SecretsInTheCommandAreMaskedInThePrompt) {
  // Grows "AIza" to 39 characters with a linear congruential generator. The seed is fixed and
  // unsigned arithmetic wraps, so each run builds the same key; 59 is the length of the alphabet.
  // The first round has x = 7, and 7 >> 16 is 0, which picks "0".
  std::string google_key = "AIza";
  for (unsigned x = 7; google_key.size() < 39; x = x * 1103515245 + 12345) {
    google_key.push_back(
        "0123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"[(x >> 16) % 59]);
  }
  // In the first case "echo ", 75 dashes and a space put 81 characters before the key, and the
  // test looks for just the key's first 16: a prompt that cut the key but showed its head would
  // still fail. The raw strings need the delimiter j because `$ecr3t(1)"` contains `)"`, which
  // would end a plain one.
  const struct {
    std::string tool, args, secret;
  } cases[] = {
      {"terminal",
       R"j({"action":"write","input":"echo )j" + std::string(75, '-') + " " + google_key +
           R"j(\n"})j",
       google_key.substr(0, 16)},
      {"run_command", R"j({"name":"mysql","args":["-u","root","--password","Summer(2024)!"]})j",
       "Summer(2024)!"},
      {"run_command", R"j({"name":"deploy","args":["--token=$ecr3t(1)"]})j", "$ecr3t(1)"},
      {"run_command", R"j({"name":"sh","args":["-c","DB_PASSWORD=$ecr3tP4ss ./migrate"]})j",
       "$ecr3tP4ss"},
      {"terminal", R"j({"action":"write","input":"export API_KEY=<k3yV4lue>\n"})j", "k3yV4lue"},
  };
  for (const auto& c : cases) {
    v1::ToolCall call;
    call.set_tool(c.tool);
    call.set_args_json(c.args);
    const std::string shown = ShownAuthzSummary(call);
    EXPECT_EQ(shown.find(c.secret), std::string::npos) << shown;
    // The mask must be there too; otherwise a prompt that simply dropped the arguments would pass.
    EXPECT_NE(shown.find("REDACTED"), std::string::npos) << shown;
  }
}

// The path guard's hook refuses what the user's directory blacklist names, with its reason.
TEST_F(PoliciesTest, DirectoryCheckServesAsThePathGuardHook) {
  // Starts from the current policy so that saving changes the directory blacklist and leaves the
  // other three lists as they were.
  policy::AccessPolicyConfig config = svc_->Settings().GetAccessPolicy();
  config.dir_blacklist = {{"secrets", true, "密钥目录不可访问"}};
  ASSERT_TRUE(svc_->Settings().SetAccessPolicy(config));
  for (const char* d : {"a", "secrets", "src"}) std::filesystem::create_directory(project_.Join(d));
  // The hook captures a copy of the shared pointer, so it keeps the service alive however long it
  // is held.
  const pathguard::PathPolicy hook = [svc = svc_](const std::string& path) {
    return svc->Settings().DirectoryPolicyCheck(path);
  };
  // The raw text starts with "./a", yet the refusal must come: once ".." is resolved, the path has
  // the component "secrets", which the relative pattern matches at any depth.
  auto refused = pathguard::ValidatePathWithPolicy(project_.path(), "./a/../secrets/key", &hook);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "密钥目录不可访问");
  EXPECT_TRUE(base::Is(refused.error(), policy::DirectoryDenied()));
  EXPECT_TRUE(pathguard::ValidatePathWithPolicy(project_.path(), "src/main.c", &hook));
  EXPECT_FALSE(svc_->Settings().DirectoryTraversalPolicyCheck(project_.Join("secrets")));
}

// Saves and reads back the approval mode, its overrides and the permission rules. The last line
// needs Reset() first: only with empty caches does the new service show that the rules reached the
// database.
TEST_F(PoliciesTest, BoundMethods) {
  ASSERT_TRUE(svc_->Settings().SetAuthzPolicy("never", base::Json()));
  EXPECT_EQ(svc_->Settings().GetAuthzPolicy(), (policy::AuthzPolicyConfig{"never", {}}));
  ASSERT_TRUE(
      svc_->Settings().SetAuthzPolicy("always", *base::ParseJSON(R"({"read_file":"never"})")));
  EXPECT_EQ(ServiceTestAccess::LoadAuthzPolicy(*svc_).overrides.at("read_file"), "never");

  policy::PermissionRulesConfig rules;
  rules.rules = {{"1", "git", true, "run_command", "", {{"name", "git*"}}, "allow"}};
  ASSERT_TRUE(svc_->Settings().SetPermissionRules(rules));
  EXPECT_EQ(svc_->Settings().GetPermissionRules(), rules);
  // The blank verdict is taken as "allow", and the rule for "git*" agrees.
  EXPECT_EQ(
      svc_->Settings().TestPermissionRule("run_command", R"({"name":"git"})", "  ").final_action,
      "allow");
  // The same rule does not lift a stricter verdict: with "require_user" the outcome stays "ask".
  EXPECT_EQ(svc_->Settings()
                .TestPermissionRule("run_command", R"({"name":"git"})", "require_user")
                .final_action,
            "ask");
  // Stored for the next process.
  Reset();
  EXPECT_EQ(Service::New("", holder_)->Settings().GetPermissionRules(), rules);
}

// Typed terminal input: the first word passes the user's command blacklist, then the terminal
// manager gets the input unchanged; its refusals come back with their code.
TEST_F(PoliciesTest, TerminalInputPassesTheCommandBlacklistThenReachesTheTerminal) {
  policy::AccessPolicyConfig config = svc_->Settings().GetAccessPolicy();
  // The last two entries are traps. "*format*" would match "myformatter" if disabled entries
  // counted, and "?" would match the single byte \x03 if a control key were taken for a command.
  config.command_blacklist = {{"dd", true, ""},
                              {"mkfs*", true, "会格式化磁盘"},
                              {"*format*", false, "never"},
                              {"?", true, "single key"}};
  ASSERT_TRUE(svc_->Settings().SetAccessPolicy(config));

  // The process-wide manager may outlive a failed test: the program's input is shared with it.
  auto typed = std::make_shared<std::vector<std::string>>();
  terminal::Default().SetRunner(
      [typed](const base::Context&, const terminal::RunSpec&, const terminal::LineCallback&,
              const terminal::ExitCallback& exit) -> base::Result<terminal::Process> {
        return terminal::Process{1, 4242, [exit] { exit(base::Fail("signal: terminated")); },
                                 [typed](const base::Context&, std::string_view in) {
                                   typed->emplace_back(in);
                                   return base::Ok();
                                 }};
      });
  const tools::ToolResult created =
      terminal::TerminalTool({}, R"({"action":"create","command":"bash"})",
                             std::filesystem::canonical(project_.path()).string());
  ASSERT_TRUE(created.ok) << created.output;
  const std::string id = base::ParseJSON(created.output).value()["id"];
  const std::string refused = "输入被安全策略拦截：";
  const std::string tail = "。如果你确实需要执行此操作，请在系统终端（非本软件）中手动操作。";
  // The cases share one session and depend on their order: \x03 closes it, which is why the final
  // "ls" is refused as a failed precondition. Expected errors are compared as prefixes, so the
  // DANGEROUS_INPUT case leaves the terminal's own wording open.
  const struct {
    std::string id, input, error;
  } cases[] = {
      {"", "ls\n", "agentsvc: terminal_id is required"},
      {id, "  dd if=/dev/zero of=disk.img\n", refused + "命令 dd 在黑名单中" + tail},
      {id, "/sbin/MKFS.ext4 /dev/sdb\n", refused + "会格式化磁盘" + tail},
      {id, "myformatter --all\n", ""},
      {id, "rm -rf /\n", "agentsvc: terminal write failed (DANGEROUS_INPUT): "},
      {"term-404", "ls\n",
       "agentsvc: terminal write failed (NOT_FOUND): terminal: session not found"},
      {id, "\x03", ""},  // the interrupt key is never a command; it ends the program
      {id, "ls\n",
       "agentsvc: terminal write failed (FAILED_PRECONDITION): terminal: session already closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto st = svc_->TerminalWriteStdin(c.id, c.input);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().message().starts_with(c.error)) << st.error().message();
    }
  }
  // One entry shows two things: refused input never got to the program, and the interrupt ended it
  // by way of the stop callback instead of being written as a byte.
  EXPECT_EQ(*typed, std::vector<std::string>{"myformatter --all\n"});
  const base::Json snap = base::ParseJSON(svc_->TerminalSnapshotJSON(id)).value();
  EXPECT_EQ(snap["closed"], true);
  EXPECT_EQ(snap["lines"][0]["text"], "myformatter --all");
  bool listed = false;
  const base::Json list = base::ParseJSON(svc_->TerminalListJSON()).value();
  for (const auto& t : list) listed |= t["id"] == id;
  EXPECT_TRUE(listed);
  EXPECT_EQ(svc_->TerminalSnapshotJSON("term-404"), R"({"error":"not_found"})");
  terminal::Default().SetRunner(nullptr);
}

}  // namespace
}  // namespace fenwyr::agentsvc
