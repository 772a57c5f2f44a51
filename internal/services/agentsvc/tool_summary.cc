/*
 * Reports what one session's tools did in a project since a start time. It waits briefly for
 * pending rows, finds the project by its path, counts the session's executions in the database,
 * loads the newest ones, and hands both to the auth service. The steps depend on each other in
 * that order. Nothing is returned: a missing precondition ends the work quietly, and failed
 * queries or a failed report are logged.
 */
#include "internal/services/agentsvc/tool_summary.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/ids.h"
#include "internal/base/json.h"
#include "internal/services/agentsvc/agentsvc.h"
#include "internal/services/agentsvc/log.h"
#include "internal/services/agentsvc/toolrun/runner.h"
#include "internal/services/authsvc/authsvc.h"
#include "internal/storage/models.h"
#include "internal/utils/logx/logx.h"

namespace fenwyr::agentsvc {
namespace {

constexpr int kSummaryRows = 20;
constexpr int kSummaryRecentItems = 10;

}  // namespace

void ReportToolExecutionSummary(const std::shared_ptr<storage::Holder>& holder,
                                const std::string& server_url, toolrun::ToolRunner& runner,
                                const std::string& project_root, const ToolReportMeta& report) {
  // The start time is the lower bound of the queries below; zero or less would let in every
  // earlier row of the session.
  if (holder == nullptr || project_root.empty() || report.started_at <= 0) return;
  // The session's last rows may still be on their way to the database.
  if (!runner.FlushRows(std::chrono::seconds(5))) {
    Log().Warn("tool execution rows still pending for the summary", {});
  }
  auto db = holder->Current();
  if (db == nullptr) return;
  auto& conn = db->conn();
  auto projects =
      storage::Select<storage::Project>(conn, R"(WHERE "path" = ? LIMIT 1)", {project_root});
  if (!projects || projects->empty()) return;
  const std::string project_id = projects->front().id;

  // Rows carry the session that wrote them: sessions of one project may run at the same time, and
  // each summary covers its own executions only.
  const std::string where = R"(WHERE "project_id" = ? AND "session_id" = ? AND "created_at" >= ?)";
  // The order matches the placeholders in where: project, session, start time.
  const storage::Args args{project_id, report.session_id, report.started_at};
  // The three counts in one pass over the session's rows.
  int64_t total = 0;
  int64_t failed = 0;
  int64_t truncated = 0;
  {
    // SUM over no rows is NULL, so COALESCE turns it into 0. An aggregate without GROUP BY yields
    // one row even then, which is why a missing row is treated as a failure below.
    auto st = conn.Prepare(R"(SELECT COUNT(*), COALESCE(SUM("result_success" = ?), 0), )"
                           R"(COALESCE(SUM("truncated" = ?), 0) FROM "tool_executions" )" +
                           where);
    if (st) {
      storage::Args all{storage::Bool(false), storage::Bool(true)};
      // The two booleans go first because their placeholders stand in the SELECT list, ahead of
      // the three in the WHERE clause.
      all.insert(all.end(), args.begin(), args.end());
      if (auto b = st->Bind(all); !b) st = base::Fail(b.error());
    }
    // A failed prepare or bind is carried into row, so one branch handles those errors and a
    // failed step alike.
    auto row = st ? st->Step() : base::Result<bool>(base::Fail(st.error()));
    if (!row || !*row) {
      Log().Warn("count tool execution summary failed",
                 {logx::Err(row ? base::Error::New("no row") : row.error())});
      return;
    }
    total = st->Int(0);
    failed = st->Int(1);
    truncated = st->Int(2);
  }
  if (total == 0) return;

  auto rows = storage::Select<storage::ToolExecution>(
      conn, where + R"( ORDER BY "created_at" DESC LIMIT ?)",
      {project_id, report.session_id, report.started_at, int64_t{kSummaryRows}});
  if (!rows) {
    Log().Warn("load tool execution summary failed", {logx::Err(rows.error())});
    return;
  }

  authsvc::ToolExecutionSummary summary;
  summary.session_id = report.session_id;
  summary.project_root = project_root;
  summary.total_count = static_cast<int32_t>(total);
  summary.failed_count = static_cast<int32_t>(failed);
  summary.truncated_count = static_cast<int32_t>(truncated);
  summary.is_fork = report.is_fork;
  // With 25 executions the total says 25, the query loads the newest 20, and the first 10 of those
  // are sent, newest first.
  for (size_t i = 0; i < rows->size() && i < kSummaryRecentItems; ++i) {
    const auto& row = (*rows)[i];
    summary.recent_items.push_back({.tool_name = row.tool_name,
                                    .target_path = row.target_path,
                                    .success = row.result_success,
                                    .truncated = row.truncated,
                                    .duration_ms = row.duration_ms,
                                    .authz_result = row.authz_result});
  }
  authsvc::Service auth(holder, server_url);
  if (auto st = auth.ReportToolExecutionSummary(summary); !st) {
    Log().Warn("report tool execution summary failed", {logx::Err(st.error())});
  }
}

}  // namespace fenwyr::agentsvc
