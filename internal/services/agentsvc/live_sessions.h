#pragma once

// The bound methods of the sessions that run in the background, each on a worker copy of the
// record. The root's registry (live/manager.h) owns the sessions and their lock; LiveSessions
// holds only the way to it, asked on every call (null on a worker), and no lock. A handle or
// snapshot is the session's JSON view.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace fenwyr::agentsvc {

namespace live {
class Manager;
}  // namespace live

class LiveSessions {
 public:
  // `registry` gives the record's registry; the record outlives this.
  explicit LiveSessions(std::function<live::Manager*()> registry)
      : registry_(std::move(registry)) {}

  base::Result<base::Json> StartLiveSession(const base::Context& ctx,
                                            const std::string& project_root,
                                            const std::string& prompt,
                                            const std::string& model_family,
                                            const std::string& reasoning_effort,
                                            const std::string& title);
  base::Result<base::Json> StartLiveSessionWithAttachments(
      const base::Context& ctx, const std::string& project_root, const std::string& prompt,
      const std::string& model_family, const std::string& reasoning_effort,
      const std::string& title, const std::vector<std::string>& attachment_paths);
  base::Result<base::Json> ResumeLiveSession(const base::Context& ctx,
                                             const std::string& source_session_id,
                                             const std::string& project_root,
                                             const std::string& prompt, const std::string& mode,
                                             const std::string& model_family,
                                             const std::string& reasoning_effort,
                                             const std::string& title);
  base::Result<base::Json> ResumeLiveSessionWithAttachments(
      const base::Context& ctx, const std::string& source_session_id,
      const std::string& project_root, const std::string& prompt, const std::string& mode,
      const std::string& model_family, const std::string& reasoning_effort,
      const std::string& title, const std::vector<std::string>& attachment_paths);
  base::Status UpdateSessionConfig(const std::string& client_session_id,
                                   const std::string& model_family,
                                   const std::string& reasoning_effort);
  base::Result<base::Json> AttachLiveSession(const std::string& client_session_id);
  // Null without an active session.
  base::Json AttachActiveLiveSession();
  base::Json ListLiveSessions();
  base::Status SendLiveMessage(const std::string& client_session_id, const std::string& message,
                               const std::string& position, bool interrupt);
  base::Status SendLiveMessageWithAttachments(const std::string& client_session_id,
                                              const std::string& message,
                                              const std::string& position, bool interrupt,
                                              const std::vector<std::string>& attachment_paths);
  base::Status CancelLiveSession(const std::string& client_session_id, const std::string& reason);
  base::Status RespondLiveAuthz(const std::string& client_session_id, const std::string& call_id,
                                bool approved, const std::string& scope);
  base::Status RespondLiveAsk(const std::string& client_session_id, const std::string& call_id,
                              const std::string& answers);
  base::Status RespondLiveCompact(const std::string& client_session_id, bool accepted);

 private:
  const std::function<live::Manager*()> registry_;
};

}  // namespace fenwyr::agentsvc
