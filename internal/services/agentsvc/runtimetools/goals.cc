/*
 * Stores goals as database rows and moves them between statuses with single SQL statements. The
 * manager keeps no copy of its own, so each call sees what the table holds. Completion alone tests
 * the current status, so a goal has to be started before it can be completed; the other status
 * changes overwrite what is there.
 */
#include "internal/services/agentsvc/runtimetools/goals.h"

#include "internal/base/ids.h"
#include "internal/base/strings.h"
#include "internal/base/timeutil.h"
#include "internal/storage/db.h"
#include "internal/storage/models.h"

namespace fenwyr::agentsvc::runtimetools {

std::string NewGoalID() { return base::NewID(); }

base::Status GoalManager::CreateGoals(const std::string& session_id, std::vector<Goal> goals) {
  // Id, session and status are overwritten whatever the caller filled in; parent, title,
  // description and order are kept. The vector is the function's own copy, so a caller learns the
  // new ids from ListBySession.
  for (auto& g : goals) {
    g.id = NewGoalID();
    g.session_id = session_id;
    g.status = "PENDING";
    storage::DiagnosisGoal row{.id = g.id,
                               .session_id = session_id,
                               .parent_id = g.parent_id,
                               .title = g.title,
                               .description = g.description,
                               .status = g.status,
                               .order = g.order,
                               .created_at = base::NowUnixMs()};
    if (auto st = storage::Insert(db_->conn(), row); !st) {
      return base::Fail(base::Error::WithCause(
          "goal: create " + base::Quote(g.title) + ": " + st.error().message(), st.error()));
    }
  }
  return base::Ok();
}

base::Result<std::vector<Goal>> GoalManager::ListBySession(const std::string& session_id) {
  // "order" is an SQL keyword and needs its quotes. Rows with equal order come back in no
  // guaranteed sequence.
  auto rows = storage::Select<storage::DiagnosisGoal>(
      db_->conn(), R"(WHERE "session_id" = ? ORDER BY "order" ASC)", {session_id});
  if (!rows) return base::Fail(base::Error::Wrap("goal: list", rows.error()));
  std::vector<Goal> out;
  out.reserve(rows->size());
  for (auto& r : *rows) {
    // A row whose status is null is listed as PENDING.
    out.push_back({.id = std::move(r.id),
                   .session_id = std::move(r.session_id),
                   .parent_id = std::move(r.parent_id),
                   .title = std::move(r.title),
                   .description = std::move(r.description),
                   .status = r.status.value_or("PENDING"),
                   .order = r.order,
                   .evidence = std::move(r.evidence)});
  }
  return out;
}

base::Status GoalManager::SetStatus(const std::string& id, const char* status) {
  // Touches the status alone, so a completed goal that is started again keeps its old evidence and
  // completion time.
  auto r = db_->conn().Exec(R"(UPDATE "diagnosis_goals" SET "status" = ? WHERE "id" = ?)",
                            {std::string(status), id});
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Status GoalManager::StartGoal(const std::string& id) { return SetStatus(id, "IN_PROGRESS"); }
base::Status GoalManager::FailGoal(const std::string& id) { return SetStatus(id, "FAILED"); }
base::Status GoalManager::SkipGoal(const std::string& id) { return SetStatus(id, "SKIPPED"); }

base::Status GoalManager::CompleteGoal(const std::string& id, const std::string& evidence) {
  // The status test sits inside the UPDATE, so check and change are one step: of two completions
  // at the same time, one finds the row and the other changes nothing.
  auto r = db_->conn().Exec(
      R"(UPDATE "diagnosis_goals" SET "status" = 'COMPLETED', "evidence" = ?, "completed_at" = ? )"
      R"(WHERE "id" = ? AND "status" = 'IN_PROGRESS')",
      {evidence, base::NowUnixMs(), id});
  if (!r) return base::Fail(r.error());
  // No changed row means either an unknown id or another status; both give this message.
  if (*r == 0) return base::Fail("goal: " + id + " not in IN_PROGRESS state, cannot complete");
  return base::Ok();
}

// Session, parent and description are left out. Without goals the result is an empty array, not
// null.
base::Json GoalsArray(const std::vector<Goal>& goals) {
  base::Json out = base::Json::array();
  for (const auto& g : goals) {
    out.push_back(base::Json{{"id", g.id},
                             {"title", g.title},
                             {"status", g.status},
                             {"order", g.order},
                             {"evidence", g.evidence}});
  }
  return out;
}

}  // namespace fenwyr::agentsvc::runtimetools
