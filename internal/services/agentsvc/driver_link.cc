// The record's side of a session run (driver_host.h): its run state under mu_, its live session
// and its own steps, and the owners the run drives.

#include <memory>
#include <string>
#include <utility>

#include "internal/base/strings.h"
#include "internal/services/agentsvc/agentsvc.h"
#include "internal/services/agentsvc/checkpoint_host.h"
#include "internal/services/agentsvc/driver_host.h"
#include "internal/services/agentsvc/emitter.h"
#include "internal/services/agentsvc/neighbours.h"
#include "internal/services/agentsvc/questions.h"
#include "internal/services/agentsvc/record_state.h"
#include "internal/services/agentsvc/run_identity.h"
#include "internal/services/agentsvc/tool_summary.h"
#include "internal/services/agentsvc/toolrun/runner.h"
#include "internal/services/agentsvc/transport/transport.h"

namespace fenwyr::agentsvc {

// Keeps nothing but the record's pointer. A method that needs mu_ takes it for itself and gives it
// up on return, so two calls in a row are not one atomic step.
class Service::DriverLink final : public DriverHost {
 public:
  explicit DriverLink(Service* svc) : svc_(svc) {}

  // The test and the set of running_ share one lock: of two starts at once, one gets the slot and
  // the other fails having changed nothing.
  base::Status Admit() override {
    auto admit = [svc = svc_]() -> base::Status {
      base::MutexLock lock(svc->mu_);
      if (svc->running_) return base::Fail("agentsvc: session already running");
      svc->running_ = true;
      return base::Ok();
    };
    // The gate is handed the step and not its result, so the slot is taken inside the gate's own
    // call. mu_ is not held on the way in, because the step locks it itself.
    return svc_->bridges_->restart_gate ? svc_->bridges_->restart_gate->Admit(admit) : admit();
  }
  // Clears the slot without asking who holds it, so only an admitted run may call it. Teardown
  // does so last: from here on another session can be admitted, and clean-up still to come would
  // hit that session's state.
  void Release() override {
    base::MutexLock lock(svc_->mu_);
    svc_->running_ = false;
  }
  void StartRuntimeTools(std::shared_ptr<PipelineManager> pipeline,
                         std::shared_ptr<GoalManager> goals) override {
    base::MutexLock lock(svc_->mu_);
    svc_->runtime_->pipeline = std::move(pipeline);
    // Goals are null when no database is open; the manager already there then stays, while the
    // pipeline is replaced either way.
    if (goals != nullptr) svc_->runtime_->goals = std::move(goals);
    svc_->runtime_->todos.clear();
  }
  std::string LiveClientID() override {
    if (svc_->live_session_ == nullptr) return "";
    // An id of blanks comes back empty, which makes the driver name the pipeline with a new id
    // instead.
    return std::string(base::TrimSpace(svc_->live_session_->ClientID()));
  }
  std::string LiveLockedTitle() override {
    return svc_->live_session_ != nullptr ? svc_->live_session_->LockedTitle() : "";
  }
  std::string ClientSessionCandidate() override {
    return RunIdentity(*svc_).ClientSessionCandidate();
  }
  // All the ids change under one lock, so a reader holding mu_ cannot see the new session paired
  // with the thread or branch of the run before.
  void BeginRun(const std::string& session_id, const std::string& run_id) override {
    base::MutexLock lock(svc_->mu_);
    svc_->run_->session_id = session_id;
    svc_->run_->thread_id.clear();
    svc_->run_->branch_id.clear();
    svc_->run_->run_id = run_id;
    svc_->run_->round_no = 0;
    svc_->runtime_->todos.clear();
  }
  CanonicalIdentity PrepareStart(std::string_view resume_source_id,
                                 std::string_view run_id) override {
    return RunIdentity(*svc_).PrepareStart(resume_source_id, run_id);
  }
  void SetTranscript(std::shared_ptr<TranscriptRecorder> recorder) override {
    base::MutexLock lock(svc_->mu_);
    svc_->transcript_ = std::move(recorder);
  }
  // Fits a run that stopped at any step: a null recorder leaves the transcript alone and an empty
  // session id leaves the ids alone.
  void EndRun(const std::shared_ptr<TranscriptRecorder>& recorder,
              const std::string& session_id) override {
    base::MutexLock lock(svc_->mu_);
    // Compared by pointer, so a transcript that another recorder has since replaced is not
    // dropped.
    if (recorder != nullptr && svc_->transcript_ == recorder) svc_->transcript_.reset();
    svc_->runtime_->pipeline.reset();
    // If the run is ended as "a" after a fork made the record's session "b", the ids do not match
    // and all four stay, so the record goes on naming the fork.
    if (!session_id.empty() && svc_->run_->session_id == session_id) {
      svc_->run_->session_id.clear();
      svc_->run_->thread_id.clear();
      svc_->run_->branch_id.clear();
      svc_->run_->run_id.clear();
    }
  }
  void OpenCheckpoints(const std::string& project_root) override {
    CheckpointHost checkpoints(svc_);
    snapshots::InitSnapshot(checkpoints, project_root);
  }
  void DropCheckpoints() override {
    CheckpointHost checkpoints(svc_);
    snapshots::ClearSnapshot(checkpoints);
  }
  std::string SessionID() override {
    std::string current;
    {
      // The lock covers just the copy; the live session is asked after it is released, so mu_ is
      // not held during a call out.
      base::MutexLock lock(svc_->mu_);
      current = svc_->run_->session_id;
    }
    if (LiveSession* live = svc_->live_session_.get(); live != nullptr) {
      std::string server(base::TrimSpace(live->ServerID()));
      if (!server.empty()) return server;
    }
    return current;
  }
  // Only the session id moves to the fork here; thread, branch, run id and round stay as they
  // were. The live session is told after mu_ is released.
  void AdoptForkedSession(const std::string& session_id) override {
    {
      base::MutexLock lock(svc_->mu_);
      svc_->run_->session_id = session_id;
    }
    if (svc_->live_session_ != nullptr) svc_->live_session_->AdoptServerSessionID(session_id);
  }
  std::string TakePendingForkPrompt() override {
    base::MutexLock lock(svc_->mu_);
    // Reading and emptying are one step under the lock, so a prompt is handed out once and the
    // next call gets an empty string.
    return std::exchange(svc_->run_->pending_fork_prompt, std::string());
  }
  bool Quitting() override { return svc_->quitting_.load(); }

