/*
 * Runs the service on real SQLite files in a temporary directory and checks both what it reports
 * and what it leaves on disk. The fixture loads the configuration, opens the database, puts it in
 * a holder and hands both to the service. Its helpers reach the database through the holder, so
 * the same calls read the old file before a move and the new one after it. Refused or broken-off
 * moves are judged by the path the holder still reports and by storage.json not appearing.
 */
#include "internal/services/storagesvc/storagesvc.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "internal/storage/models.h"
#include "internal/storage/storage_testing.h"

namespace fenwyr::storagesvc {
namespace {

namespace fs = std::filesystem;

// gtest builds a new fixture for each test, so every test starts with its own directory, a
// database at the default place and no storage.json.
class StorageSvcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    default_path_ = dir_.path() + "/Fenwyr/fenwyr.db";
    cfg_ = *storage::LoadConfig();
    auto db = storage::Open(*cfg_->EffectiveDBPath());
    ASSERT_TRUE(db) << db.error().message();
    holder_ = std::make_unique<storage::Holder>(*db);
    svc_ = std::make_unique<Service>(*holder_, *cfg_);
  }
  // Asks the holder on each call, because a move swaps the database: a connection kept from before
  // the move would belong to one that has been closed.
  storage::Conn& conn() { return holder_->Current()->conn(); }
  void Put(const std::string& key, const std::string& value) {
    ASSERT_TRUE(storage::UpsertPreference(conn(), key, value));
  }
  std::string Get(const std::string& key) {
    auto v = storage::GetPreference(conn(), key);
    return v ? v->value_or("<none>") : "<error: " + v.error().message() + ">";
  }
  // Gives the exact bytes, or an empty string when the file does not exist.
  std::string ConfigFile() {
    std::ifstream in(dir_.path() + "/Fenwyr/storage.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The order of these members matters. The directory must exist before the app data setting that
  // uses its path, and the service, which holds references to the holder and the configuration, is
  // declared after them so that it is destroyed first.
  storage::testing::TempDir dir_;
  storage::testing::ScopedAppData env_{dir_.path()};
  std::string default_path_;
  std::unique_ptr<storage::ConfigManager> cfg_;
  std::unique_ptr<storage::Holder> holder_;
  std::unique_ptr<Service> svc_;
  base::Context ctx_;
};

// Sizes here are exact page counts. Fifty values of 500 bytes are at least 25000 bytes, which
// takes no fewer than seven pages of 4096. The extra "hooks" table must not show up, since the
// list is built from the registry and not from the schema.
TEST_F(StorageSvcTest, TableStatsFromPageStatistics) {
  for (int i = 0; i < 50; ++i) Put("k" + std::to_string(i), std::string(500, 'x'));
  ASSERT_TRUE(conn().Exec("CREATE TABLE hooks (id text)"));  // another service's table

  auto stats = svc_->GetTableStats(ctx_);
  ASSERT_TRUE(stats) << stats.error().message();
  // Has to be an ASSERT, as the loop below indexes up to 12. A table added to the registry means
  // changing both numbers.
  ASSERT_EQ(stats->tables.size(), 12u);
  int64_t sum = 0;
  for (size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(stats->tables[i].name, storage::Registry()[i].table);
    EXPECT_FALSE(stats->tables[i].estimated);
    EXPECT_EQ(stats->tables[i].size_bytes % 4096, 0);
    sum += stats->tables[i].size_bytes;
  }
  EXPECT_EQ(stats->total_bytes, sum);
  EXPECT_EQ(stats->tables[0].row_count, 50);
  EXPECT_GE(stats->tables[0].size_bytes, 50 * 500);
  // Indexes have pages of their own that the table sizes leave out.
  auto all = conn().QueryValue("SELECT SUM(pgsize) FROM dbstat");
  // The sum over dbstat also counts the "hooks" table and the schema's own page, so the total must
  // be strictly smaller.
  EXPECT_LT(stats->total_bytes, std::get<int64_t>(**all));

  const auto json = base::Json(*stats);
  EXPECT_EQ(json["tables"][0]["labelKey"], "preferences");
  EXPECT_EQ(json["tables"][0]["rowCount"], 50);
  EXPECT_EQ(json["totalBytes"], sum);
}

TEST_F(StorageSvcTest, TableStatsEstimatedWithoutPageStatistics) {
  for (int i = 0; i < 3; ++i) Put("k" + std::to_string(i), "v");
  // Dropping the modules takes dbstat away from this connection, which forces the usage query onto
  // its fallback: the file size shared out by row count.
  ASSERT_EQ(sqlite3_drop_modules(conn().raw(), nullptr), SQLITE_OK);
  auto stats = svc_->GetTableStats(ctx_);
  ASSERT_TRUE(stats) << stats.error().message();
  const int64_t file = *storage::FileSize(holder_->Current()->path());
  // Four rows in all: three preferences and the settings row.
  EXPECT_EQ(stats->tables[0].size_bytes, file * 3 / 4);
  // The second table holds the single settings row. With a file of 102400 bytes the shares would
  // be 76800 and 25600, and a table without rows gets 0.
  EXPECT_EQ(stats->tables[1].size_bytes, file * 1 / 4);
  for (const auto& t : stats->tables) {
    EXPECT_TRUE(t.estimated);
    if (t.row_count == 0) {
      EXPECT_EQ(t.size_bytes, 0);
    }
  }
}

// Covers both refusals: a registry table marked as not clearable, and a name the registry lacks.
// The lookup is exact, so "Preferences" with a capital is unknown although SQLite itself would
// accept it as the same table.
TEST_F(StorageSvcTest, ClearTableEmptiesOnlyClearableRegistryTables) {
  Put("k", "v");
  ASSERT_TRUE(svc_->ClearTable(ctx_, "preferences"));
  EXPECT_EQ(Get("k"), "<none>");

  struct Case {
    const char* table;
    const char* error;
  } cases[] = {
      {"app_settings", "table app_settings is not clearable"},
      {"diagnosis_history_sessions", "table diagnosis_history_sessions is not clearable"},
      {"diagnosis_history_messages", "table diagnosis_history_messages is not clearable"},
      {"Preferences", "unknown table: Preferences"},
      {"sqlite_master", "unknown table: sqlite_master"},
  };
  for (const auto& c : cases) {
    auto s = svc_->ClearTable(ctx_, c.table);
    ASSERT_FALSE(s) << c.table;
    EXPECT_EQ(s.error().message(), c.error);
  }
  // The refused calls must not have run their DELETE: the one settings row is still there.
  auto settings = conn().QueryValue(R"(SELECT COUNT(*) FROM "app_settings")");
  EXPECT_EQ(std::get<int64_t>(**settings), 1);
}

// The target holds a ".." on purpose. It is resolved in the text before anything is created, so
// the holder, the reported path and storage.json must all carry the clean form.
TEST_F(StorageSvcTest, MoveToAnotherDirectoryAndBack) {
  Put("k", "kept");
  const std::string target = dir_.path() + "/elsewhere/new/../db/custom.db";
  const std::string clean = dir_.path() + "/elsewhere/db/custom.db";
  ASSERT_TRUE(svc_->SetCustomPath(ctx_, target));

  auto stats = svc_->GetStats(ctx_);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->path, clean);
  EXPECT_TRUE(stats->is_custom);
  EXPECT_EQ(stats->default_path, default_path_);
  EXPECT_GT(stats->size_bytes, 0);
  EXPECT_EQ(Get("k"), "kept");
  EXPECT_FALSE(fs::exists(default_path_));
  EXPECT_FALSE(fs::exists(default_path_ + "-wal"));
  EXPECT_FALSE(fs::exists(dir_.path() + "/elsewhere/db/.fenwyr-write-test"));
  EXPECT_EQ(ConfigFile(), "{\n  \"dataPath\": \"" + clean + "\"\n}");
  // Loading the configuration again stands for the next start, which must find the moved database.
  EXPECT_EQ(*(*storage::LoadConfig())->EffectiveDBPath(), clean);

  // Going home is an ordinary move to the default path, which records that path, followed by
  // clearing it. That is why the file ends as "{}" and is_custom is false.
  ASSERT_TRUE(svc_->ResetPath(ctx_));
  stats = svc_->GetStats(ctx_);
  EXPECT_EQ(stats->path, default_path_);
  EXPECT_FALSE(stats->is_custom);
  EXPECT_EQ(Get("k"), "kept");
  EXPECT_FALSE(fs::exists(clean));
  EXPECT_EQ(ConfigFile(), "{}");

  ASSERT_TRUE(svc_->ResetPath(ctx_));  // already home: only the file is rewritten
  EXPECT_EQ(ConfigFile(), "{}");
}

// The first two spellings match once normalised as text; the symlinks and the hard link are caught
// only by comparing device and inode. Without that check the copy would open its own source with
// O_TRUNC and empty the database.
TEST_F(StorageSvcTest, MoveOntoTheDatabaseItselfDoesNothing) {
  Put("k", "kept");
  const auto db_before = holder_->Current();
  fs::create_symlink(default_path_, dir_.path() + "/link.db");
  fs::create_directory_symlink(dir_.path() + "/Fenwyr", dir_.path() + "/linkdir");
  ASSERT_EQ(::link(default_path_.c_str(), (dir_.path() + "/hard.db").c_str()), 0);
  for (const std::string& p :
       {default_path_, dir_.path() + "/Fenwyr/./fenwyr.db", dir_.path() + "/link.db",
        dir_.path() + "/linkdir/fenwyr.db", dir_.path() + "/hard.db"}) {
    ASSERT_TRUE(svc_->SetCustomPath(ctx_, p)) << p;
    // The same object, not merely the same path: the database was neither closed nor reopened.
    EXPECT_EQ(holder_->Current(), db_before) << p;
    EXPECT_EQ(Get("k"), "kept") << p;
  }
  EXPECT_TRUE(fs::is_symlink(dir_.path() + "/link.db"));
  EXPECT_FALSE(fs::exists(dir_.path() + "/Fenwyr/storage.json"));
}

TEST_F(StorageSvcTest, UnwritableTargetChangesNothing) {
  Put("k", "kept");
  std::ofstream(dir_.path() + "/file") << "x";
  // A path below a regular file makes stat fail with ENOTDIR, which counts as nothing being there.
  // The refusal therefore comes from the write check, which runs before the current database is
  // closed.
  auto s = svc_->SetCustomPath(ctx_, dir_.path() + "/file/sub/x.db");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message().rfind("target not writable: ", 0), 0u) << s.error().message();
  EXPECT_EQ(holder_->Current()->path(), default_path_);
  EXPECT_EQ(Get("k"), "kept");
  EXPECT_FALSE(fs::exists(dir_.path() + "/Fenwyr/storage.json"));
}

