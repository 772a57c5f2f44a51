#pragma once

// The registry of live sessions: sessions that run in the background, each on a worker copy of
// the agent service, several at once. It starts and resumes them, routes the user's steering,
// configuration, cancellation and answers to the right worker, and forgets ended sessions beyond
// 16. Lock order: the manager's lock before a record's; operations over several records copy the
// list under the manager's lock and lock each record afterwards.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/services/agentsvc/live/session.h"

namespace fenwyr::agentsvc::live {

inline constexpr size_t kMaxEndedSessions = 16;

// What a session's worker (its copy of the agent service) does for the manager.
class Worker {
 public:
  virtual ~Worker() = default;
  struct RunArgs {
    std::string project_root;
    std::string prompt;
    std::string resume_source;
    std::string mode;
    std::string model_family;
    std::string reasoning_effort;
    std::vector<std::string> attachment_paths;
    bool unattended = false;
  };
  // Runs the whole session on the calling task; the error is why it failed.
  virtual base::Status Run(const base::Context& ctx, const RunArgs& args) = 0;
  virtual base::Status Steer(const std::string& message, const std::string& position,
                             bool interrupt, const std::vector<std::string>& attachment_paths) = 0;
  virtual base::Status UpdateConfig(const std::string& model_family,
                                    const std::string& reasoning_effort) = 0;
  virtual base::Status Cancel(const std::string& reason) = 0;
  virtual base::Status AuthzRespondLocal(const std::string& call_id, bool approved,
                                         const std::string& scope) = 0;
  virtual base::Status AskRespondLocal(const std::string& call_id, const std::string& answers) = 0;
  virtual bool ShouldQueueOfflineControl() = 0;
  virtual base::Status EnqueueOfflineControl(
      const std::string& type, const std::string& interaction_id, const base::Json& payload,
      std::optional<std::chrono::system_clock::time_point> expires_at) = 0;
  // The client is quitting: the run about to be cancelled ends as interrupted, not cancelled.
  virtual void Quitting() {}
};

// What the manager needs of the root service.
struct ManagerHooks {
  // Admission under the restart gate; runs `step` directly when null.
  std::function<base::Status(const std::function<base::Status()>& step)> admit;
  // A new worker for `record`; null when the root is gone.
  std::function<std::shared_ptr<Worker>(const std::shared_ptr<Session>& record)> new_worker;
  // Starts the session's task (a detached thread by default).
  std::function<void(std::function<void()> task)> spawn;
};

struct StartArgs {
  std::string project_root;
  std::string prompt;
  std::string resume_source;
  std::string mode;
  std::string model_family;
  std::string reasoning_effort;
  std::string title;
  std::vector<std::string> attachment_paths;
  // Nobody watches the session: what would wait for the user is refused.
  bool unattended = false;
  // Called on the session's task once its run has returned and let go of everything.
  std::function<void()> run_returned;
};

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  static std::shared_ptr<Manager> New(ManagerHooks hooks);

  base::Result<SessionHandle> Start(const StartArgs& args);
  base::Status Config(const std::string& id, const std::string& model_family,
                      const std::string& reasoning_effort);
  base::Result<SessionSnapshot> Snapshot(const std::string& id);
  std::optional<SessionSnapshot> ActiveSnapshot();
  std::vector<SessionHandle> List();
  bool HasRunningSessions();
  std::shared_ptr<Worker> ActiveWorker();
  base::Status Steer(const std::string& id, const std::string& message, const std::string& position,
                     bool interrupt, const std::vector<std::string>& attachment_paths);
  base::Status Cancel(const std::string& id, const std::string& reason);
  base::Status AuthzRespond(const std::string& id, const std::string& call_id, bool approved,
                            const std::string& scope);
  base::Status AskRespond(const std::string& id, const std::string& call_id,
                          const std::string& answers);

  std::shared_ptr<Session> Get(const std::string& id) EXCLUDES(mu_);
  std::shared_ptr<Session> Resolve(const std::string& id) EXCLUDES(mu_);
  std::shared_ptr<Session> ResolveForPending(const std::string& id,
                                             const std::string& interaction_id,
                                             const std::string& kind) EXCLUDES(mu_);
  std::pair<std::string, std::string> IdentityForResumeSource(const std::string& source)
      EXCLUDES(mu_);
  void SetActive(const std::string& id) EXCLUDES(mu_);
  void PruneEndedSessions() EXCLUDES(mu_);
  // At quit: no session starts any more, every running one is cancelled, and their tasks are
  // waited for, at most `limit`; true when all have returned.
  bool Shutdown(std::chrono::milliseconds limit) EXCLUDES(mu_);

 private:
  explicit Manager(ManagerHooks hooks) : hooks_(std::move(hooks)) {}
  std::vector<std::shared_ptr<Session>> Records() EXCLUDES(mu_);

  const ManagerHooks hooks_;
  base::Mutex mu_;
  // Runs whose task has not returned yet; shared with the tasks, which may outlive the manager.
  struct Runs {
    base::Mutex mu;
    base::CondVar ended;
    int count GUARDED_BY(mu) = 0;
  };
  const std::shared_ptr<Runs> active_runs_ = std::make_shared<Runs>();
  std::map<std::string, std::shared_ptr<Session>> sessions_ GUARDED_BY(mu_);
  std::string active_id_ GUARDED_BY(mu_);
  bool shut_down_ GUARDED_BY(mu_) = false;
  std::set<std::string> unattended_ GUARDED_BY(mu_);
};

}  // namespace fenwyr::agentsvc::live
