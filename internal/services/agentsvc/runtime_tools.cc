// The agent service's side of the runtime tools: the session they act on (goals, plan mode,
// pipelines, todos, the stream for sub-agents); the goal and plan tools put their questions to the
// user through the gate chain's authorization.

#include <string>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/services/agentsvc/agentsvc.h"
#include "internal/services/agentsvc/ask_user.h"
#include "internal/services/agentsvc/canonargs/canonargs.h"
#include "internal/services/agentsvc/compaction.h"
#include "internal/services/agentsvc/emitter.h"
#include "internal/services/agentsvc/links.h"
#include "internal/services/agentsvc/plan_mode.h"
#include "internal/services/agentsvc/questions.h"
#include "internal/services/agentsvc/record_state.h"
#include "internal/services/agentsvc/runtimetools/goals.h"
#include "internal/services/agentsvc/runtimetools/pipeline.h"
#include "internal/services/agentsvc/tool_scope.h"
#include "internal/services/agentsvc/toolrun/runner.h"
#include "internal/services/agentsvc/transport/transport.h"
#include "shared/errcodes/errcodes.h"

namespace fenwyr::agentsvc {
namespace {

using runtimetools::CanceledResult;
using runtimetools::RuntimeTodo;

constexpr char kInvalidArgument[] = "INVALID_ARGUMENT";

ToolResult Failed(std::string output, std::string_view code) {
  return {.ok = false, .output = std::move(output), .error_code = std::string(code)};
}

// Null, "" and [] ask nothing: a question window without questions would only block the user.
bool IsEmptyQuestions(const base::Json& q) {
  return q.is_null() || (q.is_string() && q.get_ref<const std::string&>().empty()) ||
         (q.is_array() && q.empty());
}

}  // namespace

// The session as the runtime tools reach it.
class Service::Links::RuntimeHost : public runtimetools::Host {
 public:
  explicit RuntimeHost(Service* svc) : svc_(svc) {}

  void EmitJSONEvent(std::string_view name, const base::Json& fields) override {
    svc_->events_->EmitJSONEvent(name, fields);
  }
  std::string SanitizeToolArgsJSON(std::string_view args_json) override {
    return canonargs::SanitizeToolArgsJSON(args_json);
  }
  // Returned by value under mu_, so the caller's copy stays valid when the run's id changes
  // afterwards.
  std::string CurrentSessionID() override {
    base::MutexLock lock(svc_->mu_);
    return svc_->run_->session_id;
  }
  // The copied pointer keeps the manager alive for the caller even if the record lets go of its
  // own.
  std::shared_ptr<GoalManager> Goals() override {
    base::MutexLock lock(svc_->mu_);
    return svc_->runtime_->goals;
  }
  // Plan mode belongs to the tool runner, not to the state under mu_, so no lock is taken here.
  std::shared_ptr<PlanMode> Plan() override { return svc_->tool_runner_->Plan(); }
  std::shared_ptr<PipelineManager> Pipeline() override {
    base::MutexLock lock(svc_->mu_);
    return svc_->runtime_->pipeline;
  }
  std::vector<RuntimeTodo> Todos() override {
    base::MutexLock lock(svc_->mu_);
    return svc_->runtime_->todos;
  }
  // Replaces the whole list; a caller that wants to keep entries must pass them in again.
  void SetTodos(std::vector<RuntimeTodo> todos) override {
    base::MutexLock lock(svc_->mu_);
    svc_->runtime_->todos = std::move(todos);
  }
  danger::ReflectionDecision Reflect(std::string_view tool, std::string_view args_json) override {
    return svc_->tool_runner_->Reflect(tool, args_json);
  }
  void MarkInterruptible(const base::Context& ctx) override { MarkToolContextInterruptible(ctx); }
  // Two kinds of "no" stay apart: an error means that no decision came back, while a value of
  // false means that the decision was a refusal.
  base::Result<bool> Authorize(const base::Context& ctx, const v1::ToolCall& call,
                               const std::string& summary, const std::string& tool_name) override {
    auto decision =
        svc_->tool_runner_->RequestAuthzContextForced(ctx, call, summary, tool_name, false);
    if (!decision) return base::Fail(decision.error());
    return decision->approved;
  }
  // Checks the capability, the stream, the parent id and the context in that order, then sends one
  // frame with one spec. Success means that the transport took the frame; it says nothing about
  // the sub-agent's result.
  base::Status SubmitSubagent(const base::Context& ctx, const v1::SubagentSpec& spec) override {
    protocolconst::AgentProtocolCapabilities caps;
    std::shared_ptr<DiagnosisStream> stream = svc_->transport_->ActiveStream(&caps);
    const bool capable = caps.subagent_create;
    std::string session_id;
    {
      // The id is copied in a scope of its own, so mu_ is free again before the live session and
      // the transport are called.
      base::MutexLock lock(svc_->mu_);
      session_id = std::string(base::TrimSpace(svc_->run_->session_id));
    }
    if (!capable) return base::Fail("subagent_create capability was not negotiated");
    if (stream == nullptr) return base::Fail("no active diagnosis stream");
    std::string parent = session_id;
    // A live session's server id wins even when it is blank: the run's own id counts only when
    // there is no live session. A live session without a server id therefore ends in the error
    // below instead of sending the run's id as parent.
    if (svc_->live_session_ != nullptr)
      parent = std::string(base::TrimSpace(svc_->live_session_->ServerID()));
    if (parent.empty()) return base::Fail("server session id is not available");
    // The last check before the send, so a call cancelled by now puts no frame on the stream.
    if (ctx.Done()) return base::Fail(ctx.Err());
    v1::ClientFrame frame;
    auto* body = frame.mutable_subagent_create();
    body->set_parent_session_id(parent);
    *body->add_specs() = spec;
    // The local `stream` pointer shares ownership, so the stream object outlives this send even if
    // the transport drops it meanwhile.
    if (auto st = svc_->transport_->SendFrame(*stream, frame); !st) {
      return base::Fail(base::Error::Wrap("submit explore agent", st.error()));
    }
    return base::Ok();
  }
  // The unattended state is read at each call, not kept from the host's making.
  ToolResult AskUserQuestion(const base::Context& ctx, const std::string& args_json) override {
    return AskUserQuestionTool(*svc_->questions_, ctx, args_json,
                               svc_->tool_runner_->Authz().Unattended());
  }
  ToolResult RequestCompact(const std::string& args_json) override {
    return svc_->compaction_->RtRequestCompact(args_json);
  }
  bool QuestionOutlivesStream() override { return svc_->questions_->OutlivesStream(); }

