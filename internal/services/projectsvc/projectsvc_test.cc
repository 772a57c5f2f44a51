/*
 * Runs the project service against a real database file in a temporary folder. The tests cover
 * which folders may become project roots, how projects and their rules are stored, listed and
 * deleted, and how tool executions are limited and turned into timeline events. The fixture points
 * HOME and the application data folder at scratch folders, so the refusal rules can be tried
 * without touching the user's own. Most data goes in through the service; rows it would refuse,
 * and executions, are written straight to storage. Two tests without the fixture check truncation
 * and path containment.
 */
#include "internal/services/projectsvc/projectsvc.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "internal/base/ids.h"
#include "internal/services/projectsvc/ownedroot.h"
#include "internal/storage/models.h"
#include "internal/storage/storage_testing.h"

namespace fenwyr::projectsvc {
namespace {

namespace fs = std::filesystem;
using base::Json;

class ProjectSvcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // getenv may return null, which a std::string cannot be built from, so an unset HOME is
    // remembered as empty. The value is copied before setenv replaces it.
    old_home_ = getenv("HOME") ? getenv("HOME") : "";
    ::setenv("HOME", home_.path().c_str(), 1);
    // Both client folders exist from the start, so a refusal in these tests comes from the
    // ownership rule and not from a missing path.
    fs::create_directories(home_.Join(".fenwyr"));
    fs::create_directories(app_data_.Join("Fenwyr"));
    OpenDB();
  }
  void TearDown() override { ::setenv("HOME", old_home_.c_str(), 1); }

  // Builds a new holder and service over the same file each time, so rows written earlier are
  // still there. It returns void because ASSERT_TRUE can only be used in such a function.
  void OpenDB() {
    auto db = storage::Open(db_dir_.Join("fenwyr.db"));
    ASSERT_TRUE(db) << db.error().message();
    holder_ = std::make_unique<storage::Holder>(*db);
    svc_ = std::make_unique<Service>(*holder_);
  }
  // Closes the database before opening it again. What a test reads afterwards comes from the file,
  // not from anything the old service held in memory.
  void Restart() {
    ASSERT_TRUE(holder_->Current()->Close());
    OpenDB();
  }
  // Asks the holder on each call, so it follows the database after a reopen; a reference kept
  // across Restart would point at the closed one.
  storage::Conn& Conn() { return holder_->Current()->conn(); }

  // A folder under the work directory, made with its parents.
  std::string Folder(const std::string& rel) {
    fs::create_directories(work_.Join(rel));
    return work_.Join(rel);
  }
  // Uses EXPECT because ASSERT cannot return from a function with a result; on failure the test
  // goes on with an empty id.
  std::string AddedID(const std::string& path) {
    auto p = svc_->AddProject(ctx_, "p", path);
    EXPECT_TRUE(p) << p.error().message();
    return p ? p->id : "";
  }
  // Inserts a project row as an older client might have left it.
  std::string InsertRow(const std::string& path) {
    // Writing through storage skips the checks of AddProject, so the row may name a folder that
    // the service would refuse. The listing tests depend on that.
    storage::Project row{.id = base::NewID(), .name = "old", .path = path};
    EXPECT_TRUE(storage::Insert(Conn(), row));
    return row.id;
  }
  // The id is made from the time alone: 3 gives "exec-3". Rows in one test therefore need
  // different times, even when they belong to different projects.
  void InsertExecution(const std::string& project_id, int64_t created_at,
                       const std::string& target = "", const std::string& summary = "",
                       bool ok = true) {
    storage::ToolExecution row{.id = "exec-" + std::to_string(created_at),
                               .session_id = "s1",
                               .project_id = project_id,
                               .tool_name = "read_file",
                               .target_path = target,
                               .result_success = ok,
                               .result_summary = summary,
                               .created_at = created_at};
    ASSERT_TRUE(storage::Insert(Conn(), row));
  }
  // Returns -1 when the query fails or yields no value, so a broken query cannot pass for an empty
  // table.
  int64_t Count(const std::string& table) {
    auto v = Conn().QueryValue("SELECT COUNT(*) FROM " + storage::QuoteIdent(table));
    return v && *v ? std::get<int64_t>(**v) : -1;
  }

