#pragma once

// The protocol capabilities the client and the service agree on for a session, and the data
// transfer settings the service hands the client in its runtime snapshot.

#include <cstdint>
#include <string>

#include "fenwyr/v1/diagnosis.pb.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "shared/protocolconst/protocolconst.h"

namespace fenwyr::agentsvc::transport {

inline constexpr int64_t kDefaultDataInlineMaxBytes = 65'536;
inline constexpr int64_t kDefaultDataChunkSizeBytes = 262'144;
inline constexpr int64_t kMinDataChunkSizeBytes = 16'384;
inline constexpr int64_t kMaxDataChunkSizeBytes = 4'194'304;
inline constexpr int64_t kDefaultDataArtifactMaxBytes = 10'485'760;
inline constexpr int64_t kMaxDataTransferBytes = 67'108'864;
inline constexpr int64_t kDefaultDataArtifactTTLSeconds = 86'400;
inline constexpr int32_t kDefaultDataPreviewMaxChars = 8'000;

// What the service wants of the client's data transfers, as its last runtime snapshot said.
class RuntimeTransferConfig {
 public:
  std::string default_permission_mode = "default";
  std::string danger_reflection_level = "standard";
  bool plan_mode_enabled = false;
  bool default_start_in_plan_mode = false;
  bool relaxed_plan_enabled = false;
  int64_t data_inline_max_bytes = kDefaultDataInlineMaxBytes;
  int64_t data_chunk_size_bytes = kDefaultDataChunkSizeBytes;
  int64_t data_artifact_max_bytes = kDefaultDataArtifactMaxBytes;
  int64_t data_artifact_ttl_seconds = kDefaultDataArtifactTTLSeconds;
  int32_t data_preview_max_chars = kDefaultDataPreviewMaxChars;
  std::string command_whitelist_json = "[]";
  std::string command_blacklist_json = "[]";
  std::string path_whitelist_json = "[]";
  std::string path_blacklist_json = "[]";

  // Clamps the sizes into what the transfer code can carry; empty policy texts become "[]".
  void Normalize();
  bool operator==(const RuntimeTransferConfig&) const = default;
};

// The service and the client share no protocol version. Compared by identity.
extern const base::Error ErrProtocolIncompatible;

v1::AgentProtocolCapabilities AgentProtocolCapabilitiesToProto(
    const protocolconst::AgentProtocolCapabilities& caps);
// A peer that sent no record stands for the set of `fallback_version`.
protocolconst::AgentProtocolCapabilities AgentProtocolCapabilitiesFromProto(
    const v1::AgentProtocolCapabilities* msg, int32_t fallback_version);
// The 29 members under their wire names, for events.
base::Json AgentProtocolCapabilitiesPayload(const protocolconst::AgentProtocolCapabilities& caps);

}  // namespace fenwyr::agentsvc::transport
