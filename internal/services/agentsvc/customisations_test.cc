/*
 * Runs the customisation service against a database file in a temporary directory and checks skill
 * switches, saved commands and user directives. Changes go in through the service, then the tests
 * compare both its answers and the raw preference rows, which pins the stored JSON as well as the
 * public behaviour. Malformed rows are planted directly to show that reading falls back to a
 * default. A second service without a storage holder shows which calls report an error and which
 * carry on with defaults.
 */
#include "internal/services/agentsvc/customisations.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "internal/base/json.h"
#include "internal/services/agentsvc/agentsvc.h"
#include "internal/storage/db.h"
#include "internal/storage/models.h"
#include "internal/storage/storage_testing.h"

namespace fenwyr::agentsvc {
namespace {

namespace fs = std::filesystem;
using base::Json;

// gtest builds a new fixture object for each test, so no preference rows carry over from one test
// to the next.
class CustomisationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = storage::Open(dir_.Join("fenwyr.db"));
    // A fatal failure in SetUp makes gtest skip the test body, so nothing below dereferences a
    // database that did not open.
    ASSERT_TRUE(db) << db.error().message();
    holder_ = std::make_shared<storage::Holder>(*db);
    svc_ = Service::New("", holder_);
  }
  storage::Conn& conn() { return holder_->Current()->conn(); }
  std::string Row(std::string_view key) {
    auto v = storage::GetPreference(conn(), key);
    return v && *v ? **v : "<none>";
  }
  // Writes past the service, which is how a test plants a value the service itself would not
  // store. A failed ASSERT here leaves only this helper; the calling test is marked as failed but
  // keeps running.
  void Put(std::string_view key, std::string_view value) {
    ASSERT_TRUE(storage::UpsertPreference(conn(), key, value));
  }
  // Returns the root so that calls can be nested: the inner call adds one skill and the outer call
  // a second one to the same project.
  std::string Skill(const std::string& root, const std::string& id) {
    fs::create_directories(root + "/.claude/skills/" + id);
    std::ofstream(root + "/.claude/skills/" + id + "/SKILL.md") << "---\nname: " << id << "\n---\n";
    return root;
  }

  // Declared first and therefore destroyed last, after the service and the holder have given up
  // their references to the database inside it.
  storage::testing::TempDir dir_;
  std::shared_ptr<storage::Holder> holder_;
  std::shared_ptr<Service> svc_;
};

TEST_F(CustomisationsTest, SkillSwitchesHoldForEveryProject) {
  // Project a gets both skills and b only db. The indexes below count on db being listed at 0 and
  // fenwyr-theme at 1, although fenwyr-theme was created first.
  const std::string a = Skill(Skill(dir_.Join("a"), "fenwyr-theme"), "db");
  const std::string b = Skill(dir_.Join("b"), "db");
  auto fresh = svc_->Customisations().ListSkills(a);
  ASSERT_TRUE(fresh);
  ASSERT_EQ(fresh->size(), 2u);
  // The front matter holds only a name, so the description is expected to be "Skill: " and that
  // name. The triggers are the full id and the id without its "fenwyr-" prefix.
  EXPECT_EQ((*fresh)[1], (SkillItem{"fenwyr-theme",
                                    "fenwyr-theme",
                                    "Skill: fenwyr-theme",
                                    {"/fenwyr-theme", "/theme"},
                                    true}));

  // Switching off twice must leave a single entry, and switching on an id that was never off must
  // add none. The row therefore ends up with exactly one id.
  ASSERT_TRUE(svc_->Customisations().SetSkillEnabled("fenwyr-theme", false));
  ASSERT_TRUE(svc_->Customisations().SetSkillEnabled("fenwyr-theme", false));
  ASSERT_TRUE(svc_->Customisations().SetSkillEnabled("never-off", true));
  EXPECT_EQ(Row("skills.disabled"), R"(["fenwyr-theme"])");
  EXPECT_FALSE(svc_->Customisations().ListSkills(a).value()[1].enabled);
  EXPECT_TRUE(svc_->Customisations().ListSkills(a).value()[0].enabled);
  EXPECT_TRUE(svc_->Customisations().ListSkills(b).value()[0].enabled);
  ASSERT_TRUE(svc_->Customisations().SetSkillEnabled("fenwyr-theme", true));
  // Removing the last id leaves an empty list in the row; the row itself stays.
  EXPECT_EQ(Row("skills.disabled"), "[]");

  // A stored value that is not a list of ids switches nothing off and is replaced at the next
  // change.
  Put("skills.disabled", "not json");
  EXPECT_TRUE(svc_->Customisations().ListSkills(a).value()[1].enabled);
  ASSERT_TRUE(svc_->Customisations().SetSkillEnabled("db", false));
  EXPECT_EQ(Row("skills.disabled"), R"(["db"])");

  // An empty root is an error, whereas a root that does not exist is simply a project without
  // skills.
  EXPECT_EQ(svc_->Customisations().ListSkills("").error().message(),
            "agentsvc: project root is empty");
  EXPECT_TRUE(svc_->Customisations().ListSkills(dir_.Join("none")).value().empty());
  EXPECT_EQ(svc_->Customisations().SetSkillEnabled("", true).error().message(),
            "agentsvc: skill id is empty");
  // Without storage a switch cannot be saved, but listing still works. Entry 0 is db, switched off
  // above in the other service's database, and it shows as enabled here because this service has
  // no row to read.
  auto bare = Service::New("");
  EXPECT_EQ(bare->Customisations().SetSkillEnabled("x", false).error().message(),
            "storage holder not initialized");
  EXPECT_TRUE(bare->Customisations().ListSkills(a).value()[0].enabled);
}

