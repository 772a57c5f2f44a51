/*
 * Tests the command and directory lists as plain functions on policies built in place, then
 * loading and saving against a real database. The first group is driven by tables whose rows pair
 * an input with the exact verdict and reason, so a reworded message fails as well. The second uses
 * a fixture that clears the process-wide cache, because a cached policy would hide what the row
 * contains. Its Store helper writes rows directly, which lets it plant documents that
 * SaveAccessPolicy would never produce.
 */
#include "internal/services/agentsvc/policy/access_policy.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/services/agentsvc/danger/detector_testing.h"
#include "internal/storage/db.h"
#include "internal/storage/models.h"
#include "internal/storage/storage_testing.h"

namespace fenwyr::agentsvc::policy {
namespace {

using danger::testing::RunCommand;

// Writes all three members even when they are empty, so a row can show that a blank "command"
// gives way to "name".
std::string Terminal(const std::string& action, const std::string& command,
                     const std::string& name) {
  base::Json j = base::Json::object();
  j["action"] = action;
  j["command"] = command;
  j["name"] = name;
  return base::WriteJSON(j);
}

// The reasons of the default blacklist, in both languages.
const std::string kPartitions =
    "Changing the partition table cannot be undone and can leave the whole disk unmountable / "
    "分区表操作不可逆，可使整块磁盘不可挂载";
// The reasons are spelled out again instead of being read from DefaultAccessPolicy, so a change of
// wording there shows up as a failure here.
const std::string kMkfs =
    "Creating a file system erases all data on the target device / "
    "创建文件系统会清空目标设备上的全部数据";
const std::string kWipe =
    "Wiping a device's signatures reaches far beyond the project and cannot be rolled back / "
    "擦除设备签名，作用域远超项目目录且无法回滚";
const std::string kSnapshots =
    "Removing volumes or snapshots destroys the data and the restore points they hold / "
    "删除卷或快照会销毁其中的数据与还原点";
const std::string kBackups =
    "Deleting system backups destroys the way to restore the machine / "
    "删除系统备份会销毁离机恢复路径";
const std::string kBoot =
    "Rewriting the boot configuration can leave the system unable to start / "
    "改写启动配置可导致系统无法引导";

TEST(AccessPolicyTest, CommandLists) {
  const AccessPolicyConfig defaults = DefaultAccessPolicy();
  AccessPolicyConfig git_only;
  git_only.command_whitelist = {{"git", true, ""}};
  AccessPolicyConfig curl_denied;
  curl_denied.command_blacklist = {{"curl", true, ""}, {"wget", false, "off"}};
  // Keeps the default blacklist and adds a whitelist whose single entry is disabled: "npm" must
  // pass, and "grub-install" must still be refused.
  AccessPolicyConfig all_disabled = defaults;
  all_disabled.command_whitelist = {{"git", false, ""}};
  struct Case {
    // Points to a policy declared above the table; those objects have to outlive it.
    const AccessPolicyConfig* policy;
    std::string command;
    bool allowed;
    std::string reason;
  };
  // "man fdisk" passes because a pattern must match the whole base name or the whole text, not a
  // word within it. "GIT.EXE" passes the whitelist entry "git" although the full texts differ, so
  // the base name must come without its extension.
  const std::vector<Case> cases = {
      // On Linux the defaults name the Linux tools of each danger.
      {&defaults, "/usr/sbin/parted", false, kPartitions},
      {&defaults, "mkfs.ext4", false, kMkfs},
      {&defaults, "/usr/sbin/FDISK", false, kPartitions},
      {&defaults, "sgdisk", false, kPartitions},
      {&defaults, "wipefs", false, kWipe},
      {&defaults, "lvremove", false, kSnapshots},
      {&defaults, "timeshift", false, kBackups},
      {&defaults, "update-grub", false, kBoot},
      {&defaults, "/usr/bin/efibootmgr", false, kBoot},
      {&defaults, "git", true, ""},
      {&defaults, "man fdisk", true, ""},
      {&defaults, "diskpart", true, ""},
      {&defaults, "   ", false, "命令名为空"},
      {&git_only, "git", true, ""},
      {&git_only, "GIT.EXE", true, ""},
      {&git_only, "npm", false, "命令 npm 不在白名单中"},
      {&curl_denied, "curl", false, "命令 curl 在黑名单中"},
      {&curl_denied, "wget", true, ""},
      {&all_disabled, "npm", true, ""},
      {&all_disabled, "grub-install", false, kBoot},
  };
  for (const auto& c : cases) {
    const CommandVerdict v = CommandAllowed(*c.policy, c.command);
    EXPECT_EQ(v.allowed, c.allowed) << c.command;
    EXPECT_EQ(v.reason, c.reason) << c.command;
  }
}

TEST(AccessPolicyTest, CommandGlob) {
  struct Case {
    std::string pattern;
    std::string text;
    bool match;
  };
  const std::vector<Case> cases = {
      {"mkfs*", "mkfs.ext4", true},
      {"MKFS*", "mkfs", true},
      {"*/bin/*", "/usr/bin/rm", true},
      {"c:\\tools\\*", "C:/Tools/x", true},
      {"r?", "rm", true},
      {"r?", "rmdir", false},
      {"[a-c]at", "bat", true},
      {"[^a-c]at", "bat", false},
      {"[^a-c]at", "rat", true},
      {"[a", "[a", true},
      {"[a", "a", false},
      {"", "", false},
      {"  git ", "GIT", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MatchGlob(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
}

// Covers three outcomes: calls that start no program, calls that pass, and calls refused for a
// program they name or start. A refusal has to carry the reason of the entry that was hit, which
// shows that the inner program was found and not merely that something was refused.
TEST(AccessPolicyTest, CallsAreCheckedThroughEveryProgramTheyRun) {
  const AccessPolicyConfig defaults = DefaultAccessPolicy();
  struct Case {
    std::string tool;
    std::string args;
    bool applies;
    bool allowed;
    std::string reason;
  };
  // Typing "fdisk" into a terminal with "write" does not apply here, since only "create" starts a
  // program. In the row with both "args" and "Args", the lowercase one is judged, so "update-grub"
  // is found and the harmless "ls" changes nothing.
  const std::vector<Case> cases = {
      {"read_file", R"({"path":"x"})", false, true, ""},
      {"terminal", Terminal("write", "fdisk", ""), false, true, ""},
      {"terminal", Terminal("create", "", "efibootmgr"), true, false, kBoot},
      // Keys are read exactly, as the tools read them: "NAME" names no program (the gate refuses
      // such a call before any check).
      {"run_command", R"({"NAME":" parted ","Args":[]})", false, true, ""},
      {"run_command", RunCommand("git", {"status"}), true, true, ""},
      {"run_command", R"({"name":"git","NAME":"fdisk"})", true, true, ""},
      {"run_command", R"({"name":"sh","args":["-c","update-grub"],"Args":["-c","ls"]})", true,
       false, kBoot},
      {"run_command", RunCommand("sudo", {"fdisk", "/dev/sda"}), true, false, kPartitions},
      {"run_command", RunCommand("sudo", {"wipefs", "-a", "/dev/sdb"}), true, false, kWipe},
      {"run_command", RunCommand("sh", {"-c", "ls; mkfs.ext4 /dev/sdb"}), true, false, kMkfs},
      {"run_command", RunCommand("find", {".", "-exec", "wipefs", "{}", ";"}), true, false, kWipe},
      {"terminal", R"({"action":"create","command":"bash","args":["-c","lvremove vg/snap"]})", true,
       false, kSnapshots},
  };
  for (const auto& c : cases) {
    const CommandCallVerdict v = CheckCommandCall(defaults, c.tool, c.args);
    EXPECT_EQ(v.applies, c.applies) << c.args;
    EXPECT_EQ(v.allowed, c.allowed) << c.args;
    EXPECT_EQ(v.reason, c.reason) << c.args;
  }
  // Every wrapped or chained form of a refused program is refused.
  for (const auto& [name, args] : danger::testing::WrappedForms("fdisk", {"/dev/sda"})) {
    EXPECT_FALSE(CheckCommandCall(defaults, "run_command", RunCommand(name, args)).allowed) << name;
  }
  // A whitelist names the only programs that run, inner ones included.
  AccessPolicyConfig shell_and_git;
  // The shell needs an entry of its own: "bash" is judged before the commands in its script.
  shell_and_git.command_whitelist = {{"bash", true, ""}, {"git", true, ""}};
  EXPECT_TRUE(CheckCommandCall(shell_and_git, "run_command",
                               RunCommand("bash", {"-c", "git status && git diff"}))
                  .allowed);
  // "git status" passes, and the script is refused at its second command, whose name appears in
  // the reason.
  EXPECT_EQ(CheckCommandCall(shell_and_git, "run_command",
                             RunCommand("bash", {"-c", "git status; rm -rf ."}))
                .reason,
            "命令 rm 不在白名单中");
}

TEST(AccessPolicyTest, DirectoryLists) {
  AccessPolicyConfig deny;
  // Each entry tests one rule: a relative name at any depth, a drive path with backslashes, an
  // absolute path in mixed case, and a disabled entry that must have no effect.
  deny.dir_blacklist = {{"node_modules", true, ""},
                        {"D:\\Windows", true, "no windows"},
                        {"/srv/Secret", true, ""},
                        {"off", false, ""}};
  AccessPolicyConfig allow;
  allow.dir_whitelist = {{"/work/**", true, ""}, {"D:\\work\\**", true, ""}};
  AccessPolicyConfig odd;
  // "." and the malformed "[a" match nothing and must not disturb the entry after them. "/" then
  // refuses "/srv/data", while "D:/data" lies outside it.
  odd.dir_blacklist = {{".", true, ""}, {"[a", true, ""}, {"/", true, "root"}};
  struct Case {
    const AccessPolicyConfig* policy;
    std::string path;
    std::string refusal;  // empty: allowed
  };
  const std::vector<Case> cases = {
      {&deny, "D:\\proj\\node_modules\\x\\y.js", "路径命中目录黑名单：node_modules"},
      {&deny, "/proj/node_modules", "路径命中目录黑名单：node_modules"},
      {&deny, "/proj/node_modules2", ""},
      {&deny, "/proj/a/../node_modules/./x", "路径命中目录黑名单：node_modules"},
      {&deny, "d:\\windows\\system32", "no windows"},
      {&deny, "E:\\Windows", ""},
      {&deny, "/srv/secret/key", "路径命中目录黑名单：/srv/Secret"},  // a deny list folds case
      {&deny, "/other/srv/Secret", ""},
      {&deny, "/proj/off/x", ""},
      {&allow, "/work", ""},
      {&allow, "/work/a/b.txt", ""},
      {&allow, "/work/../etc/passwd", "路径不在目录白名单内：/work/../etc/passwd"},
      {&allow, "/Work/a", "路径不在目录白名单内：/Work/a"},  // Linux paths keep their case
      {&allow, "D:\\work\\x", ""},
      {&allow, "D:\\other\\a.txt", "路径不在目录白名单内：D:\\other\\a.txt"},
      {&odd, "/srv/data", "root"},
      {&odd, "D:/data", ""},
  };
  for (const auto& c : cases) {
    const base::Status st = DirectoryPolicyCheck(*c.policy, c.path);
    if (c.refusal.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful status.
      EXPECT_TRUE(st) << c.path << ": " << st.error().message();
      continue;
    }
    // Ends the test when a refusal is missing, because the next lines read the error.
    ASSERT_FALSE(st) << c.path;
    EXPECT_EQ(st.error().message(), c.refusal) << c.path;
    EXPECT_TRUE(base::Is(st.error(), DirectoryDenied()));
  }
  // The traversal check knows only the blacklist.
  EXPECT_TRUE(DirectoryTraversalPolicyCheck(allow, "/elsewhere"));
  // A blacklisted directory stops the walk anywhere below it as well.
  EXPECT_FALSE(DirectoryTraversalPolicyCheck(deny, "/proj/node_modules/x"));
  AccessPolicyConfig drive;
  // "D:\" is cleaned to "D:/", whose one component "D:" covers the whole drive in either letter
  // case and leaves "E:" alone.
  drive.dir_blacklist = {{"D:\\", true, ""}};
  EXPECT_FALSE(DirectoryPolicyCheck(drive, "d:\\x\\y"));
  EXPECT_TRUE(DirectoryPolicyCheck(drive, "E:\\x"));
}

class AccessPolicyStoreTest : public ::testing::Test {
 protected:
  // Clears the cache first, or the opening load could return a policy left by an earlier test.
  void SetUp() override {
    ResetAccessPolicyCacheForTesting();
    auto db = storage::Open(dir_.Join("fenwyr.db"));
    ASSERT_TRUE(db) << db.error().message();
    holder_ = std::make_shared<storage::Holder>(*db);
  }
  void TearDown() override {
    ResetAccessPolicyCacheForTesting();
    ASSERT_TRUE(holder_->Current()->Close());
  }
  // Bypasses SaveAccessPolicy, so the text lands in the row without being normalised. The cache is
  // dropped afterwards; otherwise the next load would miss the new row. A failed ASSERT leaves
  // this helper but not the test that called it.
  void Store(const std::string& value) {
    ASSERT_TRUE(storage::UpsertPreference(holder_->Current()->conn(), "access_policy", value));
    ResetAccessPolicyCacheForTesting();
  }

  // Declared before the holder and so destroyed after it, when the database in it is no longer in
  // use.
  storage::testing::TempDir dir_;
  std::shared_ptr<storage::Holder> holder_;
};

TEST_F(AccessPolicyStoreTest, LoadKeepsDefaultsForWhatTheRowLeavesOut) {
  // The database has no row yet, so this is the path from a missing row to the defaults.
  EXPECT_EQ(LoadAccessPolicy(holder_.get()), DefaultAccessPolicy());
  // One document for several rules: " rm " is trimmed, null empties a list, a blank pattern is
  // dropped, and a disabled entry is kept.
  Store(R"({"command_blacklist":[{"pattern":" rm ","enabled":true}],"dir_blacklist":null,
            "dir_whitelist":[{"pattern":"  ","enabled":true},{"pattern":"/w","enabled":false}]})");
  const AccessPolicyConfig p = LoadAccessPolicy(holder_.get());
  EXPECT_EQ(p.command_blacklist, (std::vector<PolicyEntry>{{"rm", true, ""}}));
  EXPECT_EQ(p.dir_whitelist, (std::vector<PolicyEntry>{{"/w", false, ""}}));
  EXPECT_TRUE(p.dir_blacklist.empty());
  EXPECT_EQ(CommandAllowed(p, "rm").reason, "命令 rm 在黑名单中");
  // A stored list replaces the default one and does not extend it, so "fdisk" is allowed once the
  // row names only "rm".
  EXPECT_TRUE(CommandAllowed(p, "fdisk").allowed);
  // A number as pattern makes the conversion throw, and the whole row gives way to the defaults,
  // not just the entry or the list.
  Store(R"({"command_blacklist":[{"pattern":1}]})");
  EXPECT_EQ(LoadAccessPolicy(holder_.get()), DefaultAccessPolicy());
  Store("not json");
  EXPECT_EQ(LoadAccessPolicy(holder_.get()), DefaultAccessPolicy());
}

TEST_F(AccessPolicyStoreTest, SaveNormalisesCachesAndStoresAllFourLists) {
  AccessPolicyConfig c;
  c.command_whitelist = {{" git ", true, " why "}, {"", true, "dropped"}};
  ASSERT_TRUE(SaveAccessPolicy(holder_.get(), c));
  auto row = storage::GetPreference(holder_->Current()->conn(), "access_policy");
  ASSERT_TRUE(row && row->has_value());
  // The text is compared exactly, including the order in which to_json sets the members. Empty
  // lists are written as [] and not left out; a missing "command_blacklist" would bring the
  // default entries back on the next load.
  EXPECT_EQ(**row, R"({"command_whitelist":[{"pattern":"git","enabled":true,"reason":"why"}],)"
                   R"("command_blacklist":[],"dir_whitelist":[],"dir_blacklist":[]})");
  EXPECT_EQ(LoadAccessPolicy(nullptr).command_whitelist.size(), 1u);  // the cache, not the store
  // With the cache cleared, the same entry must now come from the database.
  ResetAccessPolicyCacheForTesting();
  EXPECT_EQ(LoadAccessPolicy(holder_.get()).command_whitelist,
            (std::vector<PolicyEntry>{{"git", true, "why"}}));
}

}  // namespace
}  // namespace fenwyr::agentsvc::policy
