#pragma once

// How the agent service reads the user's routines (the application's adapter over the routine
// service implements it).

#include <string>

namespace fenwyr::agentsvc {

// Routine instructions of a project.
class RoutineBridge {
 public:
  virtual ~RoutineBridge() = default;
  virtual std::string EnabledRoutineInstructions(const std::string& project_root) = 0;
};

}  // namespace fenwyr::agentsvc
