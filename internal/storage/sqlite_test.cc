#include "internal/storage/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "internal/storage/storage_testing.h"

namespace fenwyr::storage {
namespace {

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = Conn::Open(dir_.Join("t.db"));
    ASSERT_TRUE(c) << c.error().message();
    conn_ = *c;
    ASSERT_TRUE(conn_->Exec("PRAGMA synchronous = OFF"));
    ASSERT_TRUE(conn_->Exec(R"(CREATE TABLE "t" ("k" text PRIMARY KEY, "v" integer))"));
  }
  int64_t Count() {
    auto n = conn_->QueryValue(R"(SELECT COUNT(*) FROM "t")");
    return std::get<int64_t>(**n);
  }
  testing::TempDir dir_;
  std::shared_ptr<Conn> conn_;
};

TEST_F(SqliteTest, ParametersAreValuesNeverSQL) {
  const std::string hostile = R"(x'); DROP TABLE "t"; --)";
  ASSERT_TRUE(conn_->Exec(R"(INSERT INTO "t" VALUES (?, ?))", {hostile, int64_t{7}}));
  auto v = conn_->QueryValue(R"(SELECT "k" FROM "t" WHERE "v" = ?)", {int64_t{7}});
  ASSERT_TRUE(v && v->has_value());
  EXPECT_EQ(std::get<std::string>(**v), hostile);
}

TEST_F(SqliteTest, TransactionRollsBackWhenItsBodyFails) {
  auto s = conn_->Transaction([&](Tx& tx) -> base::Status {
    if (auto r = tx.Exec(R"(INSERT INTO "t" VALUES ('a', 1))"); !r) return base::Fail(r.error());
    return base::Fail("stop");
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "stop");
  EXPECT_EQ(Count(), 0);

  ASSERT_TRUE(conn_->Transaction([&](Tx& tx) -> base::Status {
    if (auto r = tx.Exec(R"(INSERT INTO "t" VALUES ('a', 1))"); !r) return base::Fail(r.error());
    return base::Ok();
  }));
  EXPECT_EQ(Count(), 1);
}

TEST_F(SqliteTest, TransactionsOfTwoThreadsDoNotInterleave) {
  // Each thread's transaction reads and writes back a counter; with one shared connection the
  // increments would be lost or nest if the transactions interleaved.
  ASSERT_TRUE(conn_->Exec(R"(INSERT INTO "t" VALUES ('n', 0))"));
  auto bump = [&] {
    for (int i = 0; i < 50; ++i) {
      auto s = conn_->Transaction([&](Tx& tx) -> base::Status {
        auto v = tx.QueryValue(R"(SELECT "v" FROM "t" WHERE "k" = 'n')");
        if (!v) return base::Fail(v.error());
        auto r = tx.Exec(R"(UPDATE "t" SET "v" = ? WHERE "k" = 'n')", {std::get<int64_t>(**v) + 1});
        if (!r) return base::Fail(r.error());
        return base::Ok();
      });
      ASSERT_TRUE(s) << s.error().message();
    }
  };
  std::thread a(bump), b(bump);
  a.join();
  b.join();
  auto v = conn_->QueryValue(R"(SELECT "v" FROM "t" WHERE "k" = 'n')");
  EXPECT_EQ(std::get<int64_t>(**v), 100);
}

TEST_F(SqliteTest, TransactionHandleCommitsOrRollsBack) {
  struct Case {
    const char* what;
    void (*end)(Tx&);
    int64_t rows;
  };
  const Case cases[] = {
      {"commit", [](Tx& tx) { ASSERT_TRUE(tx.Commit()); }, 1},
      {"rollback", [](Tx& tx) { tx.Rollback(); }, 0},
      {"dropped", [](Tx&) {}, 0},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(conn_->Exec(R"(DELETE FROM "t")"));
    {
      auto tx = conn_->Begin();
      ASSERT_TRUE(tx) << tx.error().message();
      ASSERT_TRUE(tx->Exec(R"(INSERT INTO "t" VALUES ('a', 1))"));
      c.end(*tx);
      if (std::string(c.what) != "dropped") {
        auto late = tx->Exec(R"(INSERT INTO "t" VALUES ('b', 2))");
        ASSERT_FALSE(late) << c.what;
        EXPECT_EQ(late.error().message(), "storage: the transaction has ended");
      }
    }
    EXPECT_EQ(Count(), c.rows) << c.what;
  }
}

TEST_F(SqliteTest, ConnectionHeldByThisThreadIsAnErrorNotADeadlock) {
  {
    auto tx = conn_->Begin();
    ASSERT_TRUE(tx);
    auto direct = conn_->Exec(R"(INSERT INTO "t" VALUES ('a', 1))");
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().message(),
              "storage: this thread already holds the connection (a statement or transaction is "
              "open)");
    EXPECT_FALSE(conn_->Begin());
    ASSERT_TRUE(tx->Exec(R"(INSERT INTO "t" VALUES ('b', 2))"));
    ASSERT_TRUE(tx->Commit());
  }
  {
    auto st = conn_->Prepare(R"(SELECT COUNT(*) FROM "t")");
    ASSERT_TRUE(st);
    EXPECT_FALSE(conn_->QueryValue("SELECT 1"));
  }
  EXPECT_EQ(Count(), 1);  // the statement's hold ended with it
}

