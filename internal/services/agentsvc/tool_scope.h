#pragma once

// Tool executions as the session runtime names them; the tool runner owns them.

#include "internal/services/agentsvc/toolrun/scope.h"
#include "internal/tools/tool_result.h"

namespace fenwyr::agentsvc {

using ToolResult = tools::ToolResult;
using toolrun::AuthDecision;
using toolrun::CurrentToolCallID;
using toolrun::EndToolContextWait;
using toolrun::IsInterruptibleTool;
using toolrun::kErrResultKeptForReattach;
using toolrun::MarkToolContextInterruptible;
using toolrun::ToolExecutionScope;
using toolrun::ToolExecutor;
using toolrun::ToolFinalizer;
using toolrun::ToolScopeBinding;
using toolrun::UnavailableToolExecutor;
using toolrun::UnavailableToolResult;

}  // namespace fenwyr::agentsvc
