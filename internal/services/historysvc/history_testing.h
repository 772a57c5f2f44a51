/*
 * Opens a database file in a temporary directory before each test and runs a Service over it
 * through a Holder. The raw writers and readers use that holder's connection directly, while
 * Append and Upsert go through the service, so a test can plant a state and then see what the
 * service makes of it.
 */
#pragma once

// A fresh store and service per test, and writers of raw rows for the states the service itself
// never writes (duplicates of one session, messages without ids).

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/services/historysvc/historysvc.h"
#include "internal/services/historysvc/store.h"
#include "internal/storage/models.h"
#include "internal/storage/storage_testing.h"

namespace fenwyr::historysvc::testing {

class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = storage::Open(dir_.Join("h.db"));
    // A fatal failure here keeps the test body from running, so tests can rely on holder_ and svc_
    // being set.
    ASSERT_TRUE(db) << db.error().message();
    holder_ = std::make_unique<storage::Holder>(*db);
    svc_ = std::make_unique<Service>(holder_.get());
  }

  storage::Conn& conn() { return holder_->Current()->conn(); }

  // Inserts a session row as given.
  void PutSession(const std::string& id, const std::string& server_id, const std::string& source,
                  int64_t created, int64_t updated, const std::string& title = "",
                  const std::string& parent = "") {
    internal::Row r;
    r.id = id;
    r.server_session_id = server_id;
    r.parent_session_id = parent;
    r.title = title;
    r.status = "active";
    r.source = source;
    r.created_at = created;
    r.updated_at = updated;
    // ASSERT_TRUE leaves only this helper; the calling test runs on with the failure recorded.
    ASSERT_TRUE(storage::Insert(conn(), r)) << id;
  }

  // Inserts a message row as given (its id may be empty).
  void PutMessage(const std::string& id, const std::string& session, const std::string& content,
                  int64_t seq, int64_t created, const std::string& role = "user") {
    internal::MsgRow m;
    m.id = id;
    m.session_id = session;
    m.role = role;
    m.content = content;
    m.seq = seq;
    m.created_at = created;
    ASSERT_TRUE(storage::Insert(conn(), m)) << id;
  }

  // The query must select one integer. A failed query or a missing value gives -1, which no row
  // count can equal.
  int64_t Count(const std::string& sql, const storage::Args& args = {}) {
    auto v = conn().QueryValue(sql, args);
    EXPECT_TRUE(v && *v) << sql;
    return v && *v ? std::get<int64_t>(**v) : -1;
  }

  // A missing row is not a failure, only a failed query is; both give nullopt, so check before
  // dereferencing when the row may be gone.
  std::optional<internal::Row> SessionRow(const std::string& id) {
    auto r = storage::SelectOne<internal::Row>(conn(), "WHERE \"id\" = ?", {id});
    EXPECT_TRUE(r);
    return r ? *r : std::nullopt;
  }

  // The defaults leave id, number and time for the service to fill in: the first message of "loc"
  // gets the id "loc-000001".
  Message Append(const std::string& session, const std::string& content, int64_t seq = 0,
                 const std::string& id = "", int64_t created = 0) {
    AppendMessageInput in;
    in.id = id;
    in.session_id = session;
    in.role = "user";
    in.content = content;
    in.seq = seq;
    in.created_at = created;
    auto m = svc_->AppendMessage(ctx_, in);
    EXPECT_TRUE(m) << (m ? "" : m.error().message());
    return m ? *m : Message{};
  }

  Session Upsert(const std::string& id, const std::string& title = "",
                 const std::string& root = "") {
    UpsertSessionInput in;
    in.id = id;
    in.title = title;
    in.project_root = root;
    in.source = "client";
    auto s = svc_->UpsertSession(ctx_, in);
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return s ? *s : Session{};
  }

  // Members are destroyed from the bottom up: the service goes before the holder it points to, and
  // the holder before the directory with the database file.
  storage::testing::TempDir dir_;
  std::unique_ptr<storage::Holder> holder_;
  std::unique_ptr<Service> svc_;
  base::Context ctx_;
};

}  // namespace fenwyr::historysvc::testing
