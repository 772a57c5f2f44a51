/*
 * Keeps the plan mode switch with its goals under one mutex, decides which tools the switch
 * blocks, and builds the quoted prompt that shows a plan for approval.
 */
#include "internal/services/agentsvc/runtimetools/plan_mode.h"

#include <set>

#include "internal/base/strings.h"

namespace fenwyr::agentsvc::runtimetools {

bool PlanModeRefuses(std::string_view tool) {
  static const std::set<std::string_view, std::less<>> kRefused = {
      "write_file", "apply_patch", "delete_file", "run_command", "terminal", "edit"};
  return kRefused.contains(tool);
}

std::string PlanApprovalPrompt(std::string_view plan) {
  std::string out(kPlanPromptHead);
  out += kPlanWordsMark;
  // The text is escaped before it is split, and the quote mark goes on each resulting line: "a\nb"
  // gives "> a" and "> b".
  for (const std::string& line :
       base::Split(base::EscapeForDisplay(plan, /*keep_layout=*/true), '\n')) {
    out += "\n> ";
    out += line;
  }
  return out;
}

bool PlanMode::IsActive() const {
  base::MutexLock lock(mu_);
  return active_;
}

void PlanMode::Enter(std::vector<std::string> goals) {
  base::MutexLock lock(mu_);
  active_ = true;
  goals_ = std::move(goals);
}

void PlanMode::Exit() {
  base::MutexLock lock(mu_);
  active_ = false;
  goals_.clear();
}

bool PlanMode::IsWriteAllowed(std::string_view tool) const {
  // IsActive takes mu_ itself, so it must not already be held here.
  return !(IsActive() && PlanModeRefuses(tool));
}

std::vector<std::string> PlanMode::Goals() const {
  base::MutexLock lock(mu_);
  return goals_;
}

}  // namespace fenwyr::agentsvc::runtimetools
