// The session driver: its steps in order, and what every way out of them undoes.

#include "internal/services/agentsvc/driver.h"

#include <algorithm>
#include <future>
#include <system_error>
#include <utility>

#include "internal/base/ids.h"
#include "internal/base/scope_exit.h"
#include "internal/base/strings.h"
#include "internal/services/agentsvc/checkpoint_host.h"
#include "internal/services/agentsvc/customisations.h"
#include "internal/services/agentsvc/emitter.h"
#include "internal/services/agentsvc/live/session.h"
#include "internal/services/agentsvc/runtimetools/goals.h"
#include "internal/services/agentsvc/runtimetools/pipeline.h"
#include "internal/services/agentsvc/toolrun/runner.h"
#include "internal/services/agentsvc/transcript_recorder.h"
#include "internal/services/agentsvc/transport/transport.h"
#include "internal/storage/db.h"

namespace fenwyr::agentsvc {

using base::TrimSpace;

v1::SessionSnapshot WithoutAnsweredToolCalls(const v1::SessionSnapshot& snapshot,
                                             const std::set<std::string>& answered) {
  v1::SessionSnapshot out = snapshot;
  if (answered.empty()) return out;
  auto* calls = out.mutable_pending_tool_calls();
  calls->erase(std::remove_if(calls->begin(), calls->end(),
                              [&](const auto& c) { return answered.count(c.call_id()) != 0; }),
               calls->end());
  return out;
}

std::string SessionEndStatusFromString(std::string_view text) {
  return live::SessionEndStatusFromString(text);
}

SessionDriver::SessionDriver(Service& svc, SessionOptions options)
    : svc_(svc), options_([&] {
        options.resume_source_id = std::string(TrimSpace(options.resume_source_id));
        return std::move(options);
      }()) {}

base::Status SessionDriver::Run(const base::Context& ctx) {
  if (auto st = Admit(); !st) return st;
  ResetSessionState(ctx);
  base::ScopeExit teardown([this] { Teardown(); });
  if (auto st = StartRuntimeTools(); !st) return st;
  auto connection = Authenticate(ctx);
  if (!connection) return base::Fail(connection.error());
  // The routine list is a call to the service of its own: it need not wait for the handshake.
  try {
    routines_ = std::async(std::launch::async, [&svc = svc_, root = options_.project_root] {
      return svc.Customisations().RoutineInstructionsForProject(root);
    });
  } catch (const std::system_error&) {
    // No thread for it: the start request reads it itself.
  }
  auto opened = Open(ctx, *connection);
  if (!opened) return base::Fail(opened.error());
  // Until the run owns the stream, a failure closes it here.
  base::ScopeExit stream_cleanup([cleanup = opened->stream.cleanup] { cleanup(); });
  auto run = BuildRun(ctx, *connection, *opened);
  if (!run) return base::Fail(run.error());
  stream_cleanup.Release();
  if (svc_.bridges_->hooks == nullptr) return RunRecordedSession(ctx, std::move(*run));
  base::Json started{{"session_id", opened->session_id}, {"project_root", options_.project_root}};
  if (!options_.resume_source_id.empty()) started["resumed_from"] = options_.resume_source_id;
  svc_.events_->DispatchHook("session_start", started);
  {
    base::MutexLock lock(svc_.mu_);
    svc_.run_->end_status.clear();
    svc_.run_->end_message.clear();
  }
  base::Status ended = RunRecordedSession(ctx, std::move(*run));
  std::string status = "completed";
  std::string error;
  if (!ended) {
    status = base::Is(ended.error(), base::kCanceled) ? "canceled" : "error";
    error = ended.error().message();
  } else {
    base::MutexLock lock(svc_.mu_);
    if (!svc_.run_->end_status.empty()) status = svc_.run_->end_status;
    if (status != "completed") error = svc_.run_->end_message;
  }
  started.erase("resumed_from");
  started["status"] = status;
  started["error"] = error;
  svc_.events_->DispatchHook("session_end", std::move(started));
  return ended;
}

void SessionDriver::Teardown() {
  {
    base::MutexLock lock(svc_.mu_);
    if (recorder_ != nullptr && svc_.transcript_ == recorder_) svc_.transcript_.reset();
    svc_.runtime_->pipeline.reset();
    if (!candidate_id_.empty() && svc_.run_->session_id == candidate_id_) {
      svc_.run_->session_id.clear();
      svc_.run_->thread_id.clear();
      svc_.run_->branch_id.clear();
      svc_.run_->run_id.clear();
    }
  }
  svc_.transport_->DetachStream(nullptr);
  {
    Service::CheckpointHost checkpoints(&svc_);
    snapshots::ClearSnapshot(checkpoints);
  }
  // No stream comes back for a finished run: a control given now must not wait for one.
  svc_.transport_->EndReattach();
  svc_.tool_runner_->Authz().Clear();
  if (pipeline_ != nullptr) pipeline_->Cleanup();
  base::MutexLock lock(svc_.mu_);
  svc_.running_ = false;
}

base::Status SessionDriver::StartRuntimeTools() {
  std::string pipeline_session;
  if (svc_.live_session_ != nullptr) {
    pipeline_session = std::string(TrimSpace(svc_.live_session_->ClientID()));
  }
  if (pipeline_session.empty()) pipeline_session = base::NewID();
  auto made = PipelineManager::New(pipeline_session);
  if (!made) {
    // Nothing else would tell the interface: no stream opens for this session.
    EndBeforeStream("SESSION_TEMP_DIR_UNAVAILABLE", "INTERNAL",
                    "The session cannot start: its working folder under the temporary folder "
                    "cannot be made (" +
                        made.error().message() +
                        "). Make sure the temporary folder (TMPDIR, else /tmp) exists and can be "
                        "written to, then start the session again.");
    return base::Fail(base::Error::Wrap("agentsvc: pipeline", made.error()));
  }
  pipeline_ = *made;
  std::shared_ptr<GoalManager> goals;
  if (svc_.holder_ != nullptr) {
    if (auto db = svc_.holder_->Current()) goals = std::make_shared<GoalManager>(db);
  }
  base::MutexLock lock(svc_.mu_);
  svc_.runtime_->pipeline = pipeline_;
  if (goals != nullptr) svc_.runtime_->goals = goals;
  svc_.runtime_->todos.clear();
  return base::Ok();
}

base::Status Service::CompactRespond(bool) {
  return base::Fail("compact: ContextAction is deprecated and ignored");
}

}  // namespace fenwyr::agentsvc