  // Declared before the holder and the service, so the folders are destroyed after them and
  // outlive the open database.
  storage::testing::TempDir home_, app_data_, db_dir_, work_;
  // Reads app_data_ while being initialised, so it has to stay below it.
  storage::testing::ScopedAppData scoped_app_data_{app_data_.path()};
  std::string old_home_;
  std::unique_ptr<storage::Holder> holder_;
  std::unique_ptr<Service> svc_;
  base::Context ctx_;
};

TEST_F(ProjectSvcTest, AddProjectChecksThePath) {
  const std::string real = Folder("real");
  Folder("real/sub");
  fs::create_directory_symlink(real, work_.Join("link"));
  std::ofstream(work_.Join("file.txt")) << "x";
  // An empty want_error means the path must be accepted, and want_path is then the exact text to
  // be stored.
  struct Case {
    std::string name, path, want_path, want_error;
  };
  // The link is tried both as the last element and as a parent, because "link/sub" reaches a real
  // folder through it. Several rows register the same folder again, which is allowed.
  const Case cases[] = {
      {"", real, "", "project name required"},
      {"n", "", "", "project path required"},
      {"n", real, real, ""},
      {"n", real + "/", real, ""},
      // ".." is resolved on the text, so what is stored names the folder without it.
      {"n", real + "/sub/../sub", real + "/sub", ""},
      {"n", work_.Join("missing"), "", "path does not exist: no such file or directory"},
      {"n", work_.Join("file.txt"), "", "path is not a directory"},
      {"n", work_.Join("link"), "", "project root must be real path, not symlink"},
      {"n", work_.Join("link/sub"), "", "project root must be real path, not symlink"},
      // Text cleaning drops "link/.." before the links are looked at: this is the work folder.
      {"n", work_.Join("link/../real"), real, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto p = svc_->AddProject(ctx_, c.name, c.path);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->path, c.want_path);
  }
}

TEST_F(ProjectSvcTest, RelativePathRegistersAsAbsolute) {
  const std::string real = Folder("rel/here");
  const auto cwd = fs::current_path();
  fs::current_path(work_.path());
  auto p = svc_->AddProject(ctx_, "n", "rel/./here");
  // The current directory belongs to the whole process. It is restored before the assertion, since
  // a failed ASSERT returns at once and would leave later tests in a folder that is about to be
  // deleted.
  fs::current_path(cwd);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->path, real);
}

