/*
 * Exercises opening, closing and recovering the store on real files, with damage, locks and
 * permissions set up by hand. Most cases build a database, close it, disturb the file or its
 * journal, and call Open again. They then check three things together: the result or error, the
 * recovery notice, and which files now lie in the directory. The central rule is that only a file
 * reported as kDamaged may be moved aside, while a locked, unreadable or write-protected one stays
 * in place. How a store was closed matters as well, because DB::Close may leave a note that lets
 * the next opening skip the integrity check.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/storage/db.h"
#include "internal/storage/models.h"
#include "internal/storage/recovery.h"
#include "internal/storage/storage_testing.h"
#include "internal/utils/filex/filex.h"

namespace fenwyr::storage {
namespace {

namespace fs = std::filesystem;

using testing::WriteText;

// Names in `dir` that contain `part`.
std::vector<std::string> Matching(const std::string& dir, const std::string& part) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.find(part) != std::string::npos) out.push_back(name);
  }
  // Directory iteration has no defined order, so the names are sorted to give a stable result.
  std::sort(out.begin(), out.end());
  return out;
}

// A sound database with one preference row, closed.
void MakeDatabase(const std::string& path, const std::string& value = "v") {
  auto db = Open(path);
  // A failed ASSERT here returns from this helper only; the calling test goes on.
  ASSERT_TRUE(db) << db.error().message();
  ASSERT_TRUE(UpsertPreference((*db)->conn(), "k", value));
  // DB::Close also runs the integrity check and leaves the clean-close note, so a test that opens
  // this file untouched skips the full check.
  ASSERT_TRUE((*db)->Close());
}

std::string Preference(DB& db) {
  auto v = GetPreference(db.conn(), "k");
  return v && v->has_value() ? **v : "<none>";
}

TEST(OpenTest, EmptyPathFails) {
  auto db = Open("");
  ASSERT_FALSE(db);
  // The path is checked before any directory or file is touched, so the message lacks the
  // "storage: open db: " prefix of later failures.
  EXPECT_EQ(db.error().message(), "storage: empty database path");
}

TEST(OpenTest, FreshPathMakesOwnerOnlyDirectoryAndDatabase) {
  testing::TempDir dir;
  // Neither a nor b exists yet; Open has to create both levels.
  const std::string path = dir.Join("a/b/fenwyr.db");
  auto db = Open(path);
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_FALSE((*db)->recovery());
  EXPECT_EQ((*db)->path(), path);
  struct stat st {};
  ASSERT_EQ(::stat(dir.Join("a/b").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto rows = Select<AppSettings>((*db)->conn(), "");
  ASSERT_TRUE(rows);
  // The opening step inserts this row only when the table is empty.
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].id, 1);
  EXPECT_EQ((*rows)[0].theme_choice, "system");
  EXPECT_EQ((*rows)[0].locale_choice, "auto");
  EXPECT_EQ((*rows)[0].custom_theme, "");
  auto mode = (*db)->conn().QueryValue("PRAGMA journal_mode");
  EXPECT_EQ(**mode, Value(std::string("wal")));
}

TEST(OpenTest, EmptyFileOpensWithoutRecoveryAndReopenKeepsSettings) {
  testing::TempDir dir;
  const std::string path = dir.Join("f.db");
  // SQLite takes a zero-length file as a valid empty database, so the tables are simply created in
  // it.
  WriteText(path, "");
  {
    auto db = Open(path);
    ASSERT_TRUE(db) << db.error().message();
    EXPECT_FALSE((*db)->recovery());
    // Changes the setting away from its default, so a reopening that wrote the settings row again
    // would show up as "system".
    ASSERT_TRUE((*db)->conn().Exec(R"(UPDATE "app_settings" SET "theme_choice" = 'dark')"));
    ASSERT_TRUE((*db)->Close());
  }
  auto db = Open(path);
  ASSERT_TRUE(db);
  auto s = SelectOne<AppSettings>((*db)->conn(), "");
  EXPECT_EQ((*s)->theme_choice, "dark");
  EXPECT_TRUE(Matching(dir.path(), ".corrupted-").empty());
}

TEST(OpenTest, DamagedFilesAreMovedAsideWithTheNotice) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;
  } cases[] = {
      {"garbage", [](const std::string& p) { WriteText(p, std::string(5000, 'g')); }},
      {"damaged page",
       [](const std::string& p) {
         // The clean close leaves a note. The overwrite below keeps the file size, so it is the
         // modification time in the note that tells the file was written since.
         MakeDatabase(p);
         // Overwrite the third page (a table's b-tree) with garbage, keeping the header sound.
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         // Pages are numbered from 1, so with 4096-byte pages the third one starts at 2 * 4096 =
         // 8192.
         f.seekp(std::streamoff{2} * 4096);
         const std::string junk(4096, '\xA5');
         // The stream is flushed and closed when the lambda returns, before the test reads or
         // opens the file.
         f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string path = dir.Join("fenwyr.db");
    c.damage(path);
    // Taken before Open, so the comparison with the backup also shows that the failed attempt
    // changed nothing in the main file.
    const std::string before = *filex::ReadFile(path);

    auto db = Open(path);
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE((*db)->recovery());
    const RecoveryNotice& n = *(*db)->recovery();
    // rfind with position 0 is a prefix test; the rest of the name is a timestamp and varies.
    EXPECT_EQ(n.backup_path.rfind(path + ".corrupted-", 0), 0u) << n.backup_path;
    EXPECT_EQ(*filex::ReadFile(n.backup_path), before);
    EXPECT_EQ(n.message,
              "检测到数据文件损坏，无法读取您之前的历史记录。已将损坏文件备份到:\n" +
                  n.backup_path +
                  "\n\n应用已使用新的数据库启动。如需协助恢复数据，请联系客服并提供上述备份文件。");
    EXPECT_EQ(Preference(**db), "<none>");  // a new, empty database
    // The replacement database has to accept writes, not merely open.
    ASSERT_TRUE(UpsertPreference((*db)->conn(), "k", "new"));
  }
}

// An index whose entries do not match its table: damage that only the full integrity check sees.
// The table is the test's own.
void MismatchIndex(Conn& conn) {
  ASSERT_TRUE(conn.Exec(R"(CREATE TABLE "t" ("a" integer, "b" integer))"));
  ASSERT_TRUE(conn.Exec(R"(CREATE INDEX "t_i" ON "t" ("a"))"));
  for (int64_t i = 0; i < 200; ++i) {
    // The two columns never share a value: a runs from 0 to 199 and b from 1000 to 1199.
    ASSERT_TRUE(conn.Exec(R"(INSERT INTO "t" VALUES (?, ?))", {i, i + 1000}));
  }
  // SQLite refuses to update its schema table unless this is on.
  ASSERT_TRUE(conn.Exec("PRAGMA writable_schema = ON"));
  // Only the declaration changes; the stored entries are not rebuilt. For the first row the index
  // still holds 0, while its new definition expects 1000.
  ASSERT_TRUE(conn.Exec(R"(UPDATE "sqlite_schema" SET "sql" = 'CREATE INDEX "t_i" ON "t" ("b")')"
                        R"( WHERE "name" = 't_i')"));
  ASSERT_TRUE(conn.Exec("PRAGMA writable_schema = RESET"));  // read the schema anew
}

// The integrity check moves from the opening to the clean close before it: an opening skips it
// only for a file that passed it at its clean close and was not written since.
TEST(OpenTest, OpeningChecksUnlessTheFilePassedAtACleanCloseAndIsUntouched) {
  enum class Damage { kNone, kBeforeCleanClose, kBeforeCrash, kAfterCleanClose };
  struct Case {
    const char* name;
    Damage damage;
    bool noted;  // a note of a clean close is left
    bool opens;
  } cases[] = {
      {"sound, closed cleanly", Damage::kNone, true, true},
      {"damaged, closed cleanly: the check at closing finds it", Damage::kBeforeCleanClose, false,
       false},
      {"damaged, no clean close (a crash)", Damage::kBeforeCrash, false, false},
      {"damaged by another program after a clean close", Damage::kAfterCleanClose, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string path = dir.Join("fenwyr.db");
    auto db = Open(path);
    ASSERT_TRUE(db) << db.error().message();
    Conn& conn = (*db)->conn();
    if (c.damage == Damage::kBeforeCleanClose || c.damage == Damage::kBeforeCrash) {
      MismatchIndex(conn);
    }
    // Closing the bare connection bypasses DB::Close, so there is no check and no note, as after a
    // crash. DB::Close itself succeeds even when its check finds damage; only the missing note
    // tells the difference.
    ASSERT_TRUE(c.damage == Damage::kBeforeCrash ? conn.Close() : (*db)->Close());
    EXPECT_EQ(fs::exists(path + kCleanCloseSuffix), c.noted);
    if (c.damage == Damage::kAfterCleanClose) {
      // Conn::Open does not consume the note, so it is still there at the next Open but no longer
      // matches the file's size and modification time.
      auto other = Conn::Open(path);
      ASSERT_TRUE(other);
      MismatchIndex(**other);
      ASSERT_TRUE((*other)->Close());
    }

    // With recovery off the damage comes back as an error. With it on, a new database would
    // replace the file and the opening would succeed.
    auto again = Open(path, {.recover = false});
    EXPECT_EQ(static_cast<bool>(again), c.opens);
    if (!again) {
      EXPECT_TRUE(again.error().Is(kDamaged)) << again.error().message();
    }
    // The note is removed before the file is opened, so it is gone after a failed opening too. The
    // check runs while again is still open, since closing it cleanly could leave a new note.
    EXPECT_FALSE(fs::exists(path + kCleanCloseSuffix));  // it serves one opening
  }
}

TEST(OpenTest, DamagedJournalBesideSoundFileIsSetAsideAndDataKept) {
  testing::TempDir dir;
  const std::string path = dir.Join("fenwyr.db");
  MakeDatabase(path, "kept");
  {
    auto db = Open(path);
    ASSERT_TRUE(db);
    // About 200 KB of values spread over some fifty pages, so the foreign log's frames land on
    // pages that hold this file's rows.
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(UpsertPreference((*db)->conn(), "p" + std::to_string(i), std::string(2000, 'p')));
    }
    // This leaves a clean-close note, yet the next opening still runs the full check, because a
    // log beside the file overrides the note.
    ASSERT_TRUE((*db)->Close());
  }
  // A log that belongs to another file: its frames rewrite the schema page and pages that hold
  // this file's rows.
  const std::string other = dir.Join("other.db");
  {
    auto db = Open(other);
    ASSERT_TRUE(db);
    Conn& c = (*db)->conn();
    // Empties the log first, so that it afterwards holds only the frames written by the loop
    // below.
    ASSERT_TRUE(WALCheckpoint(c));
    // Without automatic checkpoints the frames stay in the log and are not moved into the main
    // file.
    ASSERT_TRUE(c.Exec("PRAGMA wal_autocheckpoint = 0"));
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(c.Exec("CREATE TABLE t" + std::to_string(i) + " (x text)"));
      ASSERT_TRUE(c.Exec("INSERT INTO t" + std::to_string(i) + " VALUES (randomblob(3000))"));
    }
    // Copied while the connection is open, because SQLite normally checkpoints and deletes the log
    // when the last connection closes.
    fs::copy_file(other + "-wal", path + "-wal");
  }
  auto db = Open(path);
  ASSERT_TRUE(db) << db.error().message();
  ASSERT_TRUE((*db)->recovery());
  // An empty backup path marks the journal repair: the main file stayed where it was and only the
  // log was renamed.
  EXPECT_EQ((*db)->recovery()->backup_path, "");
  EXPECT_EQ((*db)->recovery()->message, "检测到数据库日志文件异常，已自动修复。您的数据未受影响。");
  EXPECT_EQ(Preference(**db), "kept");
  EXPECT_EQ(Matching(dir.path(), "fenwyr.db-wal.damaged-").size(), 1u);
  EXPECT_TRUE(Matching(dir.path(), ".corrupted-").empty());
}

TEST(OpenTest, LockedDatabaseIsNeverMovedAside) {
  testing::TempDir dir;
  const std::string path = dir.Join("fenwyr.db");
  MakeDatabase(path, "mine");
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  // Another program holds the file exclusively.
  auto other = Conn::Open(path);
  ASSERT_TRUE(other);
  // In WAL mode BEGIN EXCLUSIVE alone still lets other connections read; the exclusive locking
  // mode is what shuts them out.
  ASSERT_TRUE((*other)->Exec("PRAGMA locking_mode = EXCLUSIVE"));
  ASSERT_TRUE((*other)->Exec("BEGIN EXCLUSIVE"));

  auto db = Open(path);
  ASSERT_FALSE(db);
  // kBusy is not kDamaged, so Open returns the error without entering the recovery.
  EXPECT_TRUE(db.error().Is(kBusy)) << db.error().message();
  EXPECT_EQ(db.error().message().rfind("storage: open db: ", 0), 0u) << db.error().message();
  EXPECT_NE(db.error().message().find("database is locked"), std::string::npos);
  EXPECT_TRUE(Matching(dir.path(), ".corrupted-").empty());
  EXPECT_TRUE(Matching(dir.path(), ".damaged-").empty());
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // The same inode shows that the file was not renamed and replaced by another under the same
  // name.
  EXPECT_EQ(after.st_ino, before.st_ino);

  ASSERT_TRUE((*other)->Close());
  auto again = Open(path);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(Preference(**again), "mine");
}

// A second client reads the language the running one stores, without touching its database.
TEST(OpenTest, TheLocaleChoiceIsReadWhileAnotherConnectionHasTheDatabaseOpen) {
  testing::TempDir dir;
  const std::string path = dir.Join("fenwyr.db");
  // The peek opens with mode=ro, so a missing file gives an empty string and is not created.
  EXPECT_EQ(PeekLocaleChoice(path), "");
  EXPECT_FALSE(fs::exists(path));
  auto db = Open(path);
  ASSERT_TRUE(db) << db.error().message();
  ASSERT_TRUE((*db)->conn().Exec(R"(UPDATE "app_settings" SET "locale_choice" = 'en-US')"));
  // Still in the write-ahead log of the open connection.
  EXPECT_EQ(PeekLocaleChoice(path), "en-US");
  ASSERT_TRUE((*db)->Close());
  WriteText(dir.Join("other.db"), "not a database");
  // SQLite reads the header only when the query is prepared, so the failure appears there and also
  // gives an empty string.
  EXPECT_EQ(PeekLocaleChoice(dir.Join("other.db")), "");
}

TEST(OpenTest, UnreadableDatabaseIsNeverMovedAside) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  testing::TempDir dir;
  const std::string path = dir.Join("fenwyr.db");
  MakeDatabase(path);
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  // The result is held and the mode put back before the first assertion, so an early return cannot
  // leave the file inaccessible.
  auto db = Open(path);
  ::chmod(path.c_str(), 0600);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message().rfind("storage: open db: ", 0), 0u);
  EXPECT_TRUE(Matching(dir.path(), ".corrupted-").empty());
}

// Root writes to any file, so as root the check runs in a child that gave up root first.
TEST(OpenTest, WriteProtectedDatabaseIsRefusedAndLeftAlone) {
  testing::TempDir dir;
  const std::string path = dir.Join("fenwyr.db");
  MakeDatabase(path);
  ASSERT_EQ(::chmod(path.c_str(), 0400), 0);
  // Returns a bool and uses no EXPECT, because a gtest failure recorded in a forked child would
  // not reach the parent; the exit code carries the answer.
  auto refused = [&] {
    auto db = Open(path);
    return !db &&
           db.error().message().find("the database file is read-only") != std::string::npos &&
           Matching(dir.path(), ".corrupted-").empty();
  };
  if (::geteuid() != 0) {
    EXPECT_TRUE(refused());
    return;
  }
  constexpr uid_t kNobody = 65534;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    // The child needs to own the files to read them under mode 0400, and the directory to create
    // or remove entries in it.
    ASSERT_EQ(::chown(entry.path().c_str(), kNobody, kNobody), 0);
  }
  ASSERT_EQ(::chown(dir.path().c_str(), kNobody, kNobody), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first, since setgid is no longer permitted once the user id is given up. Exit
    // code 2 separates a failed setup from a failed check, which gives 1. _exit runs no
    // destructors, so the temporary directory is left to the parent.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    ::_exit(refused() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The exit status has a meaning only if the child ended normally and not by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(BackupTest, SecondBackupInTheSameSecondGetsANewName) {
  testing::TempDir dir;
  const std::string path = dir.Join("fenwyr.db");
  // One fixed time gives all three backups the same timestamp and forces the name collision.
  const auto now = std::chrono::system_clock::now();
  std::vector<std::string> backups;
  for (const char* content : {"first", "second", "third"}) {
    WriteText(path, content);
    auto b = BackupCorruptFile(path, now);
    ASSERT_TRUE(b) << b.error().message();
    backups.push_back(*b);
  }
  EXPECT_NE(backups[0], backups[1]);
  EXPECT_NE(backups[1], backups[2]);
  // The first backup takes the plain name and later ones add a number that starts from the time's
  // nanoseconds modulo 10000. If that is 1234, the second becomes "-1234", and the third finds it
  // taken and becomes "-1235".
  EXPECT_EQ(backups[1].rfind(backups[0] + "-", 0), 0u);
  EXPECT_EQ(*filex::ReadFile(backups[0]), "first");
  EXPECT_EQ(*filex::ReadFile(backups[1]), "second");
  EXPECT_EQ(*filex::ReadFile(backups[2]), "third");
  EXPECT_EQ(*BackupCorruptFile(path, now), "");  // nothing left to move
}

TEST(BackupTest, CompanionFilesFollowTheBackup) {
  testing::TempDir dir;
  const std::string path = dir.Join("fenwyr.db");
  WriteText(path, "");  // an empty main file: the journal repair declines
  WriteText(path + "-wal", "wal");
  // Called directly because Open would accept an empty file and never reach the recovery. After
  // the repair declines, the main file is moved first and its log is then renamed to match the
  // backup's name.
  auto db = RecoverCorruptDB(path, base::Error::New("boom"));
  ASSERT_TRUE(db) << db.error().message();
  const std::string backup = (*db)->recovery()->backup_path;
  EXPECT_EQ(*filex::ReadFile(backup + "-wal"), "wal");
}

}  // namespace
}  // namespace fenwyr::storage
