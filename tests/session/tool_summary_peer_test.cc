// The summary of a session's tool executions, read from a real store and reported to the fake
// service, signed in as the client would be.

#include <gtest/gtest.h>
#include <stdlib.h>

#include "internal/base/ids.h"
#include "internal/credstore/credstore.h"
#include "internal/services/agentsvc/agentsvc.h"
#include "internal/services/agentsvc/agentsvc_testing.h"
#include "internal/storage/db.h"
#include "internal/storage/models.h"
#include "internal/storage/storage_testing.h"
#include "tests/fakeservice/peer_suite.h"

namespace fenwyr::agentsvc {
namespace {

using fenwyr::PeerSuite;

using base::Json;

// Session start in milliseconds for both tests. Rows are placed relative to it, and their
// durations are computed from it.
constexpr int64_t kStart = 1'700'000'000'000;

class ToolSummaryPeerTest : public PeerSuite {
 protected:
  // The order matters: HOME moves to a temporary directory before any credentials are saved, and
  // the credentials and project row are in place before the service is created. A failed ASSERT
  // here keeps the test body from running.
  void SetUp() override {
    ASSERT_NE(peer_, nullptr);
    ::setenv("HOME", home_.path().c_str(), 1);
    credstore::ResetForTesting();
    auto s = peer_->MintSession(3600);
    ASSERT_TRUE(s) << s.error().message();
    credstore::Credentials c;
    c.user_id = (*s)["user_id"];
    c.server_url = peer_->URL();
    c.access_jwt = (*s)["access_jwt"];
    c.refresh_token = (*s)["refresh_token"];
    ASSERT_TRUE(credstore::Save(c));

    auto db = storage::Open(dir_.Join("fenwyr.db"));
    ASSERT_TRUE(db) << db.error().message();
    holder_ = std::make_shared<storage::Holder>(*db);
    // Its path is the root that the tests pass in, and its id is the one each execution row
    // carries.
    storage::Project project{.id = "proj-1", .name = "app", .path = "/srv/app"};
    ASSERT_TRUE(storage::Insert(Conn(), project));
    svc_ = Service::New(peer_->URL(), holder_);
  }

  storage::Conn& Conn() { return holder_->Current()->conn(); }

  // The duration is the offset from kStart, so a row's place in time can be read back from the
  // report: created_at of kStart + 7 gives duration_ms 7.
  void Execution(const std::string& session, int64_t created_at, const std::string& tool,
                 bool ok = true, bool truncated = false) {
    storage::ToolExecution row{.id = base::NewID(),
                               .session_id = session,
                               .project_id = "proj-1",
                               .tool_name = tool,
                               .target_path = tool + ".txt",
                               .result_success = ok,
                               .duration_ms = created_at - kStart,
                               .authz_result = "auto",
                               .truncated = truncated,
                               .created_at = created_at};
    ASSERT_TRUE(storage::Insert(Conn(), row));
  }

  int Reports() { return peer_->Calls("ReportToolExecutionSummary"); }

  storage::testing::TempDir home_, dir_;
  std::shared_ptr<storage::Holder> holder_;
  std::shared_ptr<Service> svc_;
};

TEST_F(ToolSummaryPeerTest, CountsTheSessionsOwnExecutionsSinceItsStart) {
  // Rows 1 to 3 fail, and rows 7 and 24 are truncated. Only rows 16 to 25 fit in the ten recent
  // items, so the failures and row 7 can show up in the totals alone.
  for (int i = 1; i <= 25; ++i) {
    Execution("s-mine", kStart + i, "tool-" + std::to_string(i), /*ok=*/i > 3,
              /*truncated=*/i == 7 || i == 24);
  }
  // Failed and truncated on purpose: counting this row would turn the totals 25, 3 and 2 into 26,
  // 4 and 3.
  Execution("s-mine", kStart - 1, "before-the-start", false, true);
  // Another session of the same project ran at the same time.
  for (int i = 1; i <= 4; ++i) Execution("s-other", kStart + 100 + i, "other", false, true);

  ServiceTestAccess::ReportToolExecutionSummary(*svc_, "/srv/app", {"s-mine", kStart, true});
  const Json got = peer_->Last("ReportToolExecutionSummary");
  EXPECT_EQ(got["session_id"], "s-mine");
  EXPECT_EQ(got["project_root"], "/srv/app");
  EXPECT_EQ(got["total_count"], 25);
  EXPECT_EQ(got["failed_count"], 3);
  EXPECT_EQ(got["truncated_count"], 2);
  EXPECT_EQ(got["is_fork"], true);
  // The list stops at ten items while the totals cover all 25 rows.
  ASSERT_EQ(got["recent_items"].size(), 10u);
  for (int i = 0; i < 10; ++i) {
    const Json& item = got["recent_items"][i];
    // i = 0 expects tool-25 and i = 9 expects tool-16; the one truncated item, tool-24, is at i =
    // 1.
    const int n = 25 - i;  // newest first
    EXPECT_EQ(item["tool_name"], "tool-" + std::to_string(n));
    EXPECT_EQ(item["target_path"], "tool-" + std::to_string(n) + ".txt");
    EXPECT_EQ(item["success"], true);
    EXPECT_EQ(item["truncated"], n == 24);
    EXPECT_EQ(item["duration_ms"], n);
    EXPECT_EQ(item["authz_result"], "auto");
  }
}

TEST_F(ToolSummaryPeerTest, NothingToReport) {
  Execution("s-mine", kStart - 5, "before-the-start");
  Execution("s-other", kStart + 5, "other");
  // Taken as a baseline, so the checks below depend only on calls made after this point.
  const int before = Reports();
  const std::pair<std::string, ToolReportMeta> cases[] = {
      {"/srv/app", {"s-mine", kStart, false}},     // no execution of its own since the start
      {"/srv/other", {"s-other", kStart, false}},  // not a registered project
      {"", {"s-other", kStart, false}},
      {"/srv/app", {"s-other", 0, false}},  // no start time
  };
  for (const auto& [root, report] : cases)
    ServiceTestAccess::ReportToolExecutionSummary(*svc_, root, report);
  EXPECT_EQ(Reports(), before);
  // The same session with a registered root and a start time does produce a report, which shows
  // that the silence above came from the inputs.
  ServiceTestAccess::ReportToolExecutionSummary(*svc_, "/srv/app", {"s-other", kStart, false});
  EXPECT_EQ(Reports(), before + 1);
}

}  // namespace
}  // namespace fenwyr::agentsvc
