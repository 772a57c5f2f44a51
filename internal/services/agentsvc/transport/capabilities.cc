// Capability negotiation, frame gating and the runtime transfer settings of a session.

#include "internal/services/agentsvc/transport/capabilities.h"

#include <utility>

#include "internal/services/agentsvc/transport/log.h"
#include "internal/services/agentsvc/transport/transport.h"

namespace fenwyr::agentsvc::transport {

// Settles which protocol features a session may use and holds the data transfer settings that go
// with them. A server record is turned from wire form into a flag set and negotiated against what
// the client offers; the result lands in capabilities_, which later decides whether an incoming
// frame kind is accepted. ApplyRuntimeConfig takes both capabilities and settings from a runtime
// snapshot, while NegotiateFromSnapshot renews the capabilities alone. Both state fields are
// guarded by mu_, and getters hand out copies, so callers never hold a reference into the
// transport.
const base::Error ErrProtocolIncompatible = base::Error::Sentinel(
    "protocol incompatible: client and server share no common protocol version");

// Order matters here: a zero or negative value becomes the default first, and only then do the
// bounds apply. A chunk size of 0 thus ends as 262,144, while 1,000 is raised to the minimum of
// 16,384.
void RuntimeTransferConfig::Normalize() {
  if (data_inline_max_bytes <= 0) data_inline_max_bytes = kDefaultDataInlineMaxBytes;
  if (data_inline_max_bytes > kMaxDataTransferBytes) data_inline_max_bytes = kMaxDataTransferBytes;
  if (data_chunk_size_bytes <= 0) data_chunk_size_bytes = kDefaultDataChunkSizeBytes;
  if (data_chunk_size_bytes < kMinDataChunkSizeBytes)
    data_chunk_size_bytes = kMinDataChunkSizeBytes;
  if (data_chunk_size_bytes > kMaxDataChunkSizeBytes)
    data_chunk_size_bytes = kMaxDataChunkSizeBytes;
  if (data_artifact_max_bytes <= 0) data_artifact_max_bytes = kDefaultDataArtifactMaxBytes;
  if (data_artifact_max_bytes > kMaxDataTransferBytes)
    data_artifact_max_bytes = kMaxDataTransferBytes;
  // An artifact limit may not be below the inline limit. With inline at 20,000,000 and artifact at
  // the default 10,485,760, artifact rises to 20,000,000. Inline was already capped above, so this
  // step cannot push artifact past the transfer maximum.
  if (data_artifact_max_bytes < data_inline_max_bytes)
    data_artifact_max_bytes = data_inline_max_bytes;
  if (data_preview_max_chars <= 0) data_preview_max_chars = kDefaultDataPreviewMaxChars;
  for (std::string* policy : {&command_whitelist_json, &command_blacklist_json,
                              &path_whitelist_json, &path_blacklist_json}) {
    if (policy->empty()) *policy = "[]";
  }
}

namespace {

// The wire message's fields carry the flags' wire names, so one table serves both directions.
const google::protobuf::FieldDescriptor* WireField(std::string_view name) {
  // The lookup yields null for an unknown name, and the callers pass the result straight to
  // reflection. Each name in the flag table therefore has to match a bool field of the message.
  return v1::AgentProtocolCapabilities::descriptor()->FindFieldByName(std::string(name));
}

}  // namespace

v1::AgentProtocolCapabilities AgentProtocolCapabilitiesToProto(
    const protocolconst::AgentProtocolCapabilities& caps) {
  v1::AgentProtocolCapabilities msg;
  msg.set_min_protocol_version(caps.min_protocol_version);
  msg.set_max_protocol_version(caps.max_protocol_version);
  const auto* reflection = msg.GetReflection();
  // Walking the shared table means that a new flag needs a table entry and a message field of the
  // same name, but no change here.
  for (const auto& flag : protocolconst::AgentProtocolCapabilityFlags()) {
    reflection->SetBool(&msg, WireField(flag.name), caps.*flag.field);
  }
  return msg;
}

protocolconst::AgentProtocolCapabilities AgentProtocolCapabilitiesFromProto(
    const v1::AgentProtocolCapabilities* msg, int32_t fallback_version) {
  // The fallback version counts only when the whole record is absent. In a record that is present,
  // an unset flag reads as its protobuf default and is not filled in from the fallback.
  if (msg == nullptr) return protocolconst::AgentProtocolCapabilitiesForVersion(fallback_version);
  protocolconst::AgentProtocolCapabilities caps;
  caps.min_protocol_version = msg->min_protocol_version();
  caps.max_protocol_version = msg->max_protocol_version();
  const auto* reflection = msg->GetReflection();
  for (const auto& flag : protocolconst::AgentProtocolCapabilityFlags()) {
    caps.*flag.field = reflection->GetBool(*msg, WireField(flag.name));
  }
  return caps;
}

base::Json AgentProtocolCapabilitiesPayload(const protocolconst::AgentProtocolCapabilities& caps) {
  base::Json out = base::Json::object();
  out["min_protocol_version"] = caps.min_protocol_version;
  out["max_protocol_version"] = caps.max_protocol_version;
  for (const auto& flag : protocolconst::AgentProtocolCapabilityFlags()) {
    out[std::string(flag.name)] = caps.*flag.field;
  }
  return out;
}

protocolconst::AgentProtocolCapabilities ClientAgentProtocolCapabilities() {
  protocolconst::AgentProtocolCapabilities caps;
  caps.min_protocol_version = 0;
  caps.max_protocol_version = protocolconst::kMaxAgentProtocolVersion;
  for (const auto& flag : protocolconst::AgentProtocolCapabilityFlags()) caps.*flag.field = true;
  // Has to follow the loop, which would otherwise switch the flag back on. Any flag newly added to
  // the table is offered by the client unless it is cleared here as well.
  caps.server_skill_spec = false;
  return caps;
}

protocolconst::AgentProtocolCapabilities Transport::Capabilities() {
  base::MutexLock lock(mu_);
  return capabilities_;
}

void Transport::SetCapabilities(const protocolconst::AgentProtocolCapabilities& caps) {
  base::MutexLock lock(mu_);
  capabilities_ = caps;
}

// Before any snapshot has been applied the pointer is null and the caller gets the defaults.
// Normalizing works on the local copy, outside the lock, and leaves the stored settings as they
// are.
RuntimeTransferConfig Transport::CurrentRuntimeConfig() {
  RuntimeTransferConfig cfg;
  {
    base::MutexLock lock(mu_);
    if (runtime_config_ != nullptr) cfg = *runtime_config_;
  }
  cfg.Normalize();
  return cfg;
}

// The two mutexes are held one after the other, never together, so two transports copying from
// each other cannot deadlock. The settings are cloned, not shared, and a source without settings
// clears those of this transport. Capabilities are not copied.
void Transport::CopyRuntimeConfigFrom(Transport& other) {
  std::shared_ptr<RuntimeTransferConfig> copy;
  {
    base::MutexLock lock(other.mu_);
    if (other.runtime_config_ != nullptr) {
      copy = std::make_shared<RuntimeTransferConfig>(*other.runtime_config_);
    }
  }
  base::MutexLock lock(mu_);
  runtime_config_ = std::move(copy);
}

bool Transport::DataUploadSupported() {
  base::MutexLock lock(mu_);
  return capabilities_.data_upload;
}

// Kinds not listed here pass as negotiated, so a new optional frame stays ungated until it gets
// its own line.
bool Transport::ServerFrameNegotiated(std::string_view kind) {
  protocolconst::AgentProtocolCapabilities caps = Capabilities();
  if (kind == "DataChunk") return caps.data_download;
  if (kind == "ServerEvent") return caps.canonical_events_v1;
  if (kind == "ToolCallBatch") return caps.tool_batch_v2;
  if (kind == "ReconnectGrant") return caps.reattach_v1;
  if (kind == "SessionSnapshot") return caps.session_snapshot_v1;
  if (kind == "TransportStatus") return caps.transport_status;
  return true;
}

// Only reports the frame, as a diagnostic event and a log warning; it receives just the kind, so
// discarding the frame itself is up to the caller.
void Transport::RejectUnnegotiatedServerFrame(std::string_view kind) {
  base::Json payload = base::Json::object();
  payload["frame"] = std::string(kind);
  payload["action"] = "dropped";
  payload["reason"] = "capability_not_negotiated";
  host_->Emit("diag:protocol", payload);
  Log().Warn("dropping unnegotiated server frame", {{"frame", std::string(kind)}});
}

base::Result<Transport::AppliedRuntimeConfig> Transport::ApplyRuntimeConfig(
    const v1::RuntimeConfigSnapshot& snapshot) {
  // Starts from the defaults, not from the settings in force, so a size or text the snapshot
  // leaves out returns to its default instead of keeping its earlier value.
  RuntimeTransferConfig cfg;
  const protocolconst::AgentProtocolCapabilities client = ClientAgentProtocolCapabilities();
  // A snapshot without a capability record is treated as coming from a version 2 server.
  const protocolconst::AgentProtocolCapabilities server = AgentProtocolCapabilitiesFromProto(
      snapshot.has_server_capabilities() ? &snapshot.server_capabilities() : nullptr, 2);
  const protocolconst::AgentProtocolCapabilities negotiated =
      protocolconst::NegotiateAgentProtocolCapabilities(client, server);
  // Checked before any member is written, so a failed negotiation leaves the previous settings and
  // capabilities in force. The error carries both version ranges in its text and keeps the
  // sentinel as its cause.
  if (negotiated.Empty()) {
    return base::Fail(
        base::Error::WithCause("agentsvc: " + ErrProtocolIncompatible.message() + ": client [" +
                                   std::to_string(client.min_protocol_version) + "," +
                                   std::to_string(client.max_protocol_version) + "] server [" +
                                   std::to_string(server.min_protocol_version) + "," +
                                   std::to_string(server.max_protocol_version) + "]",
                               ErrProtocolIncompatible));
  }

  if (!snapshot.default_permission_mode().empty()) {
    cfg.default_permission_mode = snapshot.default_permission_mode();
  }
  if (!snapshot.danger_reflection_level().empty()) {
    cfg.danger_reflection_level = snapshot.danger_reflection_level();
  }
  cfg.plan_mode_enabled = snapshot.plan_mode_enabled();
  cfg.default_start_in_plan_mode = snapshot.default_start_in_plan_mode();
  cfg.relaxed_plan_enabled = snapshot.relaxed_plan_enabled();
  // Zero and negative numbers count as not sent, so the default survives; the plan mode switches
  // above are copied even when false.
  if (snapshot.data_inline_max_bytes() > 0)
    cfg.data_inline_max_bytes = snapshot.data_inline_max_bytes();
  if (snapshot.data_chunk_size_bytes() > 0)
    cfg.data_chunk_size_bytes = snapshot.data_chunk_size_bytes();
  if (snapshot.data_artifact_max_bytes() > 0) {
    cfg.data_artifact_max_bytes = snapshot.data_artifact_max_bytes();
  }
  if (snapshot.data_artifact_ttl_seconds() > 0) {
    cfg.data_artifact_ttl_seconds = snapshot.data_artifact_ttl_seconds();
  }
  if (snapshot.data_preview_max_chars() > 0) {
    cfg.data_preview_max_chars = snapshot.data_preview_max_chars();
  }
  if (!snapshot.command_whitelist_json().empty()) {
    cfg.command_whitelist_json = snapshot.command_whitelist_json();
  }
  if (!snapshot.command_blacklist_json().empty()) {
    cfg.command_blacklist_json = snapshot.command_blacklist_json();
  }
  if (!snapshot.path_whitelist_json().empty())
    cfg.path_whitelist_json = snapshot.path_whitelist_json();
  if (!snapshot.path_blacklist_json().empty())
    cfg.path_blacklist_json = snapshot.path_blacklist_json();
  cfg.Normalize();

  // One critical section, so no reader sees the new capabilities with the old settings.
  {
    base::MutexLock lock(mu_);
    runtime_config_ = std::make_shared<RuntimeTransferConfig>(cfg);
    capabilities_ = negotiated;
    if (reattach_ != nullptr) {
      // Reattaching needs both features: with reattach_v1 agreed but session_snapshot_v1 missing,
      // it is turned off.
      reattach_->SetNegotiated(negotiated.reattach_v1 && negotiated.session_snapshot_v1);
    }
  }
  return AppliedRuntimeConfig{std::move(cfg), negotiated};
}

base::Status Transport::NegotiateFromSnapshot(const v1::SessionSnapshot& snapshot) {
  // Without a record there is nothing to renegotiate, so the current capabilities stay and the
  // call succeeds.
  if (!snapshot.has_negotiated_capabilities()) return base::Ok();
  const auto server = AgentProtocolCapabilitiesFromProto(&snapshot.negotiated_capabilities(),
                                                         protocolconst::kMaxAgentProtocolVersion);
  const auto negotiated =
      protocolconst::NegotiateAgentProtocolCapabilities(ClientAgentProtocolCapabilities(), server);
  // An inverted range means no common version: a minimum of 3 with a maximum of 2 fails here,
  // while 2 and 2 leaves exactly one usable version. Failing comes before SetCapabilities, so the
  // old set is kept.
  if (negotiated.max_protocol_version < negotiated.min_protocol_version) {
    return base::Fail(ErrProtocolIncompatible);
  }
  SetCapabilities(negotiated);
  if (reattach_ != nullptr) {
    reattach_->SetNegotiated(negotiated.reattach_v1 && negotiated.session_snapshot_v1);
  }
  return base::Ok();
}

}  // namespace fenwyr::agentsvc::transport
