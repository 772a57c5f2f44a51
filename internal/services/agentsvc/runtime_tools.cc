// The agent service's own runtime tools: the ones that talk to the user or the service rather than
// the machine. Only "ask_user_question" and "request_compact" run in this build.

#include <string>

#include "internal/base/json.h"
#include "internal/services/agentsvc/agentsvc.h"
#include "internal/services/agentsvc/ask_user.h"
#include "shared/errcodes/errcodes.h"
#include "shared/toolpolicy/toolpolicy.h"

namespace fenwyr::agentsvc {
namespace {

constexpr char kInvalidArgument[] = "INVALID_ARGUMENT";

ToolResult Failed(std::string output, std::string_view code) {
  return {.ok = false, .output = std::move(output), .error_code = std::string(code)};
}

// What a runtime tool answers when its call was cancelled.
ToolResult CanceledToolResult(std::string_view tool, const base::Error& cause) {
  return Failed(std::string(tool) + " canceled: " + cause.message(), errcodes::kToolUserDenied);
}

// Null, "" and [] ask nothing: a question window without questions would only block the user.
bool IsEmptyQuestions(const base::Json& q) {
  return q.is_null() || (q.is_string() && q.get_ref<const std::string&>().empty()) ||
         (q.is_array() && q.empty());
}

}  // namespace

ToolResult Service::RtAskUserQuestionContext(const base::Context& ctx,
                                             const std::string& args_json) {
  constexpr std::string_view kTool = "ask_user_question";
  if (ctx.Done() && !QuestionOutlivesStream()) return CanceledToolResult(kTool, ctx.Err());
  auto args = base::ParseJSON(args_json);
  if (!args) return Failed("invalid questions payload: " + args.error().message(), kInvalidArgument);
  if (args->is_null()) return Failed("questions is required", kInvalidArgument);
  if (!args->is_object()) {
    return Failed("invalid questions payload: arguments are not a JSON object", kInvalidArgument);
  }
  const auto it = args->find("questions");
  if (it == args->end() || IsEmptyQuestions(*it)) {
    return Failed("questions is required", kInvalidArgument);
  }

  MarkToolContextInterruptible(ctx);
  auto answer = RequestUserChoiceContext(ctx, base::WriteJSON(*it));
  if (answer) return {.ok = true, .output = std::move(*answer)};
  if (base::Is(answer.error(), kErrPendingInteractionTimedOut)) {
    return Failed("ask_user_question timed out", errcodes::kToolUserDenied);
  }
  return CanceledToolResult(kTool, answer.error());
}

ToolResult Service::DispatchRuntimeToolContext(const base::Context& ctx, const v1::ToolCall& call) {
  const std::string& tool = call.tool();
  if (ctx.Done() && !(tool == "ask_user_question" && QuestionOutlivesStream())) {
    return CanceledToolResult(tool, ctx.Err());
  }
  if (tool == "ask_user_question") return RtAskUserQuestionContext(ctx, call.args_json());
  if (tool == "request_compact") return RtRequestCompact(call.args_json());
  if (!toolpolicy::RuntimeToolNames().contains(tool)) {
    return Failed("unknown runtime tool: " + tool, kInvalidArgument);
  }
  return UnavailableToolResult(tool);
}

}  // namespace fenwyr::agentsvc
