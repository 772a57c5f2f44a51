#pragma once

// Plan mode: while it is on, the tools that change files or run programs are refused until the
// user approves the agent's plan. One per agent service record; thread-safe, since the tool calls
// of a parallel batch read it while a runtime tool or the service's configuration changes it.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/mutex.h"

namespace fenwyr::agentsvc::runtimetools {

// What a refused call answers, with the code "TOOL:USER_DENIED".
inline constexpr std::string_view kPlanModeRefusal = "plan mode: write operations are not allowed";

// The approval prompt of the agent's plan. The plan is the service's text: it is marked so, every
// line of it quoted (markdown), and it cannot send terminal escapes, reorder what follows it or
// pass for a line of the client's own (a "[Danger Gate: ...]" header).
inline constexpr std::string_view kPlanPromptHead = "请审批以下执行计划：\n\n";
inline constexpr std::string_view kPlanWordsMark = "[以下计划是服务端的文字，本机未核实]";
std::string PlanApprovalPrompt(std::string_view plan);

// The tools plan mode refuses: write_file, apply_patch, delete_file, run_command, terminal and
// edit (an exact replacement in a file writes it as surely as write_file does).
bool PlanModeRefuses(std::string_view tool);

class PlanMode {
 public:
  bool IsActive() const;
  // Switches on and keeps `goals` (also when already on).
  void Enter(std::vector<std::string> goals);
  // Switches off and drops the goals.
  void Exit();
  // False exactly while active and for a tool of PlanModeRefuses.
  bool IsWriteAllowed(std::string_view tool) const;
  std::vector<std::string> Goals() const;

 private:
  mutable base::Mutex mu_;
  bool active_ GUARDED_BY(mu_) = false;
  std::vector<std::string> goals_ GUARDED_BY(mu_);
};

}  // namespace fenwyr::agentsvc::runtimetools
