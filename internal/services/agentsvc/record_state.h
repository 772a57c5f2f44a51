#pragma once

// The record's own state values, for the package's files: what the session run now is, what the
// runtime tools change of it, and the bridges the application wires in. The record holds each
// from its making to its end; the first two are read and changed under its mu_ only, the bridges
// are set before the record is shared and only read afterwards.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/services/agentsvc/agentsvc.h"
#include "internal/services/agentsvc/runtimetools/runtime.h"

namespace fenwyr::agentsvc {

struct Service::RunState {
  std::string session_id;
  std::string thread_id;
  std::string branch_id;
  std::string run_id;
  int32_t round_no = 0;
  std::string pending_fork_prompt;
};

struct Service::RuntimeToolState {
  std::vector<runtimetools::RuntimeTodo> todos;
  std::shared_ptr<runtimetools::GoalManager> goals;
  std::shared_ptr<runtimetools::PipelineManager> pipeline;
};

// A worker shares its root's.
struct Service::Bridges {
  std::shared_ptr<RestartGate> restart_gate;
  std::shared_ptr<MCPBridge> mcp;
  std::shared_ptr<HookBridge> hooks;
  std::shared_ptr<HistoryService> history;
};

}  // namespace fenwyr::agentsvc