TEST_F(StorageSvcTest, AnExistingFileThatIsNoDatabaseIsNeverTakenOver) {
  Put("k", "kept");
  const std::string notes = dir_.path() + "/notes.txt";
  // Eight bytes are fewer than the 16 of the SQLite header, so the file is turned down on the
  // short read.
  std::ofstream(notes) << "my notes";
  fs::create_directories(dir_.path() + "/folder.db");
  for (const std::string& target : {notes, dir_.path() + "/folder.db"}) {
    auto s = svc_->SetCustomPath(ctx_, target);
    ASSERT_FALSE(s) << target;
    EXPECT_EQ(s.error().message().rfind("storagesvc: " + target, 0), 0u) << s.error().message();
    EXPECT_EQ(holder_->Current()->path(), default_path_);
    EXPECT_EQ(Get("k"), "kept");
    EXPECT_FALSE(fs::exists(dir_.path() + "/Fenwyr/storage.json"));
  }
  std::ifstream in(notes);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "my notes");
  EXPECT_FALSE(fs::exists(notes + "-wal"));

  // An empty file has nothing to lose and is taken.
  const std::string empty = dir_.path() + "/empty.db";
  std::ofstream(empty.c_str()).close();
  ASSERT_TRUE(svc_->SetCustomPath(ctx_, empty));
  EXPECT_EQ(Get("k"), "kept");
}

