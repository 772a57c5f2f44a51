#include "shared/toolpolicy/toolpolicy.h"

#include <gtest/gtest.h>

namespace fenwyr::toolpolicy {
namespace {

TEST(ToolpolicyTest, RuntimeToolNames) {
  const auto& names = RuntimeToolNames();
  EXPECT_EQ(names.size(), 15u);
  for (const char* n :
       {"start_pipeline", "end_pipeline", "get_goals", "add_goal", "update_goal", "enter_plan_mode",
        "exit_plan_mode", "task_create", "task_read", "request_compact", "ask_user_question",
        "conclude_review", "learning_guide", "skill", "agent"}) {
    EXPECT_TRUE(names.contains(n)) << n;
  }
  for (const char* n : {"run_command", "terminal", "Skill", " agent", "read_file", ""}) {
    EXPECT_FALSE(names.contains(n)) << n;
  }
}

}  // namespace
}  // namespace fenwyr::toolpolicy