 private:
  Service* svc_;
};

std::unique_ptr<runtimetools::Host> Service::Links::NewRuntimeHost(Service* svc) {
  return std::make_unique<RuntimeHost>(svc);
}

// Checks cancellation first, then the payload, then whether anyone can answer, and only then asks.
// A malformed payload is thus reported as invalid even in an unattended run. An answer becomes the
// output, a time-out counts as a denial, and other errors are reported as a cancellation.
ToolResult AskUserQuestionTool(Questions& questions, const base::Context& ctx,
                               const std::string& args_json, bool unattended) {
  constexpr std::string_view kTool = "ask_user_question";
  // Where questions outlive the stream, a finished context does not stop the call and the question
  // is still put.
  if (ctx.Done() && !questions.OutlivesStream()) return CanceledResult(kTool, ctx.Err());
  auto args = base::ParseJSON(args_json);
  if (!args)
    return Failed("invalid questions payload: " + args.error().message(), kInvalidArgument);
  // The text null is valid JSON and is answered like missing questions; other non-objects, such as
  // [] or 5, get the payload error below.
  if (args->is_null()) return Failed("questions is required", kInvalidArgument);
  if (!args->is_object()) {
    return Failed("invalid questions payload: arguments are not a JSON object", kInvalidArgument);
  }
  const auto it = args->find("questions");
  if (it == args->end() || IsEmptyQuestions(*it)) {
    return Failed("questions is required", kInvalidArgument);
  }

  // Nobody would answer: the agent hears so at once rather than after the ask time-out.
  if (unattended) {
    return Failed(
        "no answer: this is an unattended scheduled run with nobody to ask; go on "
        "without asking",
        errcodes::kToolUserDenied);
  }
  // Marked only once the call is about to wait for the user; the rejections above return without
  // it.
  MarkToolContextInterruptible(ctx);
  // The value goes on as JSON text in whatever shape the model sent, since only the empty forms
  // were turned away above.
  auto answer = questions.RequestUserChoice(ctx, base::WriteJSON(*it));
  if (answer) return {.ok = true, .output = std::move(*answer)};
  // Must come before the general return below, which would report an expired question as a
  // cancelled call.
  if (base::Is(answer.error(), kErrPendingInteractionTimedOut)) {
    return Failed("ask_user_question timed out", errcodes::kToolUserDenied);
  }
  return CanceledResult(kTool, answer.error());
}

}  // namespace fenwyr::agentsvc
