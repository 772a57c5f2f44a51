// The project, knowledge and routine services' bound methods, called by name with JSON arguments
// as the interface calls them.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/app/bindings.h"
#include "internal/services/knowledgesvc/knowledgesvc.h"
#include "internal/services/projectsvc/projectsvc.h"
#include "internal/services/routinesvc/routinesvc.h"
#include "tests/knowledge/peer_tokens.h"

namespace fenwyr {
namespace {

using base::Json;

// Each prefix ends in a dot, so a test appends the bare method name and passes the whole string to
// Call or ErrorOf. Those look it up in the binder that Bind fills, hand the arguments over as one
// JSON array in parameter order, and get back JSON or an error. The project service works on a
// database file in a temporary directory, while the knowledge and routine services talk to the
// fake service at the peer's URL.
constexpr char kProjects[] = "fenwyr/internal/services/projectsvc.Service.";
constexpr char kKnowledge[] = "fenwyr/internal/services/knowledgesvc.Service.";
constexpr char kRoutines[] = "fenwyr/internal/services/routinesvc.Service.";

class BoundServicesTest : public SignedInPeerTest {
 protected:
  // Bind comes last because it hands out raw pointers to all three services, so each must exist by
  // then.
  void SetUp() override {
    SignedInPeerTest::SetUp();
    OpenDB();
    knowledge_ = std::make_unique<knowledgesvc::Service>(tokens_, peer_->URL());
    routines_ = std::make_unique<routinesvc::Service>(tokens_, peer_->URL());
    Bind();
  }
  // Also used to reopen the same file within a test. The project service is built from *holder_,
  // so the two are replaced together; a new holder with the old service would leave that service
  // on a destroyed one. The assertion leaves only this method, not its caller.
  void OpenDB() {
    auto db = storage::Open(db_dir_.Join("fenwyr.db"));
    ASSERT_TRUE(db) << db.error().message();
    holder_ = std::make_unique<storage::Holder>(*db);
    projects_ = std::make_unique<projectsvc::Service>(*holder_);
  }
  // Starts from an empty binder each time. It is given plain pointers, so it must be rebuilt after
  // anything that replaces a service, as OpenDB does with projects_.
  void Bind() {
    binder_ = std::make_unique<shell::Binder>();
    ASSERT_TRUE(app::BindInterfaceServices(*binder_, app::Services{.projects = projects_.get(),
                                                                   .knowledge = knowledge_.get(),
                                                                   .routines = routines_.get()}));
  }
  // `args` by value: a braced {x} must make a one-element array, where a reference binds to x.
  // NOLINTNEXTLINE(performance-unnecessary-value-param)
  Json Call(const std::string& name, Json args = Json::array()) {
    // A failed call is recorded but does not stop the test, since ASSERT cannot be used in a
    // method that returns a value; the caller then goes on with a null Json. The error is read
    // only when the expectation fails.
    auto r = binder_->CallByName(base::Context(), name, args);
    EXPECT_TRUE(r) << name << ": " << r.error().message();
    return r ? *r : Json();
  }
  // `args` by value: a braced {x} must make a one-element array, where a reference binds to x.
  // NOLINTNEXTLINE(performance-unnecessary-value-param)
  std::string ErrorOf(const std::string& name, Json args) {
    // An unexpected success comes back as "(no error) " and the result, so a failed comparison
    // shows what the call returned.
    auto r = binder_->CallByName(base::Context(), name, args);
    return r ? "(no error) " + r->dump() : r.error().message();
  }

