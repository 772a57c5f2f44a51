// The session's side of the tool runner: what only the session knows (its ids and round, its
// events and hooks, its runtime tools, MCP bridge and checkpoints, its live session), reached
// through this link.

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fenwyr/v1/diagnosis.pb.h"
#include "internal/base/strings.h"
#include "internal/services/agentsvc/agentsvc.h"
#include "internal/services/agentsvc/checkpoint_host.h"
#include "internal/services/agentsvc/emitter.h"
#include "internal/services/agentsvc/hook_bridge.h"
#include "internal/services/agentsvc/links.h"
#include "internal/services/agentsvc/mcp_bridge.h"
#include "internal/services/agentsvc/offered_tools.h"
#include "internal/services/agentsvc/record_state.h"
#include "internal/services/agentsvc/run_identity.h"
#include "internal/services/agentsvc/text.h"
#include "internal/services/agentsvc/tool_scope.h"
#include "internal/services/agentsvc/toolrun/runner.h"
#include "internal/services/agentsvc/transport/transport.h"
#include "internal/services/agentsvc/user_settings.h"

namespace fenwyr::agentsvc {

// Answers the tool runner's questions and callbacks from the session's state. The service is held
// weakly, because it owns the runner and the runner holds this link, so a strong pointer would
// keep all three alive. Methods that need the session lock the pointer for the length of the call
// and, once the service is gone, return a neutral value or do nothing.
class Service::Links::ToolRunnerLink : public toolrun::Host {
 public:
  // `owner` (the same record as `svc`) owns the runner and this link; its runtime tools are
  // reached through it.
  ToolRunnerLink(std::weak_ptr<Service> svc, Service* owner)
      : svc_(std::move(svc)), runtime_(NewRuntimeHost(owner)) {}
  // Picks each id from the live session first, then from the run's row; the client id has the
  // transport's reattach snapshot as a last resort, while the server id may stay empty. With a
  // live server id "S1", a blank live client id and row session "R", the owner gets client "R" and
  // server "S1".
  toolrun::ScopeIDs IDs() override {
    auto s = svc_.lock();
    if (!s) return {};
    const std::string run_id = RunIdentity(*s).Current().run_id;
    std::string live_server, live_client;
    if (s->live_session_ != nullptr) {
      live_server = Trimmed(s->live_session_->ServerID());
      live_client = Trimmed(s->live_session_->ClientID());
    }
    std::string row_session;
    {
      // Only the copy is made under mu_; the transport is asked after the lock is released.
      base::MutexLock lock(s->mu_);
      row_session = s->run_->session_id;
    }
    // Trimming serves the fallback ids only; row_session_id goes back exactly as the row holds it.
    const std::string current = Trimmed(row_session);
    std::string client = !live_client.empty() ? live_client : current;
    if (client.empty()) client = s->transport_->ReattachSnapshot().client_session_id;
    std::string server = !live_server.empty() ? live_server : current;
    return {.owner = {std::move(client), std::move(server), run_id},
            .row_session_id = std::move(row_session)};
  }
  // A positive request sets the round and anything else advances it: a request of 5 gives 5, and a
  // following 0 gives 6. The step and the read share one lock, so two callers cannot be handed the
  // same new round.
  int32_t TakeRound(int32_t requested) override {
    auto s = svc_.lock();
    if (!s) return requested;
    base::MutexLock lock(s->mu_);
    s->run_->round_no = requested > 0 ? requested : s->run_->round_no + 1;
    return s->run_->round_no;
  }
  void Emit(std::string_view name, const base::Json& fields) override {
    if (auto s = svc_.lock()) s->events_->EmitJSONEvent(name, fields);
  }
  void EmitText(std::string_view name, std::string_view text) override {
    if (auto s = svc_.lock()) s->events_->EmitEvent(name, text);
  }
  void Hook(std::string_view event, base::Json data) override {
    if (auto s = svc_.lock(); s && s->bridges_->hooks != nullptr) {
      s->events_->DispatchHook(event, std::move(data));
    }
  }
  void ToolCallHook(const v1::ToolCall& call, const ToolResult* result,
                    int64_t duration_ms) override {
    auto s = svc_.lock();
    if (!s || s->bridges_->hooks == nullptr) return;
    // Asked before the payload is built, so an event the bridge does not want costs no copy of the
    // call or its output. A null result marks the call before the tool runs.
    if (!s->bridges_->hooks->Wants(result == nullptr ? "pre_tool_call" : "post_tool_call")) return;
    if (result == nullptr) {
      s->events_->DispatchHook("pre_tool_call", PreToolCallHookData(call));
    } else {
      s->events_->DispatchHook("post_tool_call", PostToolCallHookData(call, *result, duration_ms));
    }
  }
  runtimetools::Host& RuntimeTools() override { return *runtime_; }
  std::string SnapshotBeforeWrite(const std::string& call_id, const std::string& tool,
                                  const std::string& args_json,
                                  const std::string& project_root) override {
    auto s = svc_.lock();
    if (!s) return "";
    // The host works on a raw pointer; the locked s above keeps the service alive until the
    // snapshot is done.
    CheckpointHost host(s.get());
    return snapshots::MaybeSnapshotBeforeWrite(host, call_id, tool, args_json, project_root);
  }
  gate::Host::CommandGuard PrepareCommandChanges(const std::string& call_id,
                                                 const std::string& tool,
                                                 const std::string& project_root,
                                                 const std::vector<std::string>& affected_paths,
                                                 bool destructive) override {
    auto s = svc_.lock();
    if (!s) return {};
    CheckpointHost host(s.get());
    snapshots::CommandPreparation prep = snapshots::PrepareCommandChanges(
        host, call_id, tool, project_root, affected_paths, destructive);
    // A refusal travels back as data in the guard, next to an optional finish step; finish stays
    // unset when the preparation returned no guard.
    gate::Host::CommandGuard out{.refusal = std::move(prep.refusal)};
    if (prep.guard != nullptr) {
      // The closure holds the service strongly, so the command's changes can still be closed if
      // the session lets go of the service meanwhile. It builds its own host because the one above
      // ends with this call.
      out.finish = [s, guard = std::move(prep.guard)] {
        CheckpointHost finish_host(s.get());
        snapshots::FinishCommandChanges(finish_host, guard);
      };
    }
    return out;
  }
  // No value means either that the service is gone or that the client's runtime settings yield no
  // timeout; the caller cannot tell the two apart.
  std::optional<std::chrono::milliseconds> AuthzTimeout() override {
    auto s = svc_.lock();
    if (!s) return std::nullopt;
    auto t = transport::AuthzTimeout(s->settings_->GetClientRuntime());
    if (!t) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(*t);
  }
  void ResolvePending(const std::string& id) override {
    auto s = svc_.lock();
    if (s && s->live_session_ != nullptr) s->live_session_->ResolvePending(id);
  }
  std::vector<std::string> ArgumentFields(const std::string& tool) override {
    return OwnToolArgumentFields(tool);
  }

 private:
  std::weak_ptr<Service> svc_;
  // Built from the owner's raw pointer and handed out by reference without locking svc_, so it may
  // be used only while the owner lives.
  const std::unique_ptr<runtimetools::Host> runtime_;
};

std::shared_ptr<toolrun::ToolRunner> Service::Links::NewToolRunner(
    const std::shared_ptr<Service>& svc) {
  // The same service goes in twice: the shared pointer is stored weakly, and the raw one serves to
  // build the runtime tools host.
  return std::make_shared<toolrun::ToolRunner>(std::make_shared<ToolRunnerLink>(svc, svc.get()),
                                               svc->transport_, svc->holder_);
}

}  // namespace fenwyr::agentsvc
