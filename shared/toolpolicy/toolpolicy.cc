#include "shared/toolpolicy/toolpolicy.h"

namespace fenwyr::toolpolicy {

const std::set<std::string_view, std::less<>>& RuntimeToolNames() {
  static const std::set<std::string_view, std::less<>> names = {
      "start_pipeline",    "end_pipeline",    "get_goals",      "add_goal",  "update_goal",
      "enter_plan_mode",   "exit_plan_mode",  "task_create",    "task_read", "request_compact",
      "ask_user_question", "conclude_review", "learning_guide", "skill",     "agent",
  };
  return names;
}

}  // namespace fenwyr::toolpolicy