TEST_F(SqliteTest, CancelledContextStopsAStatement) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  auto r = conn_->Exec(R"(INSERT INTO "t" VALUES ('a', 1))", {}, ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kCanceled));
  EXPECT_EQ(Count(), 0);
}

TEST_F(SqliteTest, AContextEndingWhileAStatementRunsStopsOnlyThatStatement) {
  // Counts for seconds unless the deadline stops it.
  constexpr char kLong[] =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000000) "
      "SELECT COUNT(*) FROM n";
  auto [ctx, cancel] =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(20));
  auto r = conn_->QueryValue(kLong, {}, ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kDeadlineExceeded)) << r.error().message();
  // The ended context stays with its statement: the next one runs to its end.
  auto after = conn_->QueryValue(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
      "SELECT COUNT(*) FROM n");
  ASSERT_TRUE(after && *after) << (after ? "" : after.error().message());
  EXPECT_EQ(std::get<int64_t>(**after), 100000);
}

TEST_F(SqliteTest, ClosedConnectionRefusesStatements) {
  ASSERT_TRUE(conn_->Close());
  EXPECT_TRUE(conn_->closed());
  auto r = conn_->Exec("SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kClosed));
  EXPECT_TRUE(conn_->Close());
}

// Statements are kept for the next use of the same text: a kept one must not carry its earlier
// values, nor hold the database while it waits.
TEST_F(SqliteTest, KeptStatementsStartAfresh) {
  const char* insert = R"(INSERT INTO "t" VALUES (?, ?))";
  ASSERT_TRUE(conn_->Exec(insert, {"a", int64_t{1}}));
  ASSERT_TRUE(conn_->Exec(insert, {"b"}));
  auto v = conn_->QueryValue(R"(SELECT "v" IS NULL FROM "t" WHERE "k" = 'b')");
  ASSERT_TRUE(v && v->has_value());
  EXPECT_EQ(**v, Value(int64_t{1}));

  // Read one row of two and stop: the statement still being in the middle would keep the file
  // locked, and the other connection's write would fail.
  ASSERT_TRUE(conn_->QueryValue(R"(SELECT "k" FROM "t" ORDER BY "k")"));
  auto other = Conn::Open(dir_.Join("t.db"));
  ASSERT_TRUE(other);
  auto w = (*other)->Exec(insert, {"c", int64_t{3}});
  EXPECT_TRUE(w) << w.error().message();
  EXPECT_EQ(Count(), 3);

  // The same text twice at once, nested in one transaction.
  ASSERT_TRUE(conn_->Transaction([&](Tx& tx) -> base::Status {
    const char* select = R"(SELECT "k" FROM "t" WHERE "v" IS NOT NULL ORDER BY "k")";
    auto outer = tx.Prepare(select);
    if (!outer) return base::Fail(outer.error());
    int rows = 0;
    while (*outer->Step()) {
      auto inner = tx.QueryValue(select);
      if (!inner || !inner->has_value() || **inner != Value(std::string("a"))) {
        return base::Fail("nested statement read the wrong row");
      }
      ++rows;
    }
    EXPECT_EQ(rows, 2);
    return base::Ok();
  }));
}

// A write the database refuses is logged, since the user would otherwise only notice the loss
// later; a write refused by the data itself (a duplicate key) is the caller's to report.
TEST_F(SqliteTest, WritesTheDatabaseRefusesAreLogged) {
  ASSERT_TRUE(conn_->Exec(R"(INSERT INTO "t" VALUES ('a', 1))"));
  struct Case {
    const char* pragma;
    const char* insert;
    bool logged;
  } cases[] = {
      {"PRAGMA query_only = OFF", R"(INSERT INTO "t" VALUES ('a', 2))", false},
      {"PRAGMA query_only = ON", R"(INSERT INTO "t" VALUES ('b', 2))", true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(conn_->Exec(c.pragma));
    ::testing::internal::CaptureStderr();
    auto r = conn_->Exec(c.insert);
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(r) << c.insert;
    EXPECT_EQ(logged.find("database write failed") != std::string::npos, c.logged)
        << c.pragma << ": " << logged;
  }
  EXPECT_EQ(Count(), 1);
}

// Commits reach the write-ahead log before they return: a reader on SQLite's own file layer sees
// each one while the writer still runs, small and large (pages spilled before the commit), before
// and after a checkpoint; and a writer that dies without closing loses nothing it committed.
TEST(SqliteLogTest, EveryCommitIsInTheLogForOtherReaders) {
  testing::TempDir dir;
  const std::string path = dir.Join("log.db");
  auto w = Conn::Open(path);
  ASSERT_TRUE(w) << w.error().message();
  std::shared_ptr<Conn> writer = *w;
  for (const char* sql : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL",
                          "PRAGMA cache_size = 8", "PRAGMA wal_autocheckpoint = 0",
                          R"(CREATE TABLE "t" ("k" integer PRIMARY KEY, "v" text))"}) {
    ASSERT_TRUE(writer->Exec(sql)) << sql;
  }
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  auto seen = [&] {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(reader, R"(SELECT COUNT(*), TOTAL(length("v")) FROM "t")", -1, &st,
                                 nullptr),
              SQLITE_OK);
    EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
    const std::pair<int64_t, int64_t> out(sqlite3_column_int64(st, 0),
                                          static_cast<int64_t>(sqlite3_column_double(st, 1)));
    sqlite3_finalize(st);
    return out;
  };
  const struct {
    int rows;
    int bytes;
    bool checkpoint_before;
  } steps[] = {{1, 10, false}, {3, 100, false},  {300, 3000, false},
               {1, 10, true},  {2, 5000, false}, {1, 1, false}};
  int64_t rows = 0, bytes = 0, key = 0;
  for (const auto& step : steps) {
    if (step.checkpoint_before) {
      ASSERT_TRUE(writer->Exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    }
    ASSERT_TRUE(writer->Transaction([&](Tx& tx) -> base::Status {
      for (int i = 0; i < step.rows; ++i) {
        auto r = tx.Exec(R"(INSERT INTO "t" VALUES (?, ?))",
                         {++key, std::string(static_cast<size_t>(step.bytes), 'a' + (i % 26))});
        if (!r) return base::Fail(r.error());
      }
      return base::Ok();
    }));
    rows += step.rows;
    bytes += int64_t{step.rows} * step.bytes;
    EXPECT_EQ(seen(), (std::pair<int64_t, int64_t>(rows, bytes)))
        << "after " << step.rows << " rows";
  }

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto c = Conn::Open(path);
    const bool ok = c && (*c)->Exec(R"(INSERT INTO "t" VALUES (?, 'last'))", {++key});
    ::_exit(ok ? 0 : 1);  // no close, no checkpoint
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(seen(), (std::pair<int64_t, int64_t>(rows + 1, bytes + 4)));
  sqlite3_close(reader);
}

}  // namespace
}  // namespace fenwyr::storage