TEST_F(StorageSvcTest, FailedOpenOfTheCopyPutsTheOldDatabaseBack) {
  Put("k", "kept");
  // The copy cannot get its log file, so it cannot open.
  const std::string target = dir_.path() + "/other/x.db";
  // A directory cannot be unlinked like a stale journal, so it survives the copy step and stops
  // SQLite from opening its log. By then the old database is closed and the main file copied, so
  // the test covers reopening the one and deleting the other.
  fs::create_directories(target + "-wal");
  auto s = svc_->SetCustomPath(ctx_, target);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message().rfind("open new: ", 0), 0u) << s.error().message();
  EXPECT_EQ(holder_->Current()->path(), default_path_);
  EXPECT_EQ(Get("k"), "kept");
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(fs::exists(dir_.path() + "/Fenwyr/storage.json"));
  auto stats = svc_->GetStats(ctx_);
  EXPECT_FALSE(stats->is_custom);
}

// The closed source has no log of its own, so copying would leave the foreign one beside the new
// main file. The move has to unlink it before the copy is opened.
TEST_F(StorageSvcTest, StaleJournalAtTheTargetIsNotReplayedIntoTheCopy) {
  Put("k", "kept");
  // A database that once stood at the target left its log behind.
  const std::string target = dir_.path() + "/other/x.db";
  {
    auto old = storage::Open(target);
    ASSERT_TRUE(old);
    ASSERT_TRUE(storage::WALCheckpoint((*old)->conn()));
    // Without automatic checkpoints the twenty new tables stay in the log, so there is something
    // that could be replayed.
    ASSERT_TRUE((*old)->conn().Exec("PRAGMA wal_autocheckpoint = 0"));
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE((*old)->conn().Exec("CREATE TABLE t" + std::to_string(i) + " (x)"));
    }
    // Copied while the database is still open, because SQLite deletes the log when the last
    // connection closes cleanly.
    fs::copy_file(target + "-wal", dir_.path() + "/stale-wal");
  }
  fs::remove(target);
  fs::rename(dir_.path() + "/stale-wal", target + "-wal");

  ASSERT_TRUE(svc_->SetCustomPath(ctx_, target));
  EXPECT_EQ(Get("k"), "kept");
  EXPECT_FALSE(holder_->Current()->recovery());
}

