/*
 * Runs the typed row helpers and the schema migration against real database files in a temporary
 * directory. The fixture calls Open for each test, so the tables and the single settings row exist
 * before a test body starts. The bodies then write through Insert, Update and UpsertPreference and
 * read back either through the typed selects or through raw SQL, which shows what was really
 * stored. The migration test stands apart from the fixture: it builds an old schema over a bare
 * connection and leaves the upgrade to Open.
 */
#include "internal/storage/models.h"

#include <gtest/gtest.h>

#include "internal/storage/db.h"
#include "internal/storage/storage_testing.h"

namespace fenwyr::storage {
namespace {

class ModelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = Open(dir_.Join("m.db"));
    // A fatal failure in SetUp makes gtest skip the test body, so conn() is not reached with an
    // empty db_.
    ASSERT_TRUE(db) << db.error().message();
    db_ = *db;
  }
  Conn& conn() { return db_->conn(); }
  // Lists tables in the order of their schema rows. SQLite's own tables, such as the
  // sqlite_sequence that AUTOINCREMENT brings, are filtered out.
  std::vector<std::string> Tables() {
    std::vector<std::string> out;
    auto st = conn().Prepare(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
        "ORDER BY rowid");
    while (*st->Step()) out.push_back(st->Text(0));
    return out;
  }
  // Members are destroyed in reverse order, so db_ is released before the directory that holds its
  // file.
  testing::TempDir dir_;
  std::shared_ptr<DB> db_;
};

TEST_F(ModelsTest, FreshDatabaseHoldsTheTwelveRegistryTablesOnly) {
  std::vector<std::string> want;
  for (const auto& d : Registry()) want.push_back(std::string(d.table));
  // The literal count pins the registry itself; the comparison below would still pass if a table
  // were dropped from both sides.
  EXPECT_EQ(want.size(), 12u);
  // Vector equality is ordered, so a missing table, an extra one and a different creation order
  // all fail here.
  EXPECT_EQ(Tables(), want);  // no auth_states
  EXPECT_NE(FindDescriptor("preferences"), nullptr);
  EXPECT_EQ(FindDescriptor("Preferences"), nullptr);
  EXPECT_EQ(FindDescriptor("auth_states"), nullptr);
}

TEST_F(ModelsTest, DefaultsFillOnlyFieldsTheCallerDidNotSet) {
  Project unset{.id = "p1", .name = "n", .path = "/p"};
  // An explicit 0 has to survive while the unset field of p1 becomes 30, so a default cannot be
  // chosen by testing the value for zero.
  Project zero{.id = "p2", .name = "n", .path = "/p", .snapshot_retention = 0};
  ASSERT_TRUE(Insert(conn(), unset));
  ASSERT_TRUE(Insert(conn(), zero));
  // Insert writes the defaults back into the caller's object, which is why these checks need no
  // select.
  EXPECT_EQ(unset.snapshot_retention, 30);
  EXPECT_EQ(unset.status, "active");
  EXPECT_GT(unset.created_at, 0);
  EXPECT_EQ(unset.updated_at, unset.created_at);

  WorkspaceCommandRule on{.id = "r1", .project_id = "p1", .command = "git"};
  WorkspaceCommandRule off{.id = "r2", .project_id = "p1", .command = "rm", .enabled = false};
  ASSERT_TRUE(Insert(conn(), on));
  ASSERT_TRUE(Insert(conn(), off));

  DiagnosisHistorySession session{.id = "s1"};
  DiagnosisGoal goal{.id = "g1", .session_id = "s1", .title = "t"};
  WorkspaceAuthRule rule{.id = "a1", .project_id = "p1", .tool_name = "write"};
  WorkspaceSensitivePolicy policy{.id = "x1", .project_id = "p1", .pattern = "*.pem"};
  ASSERT_TRUE(Insert(conn(), session));
  ASSERT_TRUE(Insert(conn(), goal));
  ASSERT_TRUE(Insert(conn(), rule));
  ASSERT_TRUE(Insert(conn(), policy));

  // These cases read the columns directly, so a default that reached only the C++ object and not
  // the row would fail.
  struct Case {
    const char* sql;
    Value want;
  } cases[] = {
      {R"(SELECT "snapshot_retention" FROM "projects" WHERE "id" = 'p1')", int64_t{30}},
      {R"(SELECT "snapshot_retention" FROM "projects" WHERE "id" = 'p2')", int64_t{0}},
      {R"(SELECT "enabled" FROM "workspace_command_rules" WHERE "id" = 'r1')", int64_t{1}},
      {R"(SELECT "enabled" FROM "workspace_command_rules" WHERE "id" = 'r2')", int64_t{0}},
      {R"(SELECT "status" || '/' || "source" FROM "diagnosis_history_sessions")",
       std::string("active/client")},
      {R"(SELECT "status" FROM "diagnosis_goals")", std::string("PENDING")},
      {R"(SELECT "parent_id" IS NULL AND "completed_at" IS NULL FROM "diagnosis_goals")",
       int64_t{1}},
      {R"(SELECT "mode" FROM "workspace_auth_rules")", std::string("always_ask")},
      {R"(SELECT "action" FROM "workspace_sensitive_policies")", std::string("redact")},
  };
  for (const auto& c : cases) {
    auto v = conn().QueryValue(c.sql);
    // The outer result reports an SQL failure and the inner optional a missing value; both must be
    // ruled out before the double dereference.
    ASSERT_TRUE(v && v->has_value()) << c.sql;
    EXPECT_EQ(**v, c.want) << c.sql;
  }
}

