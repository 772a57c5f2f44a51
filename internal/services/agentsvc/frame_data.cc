// The server frames of the data transfer: the service's settings, its data chunks and its
// acknowledgements of ours.

#include "internal/services/agentsvc/emitter.h"
#include "internal/services/agentsvc/event_texts.h"
#include "internal/services/agentsvc/frame_handlers.h"
#include "internal/services/agentsvc/plan_mode.h"
#include "internal/services/agentsvc/run_identity.h"
#include "internal/services/agentsvc/toolrun/runner.h"
#include "internal/services/agentsvc/transport/transport.h"
#include "internal/utils/logx/logx.h"

namespace fenwyr::agentsvc {

using base::Json;

// Applies the service's transfer settings and hands data chunks and acknowledgements to the
// transport. A settings snapshot goes from the frame handler to the service, which lets the
// transport apply it first, then updates the emitter, plan mode and the run's identity, and
// reports the outcome as diag:runtime_config. A null snapshot changes nothing and counts as
// success. A rejected snapshot or a chunk that fails comes back as an error, which ends the
// receive loop.
base::Status Service::ApplyRuntimeConfigSnapshot(const v1::RuntimeConfigSnapshot* snapshot) {
  if (snapshot == nullptr) return base::Ok();
  // The transport goes first because all that follows reads its result. If it fails, the emitter,
  // plan mode and identity have not been touched here.
  auto applied = transport_->ApplyRuntimeConfig(*snapshot);
  if (!applied) return base::Fail(applied.error());
  const transport::RuntimeTransferConfig& cfg = applied->config;
  // Only ever switched on here: a later snapshot without the capability does not switch it back.
  if (applied->negotiated.canonical_events_v1) events_->SetCanonicalServerAuthoritative();
  if (cfg.default_start_in_plan_mode) {
    if (std::shared_ptr<PlanMode> plan = tool_runner_->Plan()) plan->Enter({});
  }

  // An empty result means all three ids passed. A bad id costs the snapshot its identity but not
  // its settings, which are already applied, so the method reports the field and still returns Ok.
  const std::string invalid_field = InvalidCanonicalIdentityField(
      snapshot->thread_id(), snapshot->branch_id(), snapshot->run_id());
  if (!invalid_field.empty()) {
    base::Json refusal = base::Json::object();
    refusal["frame"] = "RuntimeConfigSnapshot";
    refusal["action"] = "dropped";
    refusal["reason"] = "invalid_canonical_identity";
    refusal["field"] = invalid_field;
    events_->EmitJSONEvent("diag:protocol", refusal);
  } else {
    RunIdentity(*this).AdoptFromSnapshot(snapshot);
  }

  // Read after the adoption step, so the event shows the identity now in force, not simply the ids
  // the snapshot carried.
  const CanonicalIdentity ids = RunIdentity(*this).Current();
  base::Json event = base::Json::object();
  event["permission_mode"] = cfg.default_permission_mode;
  event["danger_level"] = cfg.danger_reflection_level;
  event["plan_mode_enabled"] = cfg.plan_mode_enabled;
  event["default_start_in_plan_mode"] = cfg.default_start_in_plan_mode;
  event["relaxed_plan_enabled"] = cfg.relaxed_plan_enabled;
  event["data_inline_max_bytes"] = cfg.data_inline_max_bytes;
  event["data_chunk_size_bytes"] = cfg.data_chunk_size_bytes;
  event["data_artifact_max_bytes"] = cfg.data_artifact_max_bytes;
  event["data_artifact_ttl_seconds"] = cfg.data_artifact_ttl_seconds;
  event["data_preview_max_chars"] = cfg.data_preview_max_chars;
  event["protocol_capabilities"] = transport::AgentProtocolCapabilitiesPayload(applied->negotiated);
  event["thread_id"] = ids.thread_id;
  event["branch_id"] = ids.branch_id;
  event["run_id"] = ids.run_id;
  // Only the combined size of the policies is reported, not their text: a 120-byte whitelist and
  // an 80-byte blacklist give 200.
  event["command_policy_bytes"] =
      cfg.command_whitelist_json.size() + cfg.command_blacklist_json.size();
  event["path_policy_bytes"] = cfg.path_whitelist_json.size() + cfg.path_blacklist_json.size();
  events_->EmitJSONEvent("diag:runtime_config", event);
  return base::Ok();
}

base::Status FrameHandlers::RuntimeConfigSnapshot(const v1::RuntimeConfigSnapshot& snapshot) {
  if (auto st = host_.ApplyRuntimeConfigSnapshot(snapshot); !st) {
    logx::For("agentsvc").Error("runtime config snapshot rejected", {logx::Err(st.error())});
    // The interface is told before the error is returned, since that error ends the loop.
    parts_.events.EmitJSONEvent("diag:protocol", Json{{"error", "protocol_incompatible"},
                                                      {"message", st.error().message()},
                                                      {"action", "terminate_session"}});
    return base::Fail(base::Error::Wrap("agentsvc: apply runtime config snapshot", st.error()));
  }
  return base::Ok();
}

base::Status FrameHandlers::DataChunk(const v1::DataChunk& c) {
  if (auto st = parts_.transport.AcceptServerDataChunk(stream_, c); !st) {
    return base::Fail(base::Error::Wrap("agentsvc: acknowledge server data chunk", st.error()));
  }
  return base::Ok();
}

base::Status FrameHandlers::DataAck(const v1::DataAck& ack) {
  parts_.transport.HandleServerDataAckFrame(ack, false);
  return base::Ok();
}

}  // namespace fenwyr::agentsvc
