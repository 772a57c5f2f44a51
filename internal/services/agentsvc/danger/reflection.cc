#include "internal/services/agentsvc/danger/reflection.h"

#include "internal/base/json.h"

namespace fenwyr::agentsvc::danger {

ReflectionGate::ReflectionGate(std::string gate_type, std::string fail_safe,
                               std::shared_ptr<const DangerDetector> detector)
    : gate_type_(std::move(gate_type)),
      fail_safe_(std::move(fail_safe)),
      detector_(std::move(detector)) {}

ReflectionDecision ReflectionGate::Run(std::string_view tool, std::string_view args_json) const {
  if (gate_type_ == "danger") return RunDanger(tool, args_json);
  if (gate_type_ == "plan") {
    return {"require_user", "plan mode exit requires user approval", "plan", {}, false};
  }
  if (gate_type_ == "goal") return RunGoal(args_json);
  return {fail_safe_, "unknown gate type", gate_type_, {}, false};
}

ReflectionDecision ReflectionGate::RunDanger(std::string_view tool,
                                             std::string_view args_json) const {
  if (detector_ == nullptr) {
    return {"require_user", "no danger detector configured; fallback to user", "danger", {}, false};
  }
  DangerAnalysis a = detector_->Analyze(tool, args_json);
  ReflectionDecision d;
  d.gate_type = "danger";
  d.affected_paths = std::move(a.affected_paths);
  d.destructive = a.destructive;
  if (a.risk == "none" || a.risk == "low") {
    d.action = "allow";
    d.reason = "risk: " + a.risk;
  } else if (a.risk == "medium") {
    d.action = "require_user";
    d.reason = std::move(a.description);
  } else if (a.risk == "high" || a.risk == "critical") {
    d.action = "block";
    d.reason = std::move(a.description);
  } else {
    d.action = fail_safe_;
    d.reason = std::move(a.description);
  }
  return d;
}

ReflectionDecision ReflectionGate::RunGoal(std::string_view args_json) const {
  size_t bytes = 0;
  if (auto doc = base::ParseJSON(args_json); doc && doc->is_object()) {
    if (auto it = doc->find("evidence"); it != doc->end() && it->is_string()) {
      bytes = it->get_ref<const std::string&>().size();
    }
  }
  if (bytes >= 20) {
    return {"require_user", "goal completion requires user confirmation", "goal", {}, false};
  }
  return {fail_safe_,
          "goal completion requires >= 20 chars evidence (" + std::to_string(bytes) + " provided)",
          "goal",
          {},
          false};
}

ReflectionDispatcher::ReflectionDispatcher(std::shared_ptr<const DangerDetector> detector)
    : danger_("danger", "block", std::move(detector)),
      plan_("plan", "revise", nullptr),
      goal_("goal", "revise", nullptr) {}

ReflectionDecision ReflectionDispatcher::Dispatch(std::string_view tool,
                                                  std::string_view args_json) const {
  if (tool == "apply_patch" || tool == "write_file" || tool == "delete_file" ||
      tool == "run_command" || tool == "terminal") {
    return danger_.Run(tool, args_json);
  }
  if (tool == "exit_plan_mode") return plan_.Run(tool, args_json);
  if (tool == "complete_goal") return goal_.Run(tool, args_json);
  // Nothing here looked at the call: the prompt must not read as if something had found it safe.
  if (tool.starts_with("mcp__")) return {"allow", std::string(kNotExaminedExternal), "", {}, false};
  return {"allow", std::string(kNotExamined), "", {}, false};
}

}  // namespace fenwyr::agentsvc::danger