TEST_F(ProjectSvcTest, TheClientsOwnFoldersAreRefused) {
  const std::string data_dir = app_data_.Join("Fenwyr");
  const std::string exe_dir = ExecutableDir();
  // An empty path would make the fs::canonical call in the table throw instead of failing with a
  // clear message.
  ASSERT_FALSE(exe_dir.empty());
  // The refused subfolders are created too, so that they differ from accepted folders only in
  // where they lie.
  fs::create_directories(data_dir + "/logs");
  fs::create_directories(db_dir_.Join("snapshots"));
  fs::create_directories(home_.Join(".fenwyr/inner"));
  const std::string state =
      "project root must not be inside the client data or credential directory";
  const std::string holds = "project root must not contain the client data or credential directory";
  const std::string install =
      "project root must not be inside the client install directory or update cache";
  struct Case {
    std::string path, want_error;
  };
  // The executable's folder is made canonical because a link in it could bring the symlink error
  // instead of the install one. "x.Update-CAS" is refused in spite of its capitals, and through a
  // folder below it, so that name is matched without regard to case, unlike the data folder's.
  const Case cases[] = {
      {data_dir, state},
      {data_dir + "/logs", state},
      {home_.Join(".fenwyr"), state},
      {home_.Join(".fenwyr/inner"), state},
      // A root that holds them would hand them to the agent as well.
      {home_.path(), holds},
      {app_data_.path(), holds},
      {"/", holds},
      {fs::canonical(exe_dir).string(), install},
      {Folder("x.Update-CAS/inner"), install},
      // Neighbours that only share a prefix or differ in letter case are other folders.
      {Folder("Fenwyr2"), ""},
      // The database's folder is the user's, wherever the database lives.
      {db_dir_.path(), ""},
      {db_dir_.Join("snapshots"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto p = svc_->AddProject(ctx_, "n", c.path);
    if (c.want_error.empty()) {
      EXPECT_TRUE(p) << p.error().message();
    } else {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().message(), c.want_error);
    }
  }
  // Case matters on Linux: "fenwyr" beside "Fenwyr" is not the data folder.
  fs::create_directories(app_data_.Join("fenwyr"));
  EXPECT_TRUE(svc_->AddProject(ctx_, "n", app_data_.Join("fenwyr")));
}

TEST_F(ProjectSvcTest, ListingDropsRowsOfClientFoldersWithTheirRules) {
  const std::string kept = AddedID(Folder("kept"));
  // These two rows could not be added through the service. The "a.update-cas" folder is never
  // created on disk, and its row must go all the same.
  const std::string in_data = InsertRow(app_data_.Join("Fenwyr"));
  const std::string in_cache = InsertRow(work_.Join("a.update-cas"));
  ASSERT_TRUE(svc_->AddAuthRule(ctx_, in_data, "write_file", ""));
  ASSERT_TRUE(svc_->AddSensitivePolicy(ctx_, in_cache, "*.pem", "block"));
  // The kept project has a rule of its own, so a cleanup that emptied the rule tables without
  // looking at the project would be noticed.
  ASSERT_TRUE(svc_->AddCommandRule(ctx_, kept, "ls", ""));

  auto list = svc_->ListProjects(ctx_);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].id, kept);
  // The tables are counted directly to show that listing deletes the rows and their rules, rather
  // than just leaving them out of the result.
  EXPECT_EQ(Count("projects"), 1);
  EXPECT_EQ(Count("workspace_auth_rules"), 0);
  EXPECT_EQ(Count("workspace_sensitive_policies"), 0);
  EXPECT_EQ(Count("workspace_command_rules"), 1);
}

TEST_F(ProjectSvcTest, ADatabaseMovedAmongProjectsKeepsThemAndTheirRules) {
  const std::string docs = Folder("Documents");
  const std::string outer = AddedID(docs);
  const std::string inner = AddedID(Folder("Documents/app"));
  ASSERT_TRUE(svc_->AddAuthRule(ctx_, inner, "write_file", ""));
  // An older client may have registered a home folder; listing it must not delete it.
  const std::string home = InsertRow(home_.path());

  // The user saves the database as ~/Documents/fenwyr.db.
  ASSERT_TRUE(holder_->Current()->Close());
  // SQLite may keep committed rows in the "-wal" file, so the side files move along with the
  // database. They may be absent after a clean close, hence the error code that is ignored; if the
  // main file failed to move, the id check below would fail.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code ec;
    fs::rename(db_dir_.Join("fenwyr.db") + suffix, docs + "/fenwyr.db" + suffix, ec);
  }
  // OpenDB would go back to the old path, so the holder and service are built here by hand.
  auto db = storage::Open(docs + "/fenwyr.db");
  ASSERT_TRUE(db) << db.error().message();
  holder_ = std::make_unique<storage::Holder>(*db);
  svc_ = std::make_unique<Service>(*holder_);

  // A listing may delete rows, so the second round shows that the first one removed nothing.
  for (int round = 0; round < 2; ++round) {
    auto list = svc_->ListProjects(ctx_);
    ASSERT_TRUE(list) << list.error().message();
    std::set<std::string> ids;
    for (const auto& p : *list) ids.insert(p.id);
    // The home folder contains the credential folder, so AddProject would refuse it, yet its
    // existing row stays: listing drops roots inside client folders, not roots that hold them. A
    // set is compared because order does not matter here.
    EXPECT_EQ(ids, (std::set<std::string>{outer, inner, home}));
  }
  EXPECT_EQ(Count("workspace_auth_rules"), 1);
  EXPECT_TRUE(svc_->AddProject(ctx_, "n", Folder("Documents/other")));
}