  // Members are destroyed in reverse order: the binder before the services it points to, the
  // project service before its holder, and the directories last. A member that others point to
  // belongs above them.
  storage::testing::TempDir db_dir_, work_;
  std::unique_ptr<storage::Holder> holder_;
  std::unique_ptr<projectsvc::Service> projects_;
  std::unique_ptr<knowledgesvc::Service> knowledge_;
  std::unique_ptr<routinesvc::Service> routines_;
  std::unique_ptr<shell::Binder> binder_;
};

TEST_F(BoundServicesTest, AProjectWithRulesSurvivesARestartAndIsRemoved) {
  const std::string p = std::string(kProjects);
  Json project = Call(p + "AddProject", {"App", work_.path()});
  const std::string id = project["id"];
  Call(p + "AddAuthRule", {id, "write_file", "always_deny"});
  Json rule = Call(p + "AddCommandRule", {id, "git", "push*"});
  Call(p + "UpdateCommandRule", {id, rule["id"], false});
  Call(p + "AddSensitivePolicy", {id, "*.pem", ""});
  // The values given here are looked for again after the restart, "deep" as the default model
  // family and 14 as the snapshot retention.
  Call(p + "UpdateProject", {id, "App", "active", "deep", "", 14});
  EXPECT_EQ(Call(p + "ListToolExecutions", {id, 0}), Json::array());
  EXPECT_EQ(Call(p + "ListTimelineEvents", {id, 20}), Json::array());

  // The open database is closed first, so what is read below comes from the file and not from a
  // live handle. Bind must follow OpenDB, because the old binder still points to the replaced
  // project service.
  ASSERT_TRUE(holder_->Current()->Close());
  OpenDB();
  Bind();
  Json cfg = Call(p + "GetWorkspaceConfig", {id});
  EXPECT_EQ(cfg["project"]["defaultModelFamily"], "deep");
  EXPECT_EQ(cfg["project"]["snapshotRetention"], 14);
  EXPECT_EQ(cfg["authRules"][0]["mode"], "always_deny");
  EXPECT_EQ(cfg["commandRules"][0]["enabled"], false);
  // The policy was added with an empty action, which reads back as "redact".
  EXPECT_EQ(cfg["sensitiveRules"][0]["action"], "redact");
  EXPECT_EQ(Call(p + "ListProjects").size(), 1u);

  Call(p + "RemoveProject", {id});
  EXPECT_EQ(Call(p + "ListProjects"), Json::array());
  // The project's command rules go with it. Listing them for the removed id gives an empty array,
  // whereas GetProject for the same id is an error.
  EXPECT_EQ(Call(p + "ListCommandRules", {id}), Json::array());
  EXPECT_EQ(ErrorOf(p + "GetProject", {id}), "get project: record not found");
}

TEST_F(BoundServicesTest, KnowledgeEntriesThroughTheInterface) {
  const std::string k = std::string(kKnowledge);
  Json col = Call(k + "UpsertCollection",
                  {"", "Ops", "", Json::array({{{"tag", "oncall"}, {"can_read", true}}})});
  // The access entry was sent without can_write, and a missing permission reads as false.
  EXPECT_EQ(col["acls"][0]["can_write"], false);
  Json entry = Call(k + "UpsertEntry", {"", col["id"], "Disk", "df -h", Json::array({"disk"})});
  // The reply is a pair, [entries, total], so [1] is the total here and [0][0] below is the first
  // hit.
  EXPECT_EQ(Call(k + "ListEntries", {col["id"], "", 1, 20})[1], 1);
  EXPECT_EQ(Call(k + "SearchEntries", {"df", "", "", 1, 20})[0][0]["id"], entry["id"]);
  Json copy = Call(k + "ForkPersonalEntry", {entry["id"]});
  Call(k + "UpdatePersonalEntry", {copy["id"], "Disk", "mine", Json::array()});
  // Passing an existing id edits the entry instead of adding one. This takes it from version 1 to
  // 2, which makes the copy forked at version 1 stale.
  Call(k + "UpsertEntry", {entry["id"], col["id"], "Disk", "df -h; du", Json::array()});
  EXPECT_EQ(Call(k + "ListPersonalEntries")[0]["stale"], true);
  // With true, the source's text replaces the copy's own "mine".
  EXPECT_EQ(Call(k + "RebasePersonalEntry", {copy["id"], true})["body"], "df -h; du");
  EXPECT_EQ(Call(k + "GetEntry", {entry["id"]})["version"], 2);
  Call(k + "DeletePersonalEntry", {copy["id"]});
  Call(k + "DeleteEntry", {entry["id"]});
  Call(k + "DeleteCollection", {col["id"]});
  EXPECT_EQ(Call(k + "ListCollections"), Json::array());
}

TEST_F(BoundServicesTest, RoutinesThroughTheInterface) {
  const std::string r = std::string(kRoutines);
  Json id = Call(r + "UpsertRoutine", {{{"project_root", work_.path()},
                                        {"name", "Logs"},
                                        {"instructions", "read the logs"},
                                        {"permissions", nullptr},
                                        {"enabled", true}}});
  // The reply is the id itself, not a record, and every later call needs it, so the test stops
  // here if it is anything else.
  ASSERT_TRUE(id.is_string());
  EXPECT_EQ(Call(r + "ListRoutines", {work_.path(), false})[0]["permissions"], nullptr);
  // The text is a heading with the routine's name and scope, then the instructions, with no line
  // break at the end.
  EXPECT_EQ(Call(r + "EnabledRoutineInstructions", {work_.path()}),
            "## 套路：Logs（本项目）\nread the logs");
  Call(r + "SetRoutineEnabled", {id, false});
  // A disabled routine adds no text, not even its heading, yet GetRoutine below still finds it.
  EXPECT_EQ(Call(r + "EnabledRoutineInstructions", {work_.path()}), "");
  EXPECT_EQ(Call(r + "GetRoutine", {id})["enabled"], false);
  Call(r + "DeleteRoutine", {id});
  EXPECT_EQ(Call(r + "ListRoutines", {work_.path(), true}), Json::array());
}

}  // namespace
}  // namespace fenwyr
