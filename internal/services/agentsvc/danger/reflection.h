#pragma once

// The reflection gates: a decision on one tool call before it runs. The danger gate judges the
// tools that write files or start programs, the plan gate guards leaving plan mode, the goal gate
// guards marking a goal complete.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/services/agentsvc/danger/detector.h"

namespace fenwyr::agentsvc::danger {

// The reason of the decision on a tool the danger check does not examine.
inline constexpr std::string_view kNotExamined =
    "not examined: the danger check does not look at this tool";
inline constexpr std::string_view kNotExaminedExternal =
    "not examined: a tool of an external server";

struct ReflectionDecision {
  std::string action;  // allow, require_user, block, revise
  std::string reason;
  std::string gate_type;  // empty when no gate was consulted
  std::vector<std::string> affected_paths;
  bool destructive = false;

  bool operator==(const ReflectionDecision&) const = default;
};

class ReflectionGate {
 public:
  // `detector` only for the danger gate; may be null.
  ReflectionGate(std::string gate_type, std::string fail_safe,
                 std::shared_ptr<const DangerDetector> detector);

  ReflectionDecision Run(std::string_view tool, std::string_view args_json) const;

  const std::string& gate_type() const { return gate_type_; }
  const std::string& fail_safe() const { return fail_safe_; }

 private:
  ReflectionDecision RunDanger(std::string_view tool, std::string_view args_json) const;
  ReflectionDecision RunGoal(std::string_view args_json) const;

  const std::string gate_type_;
  const std::string fail_safe_;
  const std::shared_ptr<const DangerDetector> detector_;
};

// The three gates, chosen by the tool's name. Immutable once built.
class ReflectionDispatcher {
 public:
  explicit ReflectionDispatcher(std::shared_ptr<const DangerDetector> detector);

  ReflectionDecision Dispatch(std::string_view tool, std::string_view args_json) const;

 private:
  ReflectionGate danger_;
  ReflectionGate plan_;
  ReflectionGate goal_;
};

}  // namespace fenwyr::agentsvc::danger
