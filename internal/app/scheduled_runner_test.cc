/*
 * Checks two halves of a scheduled run: how the way a session ended becomes the run's error text
 * and session id, and which requests RunSession turns away before a session exists. Both tests
 * walk a table of cases and compare exact messages, so a change of wording in the runner or in the
 * agent service's refusals shows up here. The second test shares one service across its cases and
 * counts its live sessions at the end.
 */
#include "internal/app/scheduled_runner.h"

#include <gtest/gtest.h>

#include "internal/services/agentsvc/agentsvc.h"
#include "internal/services/agentsvc/live_sessions.h"

namespace fenwyr::app {
namespace {

TEST(EndedSessionOutcomeTest, TheEndStatusDecidesTheRunsResult) {
  struct Case {
    std::string status, error, server_id;
    std::string want_error, want_session;
  };
  // A blank server id comes out empty, and a completed session without one counts as failed. Other
  // endings pass on the id they have: "error" with "srv-2" reports both the trimmed reason and
  // "srv-2".
  const Case cases[] = {
      {"completed", "", "srv-1", "", "srv-1"},
      {"completed", "", "  ", "会话已完成但未取得服务端会话 id", ""},
      {"error", "  quota exhausted \n", "srv-2", "会话执行出错: quota exhausted", "srv-2"},
      {"error", " ", "srv-3", "会话执行出错: 未提供错误信息", "srv-3"},
      {"canceled", "", "srv-4", "会话被取消", "srv-4"},
      {"cancelled", "", "", "会话被取消", ""},
      {"interrupted", "", "srv-5", "会话以未预期状态结束: \"interrupted\"", "srv-5"},
      {"insufficient_credit", "", "", "会话以未预期状态结束: \"insufficient_credit\"", ""},
  };
  for (const auto& c : cases) {
    auto out = EndedSessionOutcome(c.status, c.error, c.server_id);
    EXPECT_EQ(out.error.empty() ? "" : out.error.message(), c.want_error) << c.status;
    EXPECT_EQ(out.session_id, c.want_session) << c.status;
  }
}

TEST(ScheduledRunnerAdapterTest, ARunWithoutRootPromptOrUsableFolderStartsNothing) {
  auto agent = agentsvc::Service::New("");
  ScheduledRunnerAdapter runner(agent);
  struct Case {
    std::string root, prompt, want;
  };
  // The blank prompt is refused before the folder is looked up, so "/srv" gets the prompt message
  // and not one about storage.
  const Case cases[] = {
      {" ", "look", "定时任务缺少项目根路径，无法确定工具边界"},
      {"/srv", " \n", "定时任务缺少 prompt，没有可执行内容"},
      {"relative/dir", "look", "发起会话失败: agentsvc: project root must be an absolute path"},
      {"/nonexistent-scheduled-root", "look",
       "发起会话失败: agentsvc: project root is not an existing directory"},
      // No database: no folder is a registered project.
      {"/tmp", "look", "发起会话失败: agentsvc: storage is unavailable"},
  };
  for (const auto& c : cases) {
    auto out = runner.RunSession(base::Context::Background(), c.root, c.prompt, "standard", "");
    EXPECT_EQ(out.error.empty() ? "" : out.error.message(), c.want) << c.root;
    EXPECT_EQ(out.session_id, "");
  }
  EXPECT_EQ(agent->Live().ListLiveSessions().size(), 0u) << "no live session was started";

  ScheduledRunnerAdapter without(nullptr);
  EXPECT_EQ(without.RunSession(base::Context::Background(), "/srv", "look", "", "").error.message(),
            "agent service unavailable");
}

}  // namespace
}  // namespace fenwyr::app