TEST_F(ProjectSvcTest, AddShowsOnlyWhatWasGivenAndReadShowsTheDefaults) {
  const std::string path = Folder("p");
  auto added = svc_->AddProject(ctx_, "Name", path);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->id.size(), 32u);
  // The value returned by AddProject still has an empty status and a retention of 0. Reading the
  // same project back gives "active" and 30.
  EXPECT_EQ(Json(*added)["status"], "");
  EXPECT_EQ(Json(*added)["snapshotRetention"], 0);
  // Name and path need not be unique: adding the same pair again makes a second project with its
  // own id.
  auto again = svc_->AddProject(ctx_, "Name", path);
  ASSERT_TRUE(again);
  EXPECT_NE(again->id, added->id);

  auto got = svc_->GetProject(ctx_, added->id);
  ASSERT_TRUE(got);
  Json j = *got;
  EXPECT_EQ(j["status"], "active");
  EXPECT_EQ(j["snapshotRetention"], 30);
  EXPECT_GT(j["createdAt"].get<int64_t>(), 0);
  EXPECT_EQ(svc_->GetProject(ctx_, "nope").error().message(), "get project: record not found");

  // The empty name is stored as given and does not mean "leave unchanged".
  ASSERT_TRUE(svc_->UpdateProject(ctx_, added->id, "", "archived", "deep", "node_modules", 7));
  // Updating an unknown id reports success. The reads that follow show that the existing project
  // was not touched by it.
  ASSERT_TRUE(svc_->UpdateProject(ctx_, "unknown", "x", "x", "x", "x", 1));
  got = svc_->GetProject(ctx_, added->id);
  EXPECT_EQ(got->name, "");
  EXPECT_EQ(got->status, "archived");
  EXPECT_EQ(got->default_model_family, "deep");
  EXPECT_EQ(got->ignore_patterns, "node_modules");
  EXPECT_EQ(got->snapshot_retention, 7);
}

TEST_F(ProjectSvcTest, RulesKeepTheirDefaultsAndSurviveARestart) {
  const std::string id = AddedID(Folder("p"));
  auto auth = svc_->AddAuthRule(ctx_, id, "write_file", "");
  ASSERT_TRUE(auth);
  // Comparing the whole object also fails on an extra key. The empty mode passed in has become
  // "always_ask".
  EXPECT_EQ(Json(*auth), (Json{{"id", auth->id},
                               {"projectId", id},
                               {"toolName", "write_file"},
                               {"mode", "always_ask"}}));
  auto policy = svc_->AddSensitivePolicy(ctx_, id, "*.key", "");
  ASSERT_TRUE(policy);
  EXPECT_EQ(policy->action, "redact");
  auto command = svc_->AddCommandRule(ctx_, id, "git", "status*");
  ASSERT_TRUE(command);
  EXPECT_TRUE(command->enabled);
  ASSERT_TRUE(svc_->UpdateCommandRule(ctx_, id, command->id, false));
  // A rule id under another project's id is not that project's rule.
  ASSERT_TRUE(svc_->RemoveAuthRule(ctx_, "other", auth->id));
  ASSERT_TRUE(svc_->UpdateCommandRule(ctx_, "other", command->id, true));

  Restart();
  auto cfg = svc_->GetWorkspaceConfig(ctx_, id);
  ASSERT_TRUE(cfg) << cfg.error().message();
  ASSERT_EQ(cfg->auth_rules.size(), 1u);
  ASSERT_EQ(cfg->command_rules.size(), 1u);
  // False proves two things: the project's own update was saved, and the one sent under "other"
  // did not switch the rule on again.
  EXPECT_FALSE(cfg->command_rules[0].enabled);
  EXPECT_EQ(cfg->command_rules[0].arg_pattern, "status*");
  ASSERT_EQ(cfg->sensitive_rules.size(), 1u);
  Json j = *cfg;
  EXPECT_EQ(j["project"]["id"], id);
  EXPECT_EQ(j["sensitiveRules"][0]["pattern"], "*.key");

  ASSERT_TRUE(svc_->RemoveAuthRule(ctx_, id, auth->id));
  ASSERT_TRUE(svc_->RemoveCommandRule(ctx_, id, command->id));
  ASSERT_TRUE(svc_->RemoveSensitivePolicy(ctx_, id, policy->id));
  for (auto n : {svc_->ListAuthRules(ctx_, id)->size(), svc_->ListCommandRules(ctx_, id)->size(),
                 svc_->ListSensitivePolicies(ctx_, id)->size()}) {
    EXPECT_EQ(n, 0u);
  }
  EXPECT_EQ(Json(*svc_->ListAuthRules(ctx_, id)), Json::array()) << "never null";
}