// Runs `sql` on the SQLite file at `path` with SQLite itself, as another program would.
void RunSQL(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << err;
  sqlite3_free(err);
  // Closing the last connection writes the log back into the main file, so a size taken afterwards
  // covers all the data.
  sqlite3_close(db);
}

// Permission bits only, or -1 for a missing file, which can never equal an expected mode.
int Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

TEST_F(StorageSvcTest, AnotherProgramsDatabaseIsRefusedAndNeverDeleted) {
  Put("k", "kept");
  // A browser's history, in WAL mode, with a table whose name one of ours shares.
  const std::string places = dir_.path() + "/places.sqlite";
  RunSQL(places,
         "PRAGMA journal_mode = WAL; CREATE TABLE moz_places (url TEXT);"
         "CREATE TABLE preferences (k TEXT); INSERT INTO moz_places VALUES ('https://a.example');");
  const auto before = fs::file_size(places);

  auto s = svc_->SetCustomPath(ctx_, places);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("is not a Fenwyr database"), std::string::npos)
      << s.error().message();
  EXPECT_EQ(holder_->Current()->path(), default_path_);
  EXPECT_FALSE(fs::exists(dir_.path() + "/Fenwyr/storage.json"));
  // The refused move left the database at its default place, so this only rewrites the
  // configuration and must not touch the refused file.
  ASSERT_TRUE(svc_->ResetPath(ctx_));

  ASSERT_TRUE(fs::exists(places));
  EXPECT_EQ(fs::file_size(places), before);
  EXPECT_FALSE(storage::IsClientDatabase(places).value());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(places.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT url FROM moz_places", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "https://a.example");
  sqlite3_finalize(st);
  sqlite3_close(db);

  // A database of this client at the target is taken, and going back deletes only it.
  const std::string ours = dir_.path() + "/old/fenwyr.db";
  // Opened and closed at once, to leave a valid database of this client with nobody holding it.
  // The move overwrites its contents, and since it was not an empty file, no note marks it for
  // keeping.
  ASSERT_TRUE((*storage::Open(ours))->Close());
  ASSERT_TRUE(svc_->SetCustomPath(ctx_, ours));
  EXPECT_EQ(Get("k"), "kept");
  ASSERT_TRUE(svc_->ResetPath(ctx_));
  EXPECT_FALSE(fs::exists(ours));
  EXPECT_TRUE(fs::exists(places));
  EXPECT_EQ(Get("k"), "kept");
}

