#pragma once

// The session's plan mode: whether it is on and the goals it was entered with. Guarded by the
// service mutex of the record that holds it.

#include <string>
#include <utility>
#include <vector>

namespace fenwyr::agentsvc {

class PlanMode {
 public:
  void Enter(std::vector<std::string> goals) {
    active = true;
    this->goals = std::move(goals);
  }

  bool active = false;
  std::vector<std::string> goals;
};

}  // namespace fenwyr::agentsvc