TEST_F(ProjectSvcTest, RemovingAProjectRemovesItsRulesAndKeepsItsExecutions) {
  const std::string gone = AddedID(Folder("gone"));
  const std::string other = AddedID(Folder("other"));
  // Both projects get the same three rules, so each table holds two rows before the removal. A
  // count of 1 afterwards rules out both a missed delete and one that ignores the project.
  for (const auto& id : {gone, other}) {
    ASSERT_TRUE(svc_->AddAuthRule(ctx_, id, "run_command", "always_deny"));
    ASSERT_TRUE(svc_->AddCommandRule(ctx_, id, "rm", "-rf*"));
    ASSERT_TRUE(svc_->AddSensitivePolicy(ctx_, id, ".env", "block"));
  }
  InsertExecution(gone, 1000);
  ASSERT_TRUE(svc_->RemoveProject(ctx_, gone));
  EXPECT_FALSE(svc_->GetProject(ctx_, gone));
  EXPECT_EQ(Count("workspace_auth_rules"), 1);
  EXPECT_EQ(Count("workspace_command_rules"), 1);
  EXPECT_EQ(Count("workspace_sensitive_policies"), 1);
  EXPECT_EQ(svc_->ListAuthRules(ctx_, other)->size(), 1u);
  // The execution is still listed under the removed project's id. The limit of 0 selects the
  // default, which is ample for one row.
  EXPECT_EQ(svc_->ListToolExecutions(ctx_, gone, 0)->size(), 1u);
}

TEST_F(ProjectSvcTest, UnreadableRuleListFailsTheWorkspaceConfig) {
  const std::string id = AddedID(Folder("p"));
  ASSERT_TRUE(svc_->AddAuthRule(ctx_, id, "write_file", "always_deny"));
  struct Case {
    const char* table;
    const char* prefix;
  };
  // Dropped tables stay dropped, so the order matters. The config reads auth rules first, then
  // command rules, then sensitive policies, and reports the first failure. Dropping them in
  // reverse makes the newest gap the first one met: in round two both policies and command rules
  // are gone, and the error names command rules.
  for (const Case& c : {Case{"workspace_sensitive_policies", "list sensitive policies: "},
                        Case{"workspace_command_rules", "list command rules: "},
                        Case{"workspace_auth_rules", "list auth rules: "}}) {
    SCOPED_TRACE(c.table);
    ASSERT_TRUE(Conn().Exec(std::string("DROP TABLE ") + storage::QuoteIdent(c.table)));
    auto cfg = svc_->GetWorkspaceConfig(ctx_, id);
    ASSERT_FALSE(cfg);
    // rfind with position 0 can only match at the start, so this is a prefix test; the rest of the
    // message comes from the database.
    EXPECT_EQ(cfg.error().message().rfind(c.prefix, 0), 0u) << cfg.error().message();
  }
  // All three rule tables are gone by now, so this error shows that the project is looked up
  // before any rules.
  EXPECT_EQ(svc_->GetWorkspaceConfig(ctx_, "nope").error().message(),
            "get project: record not found");
}

