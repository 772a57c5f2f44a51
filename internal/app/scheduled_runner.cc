/*
 * Turns one scheduled run into an agent session and waits, blocking the caller, until that session
 * ends or the run's context is done. RunSession checks its inputs, starts the session, then polls
 * its state. A session that stops running has its final status mapped by EndedSessionOutcome,
 * while a done context stops the session and gives an error outcome.
 */
#include "internal/app/scheduled_runner.h"

#include <utility>

#include "internal/base/strings.h"
#include "internal/services/agentsvc/unattended.h"

namespace fenwyr::app {
namespace {

using agentsvc::UnattendedSessions;
using base::TrimSpace;
using scheduledsvc::RunOutcome;

constexpr auto kPollEvery = std::chrono::seconds(1);

RunOutcome Failed(std::string text, std::string session_id = "") {
  return {std::move(session_id), base::Error::New(std::move(text))};
}

}  // namespace

// Only "completed" with a non-blank server session id succeeds; an unknown status counts as a
// failure and is quoted in the text. For example, "error" with a blank message gives "会话执行出错:
// 未提供错误信息".
RunOutcome EndedSessionOutcome(const std::string& status, const std::string& error,
                               const std::string& server_session_id) {
  if (status == "error") {
    std::string why(TrimSpace(error));
    if (why.empty()) why = "未提供错误信息";
    return Failed("会话执行出错: " + why, server_session_id);
  }
  if (status == "canceled" || status == "cancelled") return Failed("会话被取消", server_session_id);
  if (status == "completed") {
    if (TrimSpace(server_session_id).empty()) return Failed("会话已完成但未取得服务端会话 id");
    return {server_session_id, {}};
  }
  return Failed("会话以未预期状态结束: " + base::Quote(status), server_session_id);
}

RunOutcome ScheduledRunnerAdapter::RunSession(const base::Context& ctx,
                                              const std::string& project_root,
                                              const std::string& user_prompt,
                                              const std::string& model_family,
                                              const std::string& title) {
  if (agent_ == nullptr) return Failed("agent service unavailable");
  if (TrimSpace(project_root).empty()) return Failed("定时任务缺少项目根路径，无法确定工具边界");
  if (TrimSpace(user_prompt).empty()) return Failed("定时任务缺少 prompt，没有可执行内容");
  // Tested before the start, so a run whose time is already up never creates a session.
  if (ctx.Done()) return Failed("等待会话结束被中止: " + ctx.Err().message());

  auto session = UnattendedSessions::Start(*agent_, project_root, user_prompt, model_family, title);
  if (!session) {
    return {"", base::Error::Wrap("发起会话失败", session.error())};
  }
  if (TrimSpace(session->client_session_id).empty()) {
    return Failed("会话句柄缺少 client session id");
  }

  // Checked once a second, and at once when the session's task returns or the run's time is up.
  auto [wake, stop_waking] = base::Context::WithCancel(ctx);
  // Captured under a name of its own: clang-tidy 15 cannot follow a captured structured binding.
  base::CancelFunc* stop = &stop_waking;
  // Cancels only the derived context, which cuts the wait below short and leaves `ctx` untouched.
  auto on_ended = session->ended.OnDone([stop] { (*stop)(); });
  // Keeps the id from the latest successful read, so a later failure can still name the session;
  // empty until then.
  std::string server_id;
  for (;;) {
    auto state = UnattendedSessions::State(*agent_, session->client_session_id);
    if (!state) return {server_id, base::Error::Wrap("读取会话状态失败", state.error())};
    server_id = state->server_session_id;
    if (!state->running) {
      // The record has ended; its task may still be letting go of its tools. Nothing of it may
      // act once the run is reported.
      if (!session->ended.WaitFor(kSessionStopBound)) {
        UnattendedSessions::Stop(*agent_, *session, "scheduled_run_stopped", kSessionStopBound);
      }
      RunOutcome out = EndedSessionOutcome(state->status, state->error, server_id);
      out.refused_steps = state->refused;
      return out;
    }
    (void)wake.WaitFor(kPollEvery);
    // Asks `ctx`, not `wake`: `wake` is also done when the session's task returns, and that must
    // lead to another state read, not an abort.
    if (ctx.Done()) {
      UnattendedSessions::Stop(*agent_, *session, "scheduled_run_stopped", kSessionStopBound);
      return {server_id,
              base::Error::WithCause("等待会话结束被中止: " + ctx.Err().message(), ctx.Err())};
    }
  }
}

}  // namespace fenwyr::app
