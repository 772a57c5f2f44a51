#pragma once

// Live sessions that nobody watches: the runs of scheduled tasks. The application's runner of
// those reaches the agent service through this alone.

#include <chrono>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace fenwyr::agentsvc {

class Service;

struct UnattendedSession {
  std::string client_session_id;
  // Done once the session's task has returned: its tool calls, commands and terminals are over.
  base::Context ended;
};

struct UnattendedState {
  bool running = false;
  std::string status;
  std::string error;
  std::string server_session_id;
  // Requests refused because nobody was there to approve them.
  int refused = 0;
};

class UnattendedSessions {
 public:
  // Starts a live session in which the user's rules alone answer: an authorization or a question
  // that would wait for a person is refused at once. A root no session may use (not a registered
  // project of this client, say) is refused before anything starts.
  static base::Result<UnattendedSession> Start(Service& svc, const std::string& project_root,
                                               const std::string& prompt,
                                               const std::string& model_family,
                                               const std::string& title = "");
  static base::Result<UnattendedState> State(Service& svc, const std::string& client_session_id);
  // Cancels the session, then waits at most `bound` for its task to return; true when it has.
  static bool Stop(Service& svc, const UnattendedSession& session, const std::string& reason,
                   std::chrono::milliseconds bound);
};

}  // namespace fenwyr::agentsvc