TEST_F(ProjectSvcTest, ToolExecutionLimits) {
  // 201 rows are one more than the largest accepted limit, so a limit of 200 has to leave one out.
  for (int64_t t = 1; t <= 201; ++t) InsertExecution("p1", t);
  // Newer than every row of "p1": if the project filter failed, the front row would have time 500
  // instead of 201.
  InsertExecution("p2", 500);
  struct Case {
    int64_t limit;
    size_t want;
  };
  // A limit outside 1 to 200 falls back to 50 and is not clamped: 201 gives 50 rows, not 200.
  for (const Case& c : {Case{0, 50}, Case{-1, 50}, Case{201, 50}, Case{200, 200}, Case{1, 1}}) {
    SCOPED_TRACE(c.limit);
    auto list = svc_->ListToolExecutions(ctx_, "p1", c.limit);
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_EQ(list->size(), c.want);
    EXPECT_EQ(list->front().created_at, 201) << "newest first";
  }
  EXPECT_EQ(svc_->ListToolExecutions(ctx_, "", 10).error().message(), "project id required");
  EXPECT_EQ(svc_->ListTimelineEvents(ctx_, "", 10).error().message(), "project id required");
}

TEST_F(ProjectSvcTest, TimelineEventsDescribeTheExecutions) {
  const std::string s160(160, 'a');
  // 157 + 4 = 161 bytes, one over the limit. The cut keeps the 157 b's and adds "...", which makes
  // 160 again.
  const std::string s161 = std::string(157, 'b') + "cccc";
  InsertExecution("p", 3, "/srv/app/main.go", s161, true);
  InsertExecution("p", 2, "", s160, false);
  InsertExecution("p", 1, "", s161, true);
  auto events = svc_->ListTimelineEvents(ctx_, "p", 20);
  ASSERT_TRUE(events) << events.error().message();
  ASSERT_EQ(events->size(), 3u);
  // The target path wins over the summary when both are set; the other two rows have no target and
  // show their summary.
  EXPECT_EQ(Json((*events)[0]), (Json{{"id", "exec-3"},
                                      {"type", "tool_call"},
                                      {"title", "read_file"},
                                      {"description", "/srv/app/main.go"},
                                      {"status", "ok"},
                                      {"timestamp", 3}}));
  // Exactly 160 bytes, so it comes through unchanged.
  EXPECT_EQ((*events)[1].description, s160);
  EXPECT_EQ((*events)[1].status, "error");
  EXPECT_EQ((*events)[2].description, std::string(157, 'b') + "...");
}

TEST(TruncateTest, CountsBytesNotCharacters) {
  // 80 two-byte characters fit exactly; one more byte does not.
  std::string two_byte;
  for (int i = 0; i < 80; ++i) two_byte += "é";
  EXPECT_EQ(Truncate(two_byte), two_byte);
  // 80 × 2 + 1 = 161 bytes, so the text is cut. The result, dots included, fills the limit
  // exactly.
  EXPECT_EQ(Truncate(two_byte + "x").size(), kSummaryBytes);
  EXPECT_EQ(Truncate(""), "");
}

TEST(IsWithinTest, WholeElementsAndCase) {
  struct Case {
    const char *path, *dir;
    bool want;
  };
  // A folder counts as within itself, but a parent is not within its child. "/" already ends in a
  // slash, so a plain "dir plus slash" prefix test would miss "/x". An empty path is within
  // nothing here.
  const Case cases[] = {
      {"/a/b", "/a/b", true},  {"/a/b/c", "/a/b", true}, {"/a/bc", "/a/b", false},
      {"/a/B", "/a/b", false}, {"/a", "/a/b", false},    {"/x", "/", true},
      {"", "/a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsWithin(c.path, c.dir), c.want) << c.path << " " << c.dir;
}

}  // namespace
}  // namespace fenwyr::projectsvc