TEST_F(StorageSvcTest, TheDatabaseFilesAreOwnerOnlyWhereverTheyLive) {
  Put("k", "kept");
  // An empty file the user made, readable by everyone.
  const std::string target = dir_.path() + "/Documents/fenwyr.db";
  fs::create_directories(dir_.path() + "/Documents");
  std::ofstream(target).close();
  // Set explicitly, since the umask may alter the mode at creation. O_CREAT applies its mode only
  // to new files, so 0600 here depends on the copy's fchmod.
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  ASSERT_TRUE(svc_->SetCustomPath(ctx_, target));
  Put("k2", "written after the move");
  for (const char* suffix : {"", "-wal", "-shm"}) {
    EXPECT_EQ(Mode(target + suffix), 0600) << suffix;
  }

  // Going back empties the file the user made but never deletes it.
  ASSERT_TRUE(svc_->ResetPath(ctx_));
  EXPECT_EQ(Get("k2"), "written after the move");
  ASSERT_TRUE(fs::exists(target));
  EXPECT_EQ(fs::file_size(target), 0u);
  EXPECT_FALSE(fs::exists(target + "-wal"));
  // A file the client made itself goes when the database leaves it.
  const std::string made = dir_.path() + "/made/fenwyr.db";
  ASSERT_TRUE(svc_->SetCustomPath(ctx_, made));
  ASSERT_TRUE(svc_->ResetPath(ctx_));
  EXPECT_FALSE(fs::exists(made));
  EXPECT_EQ(Get("k2"), "written after the move");
}

TEST_F(StorageSvcTest, ACopyCutShortByAFullDiskLeavesNothingAtTheTarget) {
  Put("k", "kept");
  Put("big", std::string(1 << 20, 'x'));
  // Every page in the main file first, so that only the copy meets the limit below.
  ASSERT_TRUE(storage::WALCheckpoint(conn()));
  const std::string made = dir_.path() + "/other/x.db";
  const std::string user_file = dir_.path() + "/Documents/fenwyr.db";
  fs::create_directories(dir_.path() + "/Documents");
  std::ofstream(user_file).close();
  for (const std::string& target : {made, user_file}) {
    // A file-size limit stands for the disk that fills up part-way through the copy.
    struct rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // Exceeding the limit raises SIGXFSZ, which would end the process by default. Ignored, it lets
    // write fail with an error the service can report.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_limit;
    // The limit is 262144 bytes, four of the copy's 65536-byte blocks, so the fifth write fails
    // while the 1 MiB value is still being copied. Only the soft limit is lowered, so it can be
    // raised again afterwards.
    small.rlim_cur = 256 << 10;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto s = svc_->SetCustomPath(ctx_, target);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(s) << target;
    // The word "write" shows that the target had already been opened and truncated, the case in
    // which the cut-off file must be listed for removal.
    EXPECT_EQ(s.error().message().rfind("copy db set: write ", 0), 0u) << s.error().message();
    EXPECT_EQ(holder_->Current()->path(), default_path_);
    EXPECT_EQ(Get("k"), "kept");
    EXPECT_FALSE(fs::exists(dir_.path() + "/Fenwyr/storage.json"));
    // No half copy stays to fill the disk; the file the user made is empty again.
    if (target == made) {
      EXPECT_FALSE(fs::exists(target));
    } else {
      ASSERT_TRUE(fs::exists(target));
      EXPECT_EQ(fs::file_size(target), 0u);
    }
  }
  // Nothing left blocks the move once there is room.
  auto moved = svc_->SetCustomPath(ctx_, made);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(Get("k"), "kept");
}

}  // namespace
}  // namespace fenwyr::storagesvc