TEST_F(ModelsTest, ConstraintsRefuseDuplicatesAndASecondSettingsRow) {
  // Open has already stored the row with id 1. Id 2 does not collide with that primary key, so the
  // refusal has to come from another constraint.
  AppSettings second{.id = 2};
  EXPECT_FALSE(Insert(conn(), second));

  DismissedAnnouncement a{.id = "d1", .announcement_id = "ann"};
  // The ids differ, so only the repeated announcement_id can cause the refusal.
  DismissedAnnouncement b{.id = "d2", .announcement_id = "ann"};
  ASSERT_TRUE(Insert(conn(), a));
  EXPECT_FALSE(Insert(conn(), b));

  DiagnosisContextSummary s1{
      .id = "c1", .session_id = "s", .compact_seq = 1, .action = "a", .summary = "x"};
  DiagnosisContextSummary s2 = s1;
  // With a new id the copy no longer clashes on the primary key; what remains equal to s1 must be
  // enough to refuse it.
  s2.id = "c2";
  ASSERT_TRUE(Insert(conn(), s1));
  EXPECT_FALSE(Insert(conn(), s2));
}

TEST_F(ModelsTest, UpdateWritesTheRowAndRefreshesUpdatedAt) {
  // Explicit timestamps of 5 lie far below the current time, so the refreshed updated_at is
  // certain to be larger without any sleep.
  Project p{.id = "p", .name = "old", .path = "/p", .created_at = 5, .updated_at = 5};
  ASSERT_TRUE(Insert(conn(), p));
  p.name = "new";
  auto n = Update(conn(), p);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  auto got = SelectOne<Project>(conn(), R"(WHERE "id" = ?)", {std::string("p")});
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->name, "new");
  EXPECT_EQ((*got)->created_at, 5);
  EXPECT_GT((*got)->updated_at, 5);
  EXPECT_EQ((*got)->snapshot_retention, 30);
}

TEST_F(ModelsTest, PreferenceUpsertKeepsOneRowPerKey) {
  ASSERT_TRUE(UpsertPreference(conn(), "k", "1"));
  ASSERT_TRUE(UpsertPreference(conn(), "other", "x"));
  // Read before the second upsert of the same key, to have the earlier timestamp for the
  // comparison below.
  auto first = SelectOne<Preference>(conn(), R"(WHERE "key" = 'k')");
  ASSERT_TRUE(UpsertPreference(conn(), "k", "2"));
  auto rows = Select<Preference>(conn(), R"(WHERE "key" = 'k')");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].value, "2");
  // Equality is allowed because both upserts may fall within one clock tick.
  EXPECT_GE((*rows)[0].updated_at, (*first)->updated_at);
  EXPECT_EQ(**GetPreference(conn(), "other"), "x");
  // A missing key is a successful result holding an empty optional, not an error.
  EXPECT_FALSE(GetPreference(conn(), "missing")->has_value());
}

TEST(MigrateTest, OlderSchemaGainsColumnsConstraintsAndIndexesAndKeepsRows) {
  testing::TempDir dir;
  const std::string path = dir.Join("old.db");
  {
    // Conn::Open runs none of the opening steps such as migration, so the schema made here stays
    // old. The block drops the connection before Open takes the file.
    auto c = Conn::Open(path);
    ASSERT_TRUE(c);
    for (const char* sql : {
             R"(CREATE TABLE "projects" ("id" text, "name" text NOT NULL, "path" text NOT NULL,
                "legacy" text, PRIMARY KEY ("id")))",
             R"(INSERT INTO "projects" VALUES ('p', 'kept', '/p', 'extra'))",
             R"(CREATE TABLE "app_settings" ("id" integer PRIMARY KEY AUTOINCREMENT,
                "theme_choice" text NOT NULL DEFAULT 'system', "note" text))",
             R"(INSERT INTO "app_settings" VALUES (1, 'dark', 'n'))",
         }) {
      ASSERT_TRUE((*c)->Exec(sql)) << sql;
    }
  }
  auto db = Open(path);
  ASSERT_TRUE(db) << db.error().message();
  Conn& c = (*db)->conn();
  // No notice means the file was upgraded in place and not exchanged for a new database by the
  // recovery.
  EXPECT_FALSE((*db)->recovery());

  auto p = SelectOne<Project>(c, R"(WHERE "id" = 'p')");
  ASSERT_TRUE(p && p->has_value()) << (p ? "" : p.error().message());
  EXPECT_EQ((*p)->name, "kept");
  EXPECT_EQ((*p)->status, "active");
  EXPECT_EQ((*p)->snapshot_retention, 30);
  EXPECT_EQ(**c.QueryValue(R"(SELECT "legacy" FROM "projects")"), Value(std::string("extra")));

  // The existing row makes the singleton step insert nothing, so the theme stays "dark" while the
  // added locale column takes its default.
  auto s = SelectOne<AppSettings>(c, "");
  ASSERT_TRUE(s && s->has_value());
  EXPECT_EQ((*s)->theme_choice, "dark");
  EXPECT_EQ((*s)->locale_choice, "auto");
  EXPECT_EQ(**c.QueryValue(R"(SELECT "note" FROM "app_settings")"), Value(std::string("n")));
  AppSettings second{.id = 2};
  EXPECT_FALSE(Insert(c, second));  // the check constraint arrived with the rebuild

  // The old file had no tool_executions table, so both the table and this index come from the
  // migration.
  auto idx = c.QueryValue("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = ?",
                          {std::string("idx_tool_executions_session_id")});
  EXPECT_EQ(**idx, Value(int64_t{1}));
}

}  // namespace
}  // namespace fenwyr::storage
