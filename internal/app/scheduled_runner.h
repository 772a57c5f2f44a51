#pragma once

// The scheduled runs' sessions: each one a live session of the agent service that nobody watches,
// waited for until it ends, and stopped with its tools when the run's time is up.

#include <chrono>
#include <memory>
#include <string>

#include "internal/services/scheduledsvc/scheduledsvc.h"

namespace fenwyr::agentsvc {
class Service;
}

namespace fenwyr::app {

// How long a stopped session may take to let go of its tools before the run is reported anyway.
inline constexpr std::chrono::milliseconds kSessionStopBound{20'000};

class ScheduledRunnerAdapter : public scheduledsvc::SessionRunner {
 public:
  explicit ScheduledRunnerAdapter(std::shared_ptr<agentsvc::Service> agent)
      : agent_(std::move(agent)) {}
  scheduledsvc::RunOutcome RunSession(const base::Context& ctx, const std::string& project_root,
                                      const std::string& user_prompt,
                                      const std::string& model_family,
                                      const std::string& title) override;

 private:
  std::shared_ptr<agentsvc::Service> agent_;
};

// What a live session that has ended with `status` makes of its run.
scheduledsvc::RunOutcome EndedSessionOutcome(const std::string& status, const std::string& error,
                                             const std::string& server_session_id);

}  // namespace fenwyr::app