  void ReportToolExecutionSummary(const std::string& project_root,
                                  const ToolReportMeta& report) override {
    // The namespace is spelled out because the plain name would find this method, which hides the
    // free function.
    agentsvc::ReportToolExecutionSummary(svc_->holder_, svc_->server_url_, *svc_->tool_runner_,
                                         project_root, report);
  }
  base::Status ApplyRuntimeConfigSnapshot(const v1::RuntimeConfigSnapshot& snapshot) override {
    return svc_->ApplyRuntimeConfigSnapshot(&snapshot);
  }
  base::Status ApplySessionSnapshot(const v1::SessionSnapshot& snapshot,
                                    ToolReportMeta* report) override {
    return svc_->ApplySessionSnapshot(snapshot, report);
  }
  void AdoptServerSession(const std::string& session_id, ToolReportMeta* report) override {
    svc_->AdoptServerSession(session_id, report);
  }

 private:
  Service* const svc_;
};

// The owners are dereferenced here, so they must exist before a run is prepared. The holder and
// the MCP bridge go as plain pointers that keep nothing alive, whereas history is shared. The
// initialisers must follow the order in which DriverParts declares its fields.
DriverParts Service::NewDriverParts(Service& svc) {
  return DriverParts{.host = std::make_unique<DriverLink>(&svc),
                     .transport = *svc.transport_,
                     .tools = *svc.tool_runner_,
                     .events = *svc.events_,
                     .questions = *svc.questions_,
                     .settings = *svc.settings_,
                     .customisations = *svc.customisations_,
                     .holder = svc.holder_.get(),
                     .history = svc.bridges_->history,
                     .mcp = svc.bridges_->mcp.get()};
}

}  // namespace fenwyr::agentsvc