TEST_F(CustomisationsTest, CommandsAreKeptByTheirNormalisedName) {
  // Blanks and the leading slash are dropped from the name, so " / deploy " is kept as "deploy"
  // and the later "/deploy" updates it. Case is significant, so "Deploy" is a separate command and
  // four saves leave three entries.
  ASSERT_TRUE(svc_->Customisations().SaveUserCommand(" / deploy ", "Ship it", "Deploy <b>now</b>"));
  ASSERT_TRUE(svc_->Customisations().SaveUserCommand("Deploy", "other case", "p"));
  ASSERT_TRUE(svc_->Customisations().SaveUserCommand("/deploy", "updated", "again"));
  ASSERT_TRUE(svc_->Customisations().SaveUserCommand("alpha", "", ""));
  const auto list = svc_->Customisations().ListUserCommands().value();
  // The listing is in byte order, where upper case sorts before lower case: "Deploy", "alpha",
  // "deploy".
  EXPECT_EQ(list,
            (std::vector<UserCommandItem>{
                {"Deploy", "other case", "p"}, {"alpha", "", ""}, {"deploy", "updated", "again"}}));
  // Stored in the order they were first saved.
  EXPECT_EQ(Json::parse(Row("user.commands"))[0]["name"], "deploy");

  // Deleting an unknown name succeeds. "/Deploy" is normalised first and then matches by case, so
  // "deploy" survives and three entries become two.
  ASSERT_TRUE(svc_->Customisations().DeleteUserCommand("missing"));
  ASSERT_TRUE(svc_->Customisations().DeleteUserCommand("/Deploy"));
  EXPECT_EQ(svc_->Customisations().ListUserCommands().value().size(), 2u);
  // Each of these normalises to nothing, and both deleting and saving must refuse it.
  for (const char* empty : {"", " / ", "/"}) {
    EXPECT_EQ(svc_->Customisations().DeleteUserCommand(empty).error().message(),
              "agentsvc: command name is empty");
    EXPECT_EQ(svc_->Customisations().SaveUserCommand(empty, "d", "p").error().message(),
              "agentsvc: command name is empty");
  }

  // This is valid JSON of the wrong shape: an object where a list is expected. It reads as no
  // commands, and the next save replaces it whole.
  Put("user.commands", R"({"not":"a list"})");
  EXPECT_TRUE(svc_->Customisations().ListUserCommands().value().empty());
  ASSERT_TRUE(svc_->Customisations().SaveUserCommand("only", "d", "p"));
  EXPECT_EQ(Row("user.commands"), R"([{"name":"only","description":"d","prompt":"p"}])");

  // Unlike the skill listing, listing commands has no default to fall back on and reports the
  // missing storage.
  auto bare = Service::New("");
  EXPECT_EQ(bare->Customisations().ListUserCommands().error().message(),
            "storage holder not initialized");
  EXPECT_EQ(bare->Customisations().SaveUserCommand("x", "", "").error().message(),
            "storage holder not initialized");
}

