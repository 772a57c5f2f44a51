// The session driver: its steps in order, and what every way out of them undoes.

#include "internal/services/agentsvc/driver.h"

#include <algorithm>
#include <future>
#include <system_error>
#include <utility>

#include "internal/base/ids.h"
#include "internal/base/scope_exit.h"
#include "internal/base/strings.h"
#include "internal/services/agentsvc/customisations.h"
#include "internal/services/agentsvc/emitter.h"
#include "internal/services/agentsvc/live/session.h"
#include "internal/services/agentsvc/runtimetools/goals.h"
#include "internal/services/agentsvc/runtimetools/pipeline.h"
#include "internal/services/agentsvc/toolrun/runner.h"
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

SessionDriver::SessionDriver(DriverParts parts, SessionOptions options)
    : parts_(std::move(parts)), host_(*parts_.host), options_([&] {
        options.resume_source_id = std::string(TrimSpace(options.resume_source_id));
        return std::move(options);
      }()) {}

base::Status SessionDriver::Run(const base::Context& ctx) {
  if (auto st = Admit(); !st) return st;
  // The routine list is a call to the service of its own: it needs neither the handshake nor
  // the steps before it, and the start request waits for it.
  try {
    routines_ = std::async(std::launch::async,
                           [&custom = parts_.customisations, root = options_.project_root] {
                             return custom.RoutineInstructionsForProject(root);
                           });
  } catch (const std::system_error&) {
    // No thread for it: the start request reads it itself.
  }
  ResetSessionState(ctx);
  base::ScopeExit teardown([this] { Teardown(); });
  if (auto st = StartRuntimeTools(); !st) return st;
  auto connection = Authenticate(ctx);
  if (!connection) return base::Fail(connection.error());
  auto opened = Open(ctx, *connection);
  if (!opened) return base::Fail(opened.error());
  // Until the run owns the stream, a failure closes it here.
  base::ScopeExit stream_cleanup([cleanup = opened->stream.cleanup] { cleanup(); });
  auto run = BuildRun(ctx, *connection, *opened);
  if (!run) return base::Fail(run.error());
  stream_cleanup.Release();
  // Every hook event of the session names it alike: by the service's id once known (the end
  // names it so when the service spoke), else by the client's.
  base::Json started{{"project_root", options_.project_root}};
  if (!options_.resume_source_id.empty()) started["resumed_from"] = options_.resume_source_id;
  parts_.events.DispatchHook("session_start", started);
  base::Status ended = RunRecordedSession(ctx, std::move(*run));
  std::string status = "completed";
  std::string error;
  if (!ended) {
    status = base::Is(ended.error(), base::kCanceled) ? "canceled" : "error";
    error = ended.error().message();
  } else {
    if (!end_.status.empty()) status = end_.status;
    if (status != "completed") error = end_.message;
  }
  started.erase("resumed_from");
  started["status"] = status;
  started["error"] = error;
  parts_.events.DispatchHook("session_end", std::move(started));
  return ended;
}

void SessionDriver::Teardown() {
  host_.EndRun(recorder_, candidate_id_);
  parts_.transport.DetachStream(nullptr);
  host_.DropCheckpoints();
  // No stream comes back for a finished run: a control given now must not wait for one.
  parts_.transport.EndReattach();
  parts_.tools.Authz().Clear();
  if (pipeline_ != nullptr) pipeline_->Cleanup();
  host_.Release();
}

base::Status SessionDriver::StartRuntimeTools() {
  std::string pipeline_session = host_.LiveClientID();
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
  if (parts_.holder != nullptr) {
    if (auto db = parts_.holder->Current()) goals = std::make_shared<GoalManager>(db);
  }
  host_.StartRuntimeTools(pipeline_, std::move(goals));
  return base::Ok();
}

base::Status Service::CompactRespond(bool) {
  return base::Fail("compact: ContextAction is deprecated and ignored");
}

}  // namespace fenwyr::agentsvc
