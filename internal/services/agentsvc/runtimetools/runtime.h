#pragma once

// The fifteen runtime tools the client answers itself: their interception at the head of the tool
// chain, the "diag:tool" events around each call, and their handlers. The session they work on is
// reached only through Host, which the agent service implements.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fenwyr/v1/diagnosis.pb.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/services/agentsvc/danger/reflection.h"
#include "internal/tools/tool_result.h"

namespace fenwyr::agentsvc::runtimetools {

class GoalManager;
class PlanMode;
class PipelineManager;

// A runtime tool answers with the local tools' result; it never sets the truncated flag.
using tools::ToolResult;

// One entry of the session's private todo list; every key is always written.
struct RuntimeTodo {
  std::string id;
  std::string content;
  std::string status;
  std::string priority;
  bool operator==(const RuntimeTodo&) const = default;
};

// The session as the runtime tools see it. Every method takes the locks it needs and holds none
// while it waits for the user or sends.
class Host {
 public:
  virtual ~Host() = default;
  virtual void EmitJSONEvent(std::string_view name, const base::Json& fields) = 0;
  // The tool arguments as they may be shown: secrets masked.
  virtual std::string SanitizeToolArgsJSON(std::string_view args_json) = 0;
  virtual std::string CurrentSessionID() = 0;
  virtual std::shared_ptr<GoalManager> Goals() = 0;
  virtual std::shared_ptr<PlanMode> Plan() = 0;
  virtual std::shared_ptr<PipelineManager> Pipeline() = 0;
  virtual std::vector<RuntimeTodo> Todos() = 0;
  virtual void SetTodos(std::vector<RuntimeTodo> todos) = 0;
  virtual danger::ReflectionDecision Reflect(std::string_view tool, std::string_view args_json) = 0;
  // Marks the call's execution scope as waiting for the user: a lifecycle frame may end it.
  virtual void MarkInterruptible(const base::Context& ctx) = 0;
  // Whether the user (or the authorization mode, or session consent) approves `call`; an error
  // when the request could not be answered (time-out, cancellation, no way to ask).
  virtual base::Result<bool> Authorize(const base::Context& ctx, const v1::ToolCall& call,
                                       const std::string& summary,
                                       const std::string& tool_name) = 0;
  // Sends one explore sub-agent on the session's stream. Refusals carry their full text.
  virtual base::Status SubmitSubagent(const base::Context& ctx, const v1::SubagentSpec& spec) = 0;
  // The handlers the agent service owns itself.
  virtual ToolResult AskUserQuestion(const base::Context& ctx, const std::string& args_json) = 0;
  virtual ToolResult RequestCompact(const std::string& args_json) = 0;
  // True while a question of the current call may still be put to the user after the stream
  // failed: its answer waits for the reattach instead of being cancelled.
  virtual bool QuestionOutlivesStream() { return false; }
};

// Whether `tool` is one of the fifteen runtime tools.
bool IsRuntimeTool(std::string_view tool);

// A cancelled call, "TOOL:USER_DENIED": the tool name, " canceled: " and the cause ("session
// context canceled" without one); the cause alone without a name. Every tool's cancellation reads
// so, runtime or not.
ToolResult CanceledResult(std::string_view tool, const base::Error& cause);

// Takes a runtime tool's call (nullopt for any other tool): announces it, runs it and announces
// its outcome with a redacted preview. A call whose context already ended gives the cancelled
// result without an event.
std::optional<ToolResult> InterceptRuntimeToolContext(Host& host, const base::Context& ctx,
                                                      const v1::ToolCall& call,
                                                      const std::string& project_root);

// Runs one runtime tool call by its name.
ToolResult DispatchRuntimeToolContext(Host& host, const base::Context& ctx, std::string_view tool,
                                      const std::string& call_id, const std::string& args_json,
                                      const std::string& project_root);

// The chain's plan-mode step: the refusal of a write tool while plan mode is on, else nullopt.
std::optional<ToolResult> PlanModeGate(const PlanMode* plan, std::string_view tool);

// The goal gate: whether a completion with these arguments may be put to the user ("require_user")
// or must be revised (too little evidence).
danger::ReflectionDecision GoalGate(Host& host, std::string_view args_json);
// The plan gate: leaving plan mode always needs the user's approval.
danger::ReflectionDecision PlanGate(Host& host, std::string_view args_json);

// The handlers.
ToolResult RtStartPipeline(Host& host, const std::string& args_json);
ToolResult RtEndPipeline(Host& host, const std::string& args_json);
ToolResult RtGetGoals(Host& host);
ToolResult RtAddGoal(Host& host, const std::string& args_json);
ToolResult RtUpdateGoalContext(Host& host, const base::Context& ctx, const std::string& args_json);
ToolResult RtEnterPlanMode(Host& host);
ToolResult RtExitPlanModeContext(Host& host, const base::Context& ctx,
                                 const std::string& args_json);
ToolResult RtTaskCreate(Host& host, const std::string& args_json);
ToolResult RtTaskRead(Host& host);
ToolResult RtConcludeReview(Host& host, const std::string& args_json);
ToolResult RtLearningGuide(const std::string& args_json, const std::string& project_root);
ToolResult RtSkill(const std::string& args_json, const std::string& project_root);
ToolResult RtAgentContext(Host& host, const base::Context& ctx, const std::string& call_id,
                          const std::string& args_json);

// The session's goals as {"goals":[...]}; {"goals":[]} without a manager or when listing fails.
base::Json GoalsSnapshot(Host& host);

}  // namespace fenwyr::agentsvc::runtimetools
