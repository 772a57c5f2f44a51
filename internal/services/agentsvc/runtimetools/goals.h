#pragma once

// The goals of a diagnosis session: user-facing milestones kept in the table "diagnosis_goals".
// Goal ids, titles and evidence come from the model; every value reaches SQLite as a bound
// parameter.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace fenwyr::storage {
class DB;
}

namespace fenwyr::agentsvc::runtimetools {

struct Goal {
  std::string id;
  std::string session_id;
  std::optional<std::string> parent_id;
  std::string title;
  std::string description;
  std::string status;  // PENDING, IN_PROGRESS, COMPLETED, FAILED, SKIPPED
  int64_t order = 0;
  std::string evidence;
};

class GoalManager {
 public:
  explicit GoalManager(std::shared_ptr<storage::DB> db) : db_(std::move(db)) {}

  // Inserts each goal as a new PENDING row of `session_id` with a fresh id; the first failure
  // stops with "goal: create %q: %w" and leaves the rows inserted before it.
  base::Status CreateGoals(const std::string& session_id, std::vector<Goal> goals);
  // The session's goals by their order.
  base::Result<std::vector<Goal>> ListBySession(const std::string& session_id);
  // Set the status of the goal with that id, whatever it was; no such goal is no error.
  base::Status StartGoal(const std::string& id);
  base::Status FailGoal(const std::string& id);
  base::Status SkipGoal(const std::string& id);
  // Completes a goal that is IN_PROGRESS with its evidence and the time;
  // "goal: %s not in IN_PROGRESS state, cannot complete" otherwise.
  base::Status CompleteGoal(const std::string& id, const std::string& evidence);

 private:
  base::Status SetStatus(const std::string& id, const char* status);
  std::shared_ptr<storage::DB> db_;
};

// A fresh goal id: 32 lower-case hexadecimal characters from the secure random source.
std::string NewGoalID();

// The goals as the model and the interface see them: "id", "title", "status", "order",
// "evidence" of each.
base::Json GoalsArray(const std::vector<Goal>& goals);

}  // namespace fenwyr::agentsvc::runtimetools