TEST_F(CustomisationsTest, StoringACommandRenamesItInPlaceAndNeverOverwritesAnother) {
  auto& c = svc_->Customisations();
  ASSERT_TRUE(c.SaveUserCommand("alpha", "a", "alpha prompt"));
  ASSERT_TRUE(c.SaveUserCommand("beta", "b", "beta prompt"));
  const std::vector<UserCommandItem> both{{"alpha", "a", "alpha prompt"},
                                          {"beta", "b", "beta prompt"}};
  // A rename or a new command onto a taken name changes nothing.
  for (const auto& [original, name] : std::vector<std::pair<std::string, std::string>>{
           {"alpha", "beta"}, {"/alpha", " /beta "}, {"", "beta"}, {"gone", "beta"}}) {
    // The pairs cover a plain rename, the same rename in unnormalised spelling, a new command, and
    // an original that is not in the list. The error quotes the normalised name in all four.
    SCOPED_TRACE(testing::Message() << original << " -> " << name);
    EXPECT_EQ(c.StoreUserCommand(original, name, "x", "y").error().message(),
              "agentsvc: a command named \"beta\" already exists");
    EXPECT_EQ(c.ListUserCommands().value(), both);
  }
  EXPECT_EQ(c.StoreUserCommand("alpha", " / ", "x", "y").error().message(),
            "agentsvc: command name is empty");

  // Kept under its own name, renamed in its place, and a new one appended.
  ASSERT_TRUE(c.StoreUserCommand("beta", "beta", "b2", "beta 2"));
  // The original name is normalised too, so "/alpha" finds alpha, and gamma takes over its place
  // at the front.
  ASSERT_TRUE(c.StoreUserCommand("/alpha", "gamma", "g", "gamma prompt"));
  ASSERT_TRUE(c.StoreUserCommand("", "delta", "", "d"));
  // An original that is not found counts as a new command and goes to the end.
  ASSERT_TRUE(c.StoreUserCommand("missing", "omega", "", "o"));
  // Compares the raw row because the listing is sorted and would hide whether gamma kept alpha's
  // position.
  EXPECT_EQ(Json::parse(Row("user.commands")),
            Json::parse(R"([{"name":"gamma","description":"g","prompt":"gamma prompt"},
                            {"name":"beta","description":"b2","prompt":"beta 2"},
                            {"name":"delta","description":"","prompt":"d"},
                            {"name":"omega","description":"","prompt":"o"}])"));
}

TEST_F(CustomisationsTest, DirectivesAreClampedStoredPerProjectAndMerged) {
  // 7998 bytes, then a three-byte character across the limit.
  const std::string cut = std::string(7998, 'a') + "\xe4\xb8\xad";
  // The limit is 8000 bytes and the text has 8001. Cutting at the limit would leave two bytes of a
  // three-byte character, so the whole character goes and 7998 bytes remain.
  EXPECT_EQ(ClampDirectivesText(cut), std::string(7998, 'a'));
  EXPECT_EQ(ClampDirectivesText(std::string(8000, 'b') + "c"), std::string(8000, 'b'));
  EXPECT_EQ(ClampDirectivesText("   "), "");
  // Both sides are trimmed and joined by a blank line; an empty side adds no separator.
  EXPECT_EQ(MergeUserDirectives(" g ", " p "), "g\n\np");
  EXPECT_EQ(MergeUserDirectives("", " p "), "p");
  EXPECT_EQ(MergeUserDirectives("g", ""), "g");

  ASSERT_TRUE(svc_->Customisations().SetGlobalUserDirectives(cut));
  EXPECT_EQ(svc_->Customisations().GetGlobalUserDirectives(), std::string(7998, 'a'));
  ASSERT_TRUE(svc_->Customisations().SetGlobalUserDirectives("  Be brief. "));
  // The root is trimmed before it is used, but its case and a trailing slash still matter, as the
  // lookups below show.
  ASSERT_TRUE(svc_->Customisations().SetProjectUserDirectives(" /srv/App ", "Use make."));
  EXPECT_EQ(svc_->Customisations().GetProjectUserDirectives("/srv/App"), "Use make.");
  // Another spelling of the folder is another project.
  EXPECT_EQ(svc_->Customisations().GetProjectUserDirectives("/srv/app"), "");
  EXPECT_EQ(svc_->Customisations().GetProjectUserDirectives("/srv/App/"), "");
  EXPECT_EQ(svc_->Customisations().GetMergedUserDirectives("/srv/App"), "Be brief.\n\nUse make.");
  EXPECT_EQ(svc_->Customisations().GetMergedUserDirectives("/elsewhere"), "Be brief.");
  const std::string key = ProjectUserDirectivesKey("/srv/App");
  // The key is the prefix and 32 more characters; the row itself records which root it belongs to.
  EXPECT_EQ(key.size(), std::string("user_directives_p:").size() + 32);
  EXPECT_EQ(Row(key), R"({"project_root":"/srv/App","text":"Use make."})");
  EXPECT_EQ(Row("user_directives"), R"({"text":"Be brief."})");
  ASSERT_TRUE(svc_->Customisations().SetProjectUserDirectives("/srv/App", "   "));
  // Blank text clears the directive but keeps the row.
  EXPECT_EQ(Row(key), R"({"project_root":"/srv/App","text":""})");

  Put("user_directives", "garbage");
  EXPECT_EQ(svc_->Customisations().GetGlobalUserDirectives(), "");
  auto bare = Service::New("");
  // Without storage the setter still reports success, unlike saving a command, and the getter
  // gives empty text.
  EXPECT_TRUE(bare->Customisations().SetGlobalUserDirectives("x"));
  EXPECT_EQ(bare->Customisations().GetGlobalUserDirectives(), "");
}

}  // namespace
}  // namespace fenwyr::agentsvc
