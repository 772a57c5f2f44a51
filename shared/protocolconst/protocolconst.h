#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace fenwyr::protocolconst {

inline constexpr int32_t kMaxAgentProtocolVersion = 3;

// What one side of an agent session speaks: a version range (both ends included) and the
// optional features. Fields follow the wire message of the same name.
struct AgentProtocolCapabilities {
  int32_t min_protocol_version = 0;
  int32_t max_protocol_version = 0;
  bool handshake_rpc = false;
  bool session_rpc = false;
  bool tool_batch_v2 = false;
  bool tool_call_chunk_preview = false;
  bool formal_authz = false;
  bool tool_args_ref = false;
  bool data_upload = false;
  bool data_download = false;
  bool fork_session = false;
  bool resume_transcript = false;
  bool steer = false;
  bool canonical_events_v1 = false;
  bool subagent_create = false;
  bool client_skill_load = false;
  bool server_skill_spec = false;
  bool transport_status = false;
  bool runtime_config_snapshot = false;
  bool queue_status = false;
  bool summary_model_status = false;
  bool reasoning_translation = false;
  bool explicit_compact = false;
  bool compact_summary_override = false;
  bool user_directives = false;
  bool reattach_v1 = false;
  bool session_snapshot_v1 = false;
  bool offline_control_queue_v1 = false;
  bool control_operation_idempotency_v1 = false;

  // Nothing is supported when the range is empty.
  bool Empty() const { return min_protocol_version > max_protocol_version; }

  friend bool operator==(const AgentProtocolCapabilities&,
                         const AgentProtocolCapabilities&) = default;
};

// One feature flag: its wire name and its field.
struct CapabilityFlag {
  std::string_view name;
  bool AgentProtocolCapabilities::*field;
};

// The 27 flags in wire order (fields 3 to 29).
std::span<const CapabilityFlag> AgentProtocolCapabilityFlags();

// Range 1..0, every flag off.
AgentProtocolCapabilities EmptyAgentProtocolCapabilities();

// What a peer of `version` (clamped into 0..3) stands for when it sent no record of its own.
AgentProtocolCapabilities AgentProtocolCapabilitiesForVersion(int32_t version);

// What both sides support; symmetric in its arguments.
AgentProtocolCapabilities NegotiateAgentProtocolCapabilities(const AgentProtocolCapabilities& a,
                                                             const AgentProtocolCapabilities& b);

// "low", "medium", "high", "xhigh", "none", or empty for no effort chosen.
std::string_view NormalizeReasoningEffort(std::string_view effort);

inline constexpr std::string_view kSessionStatusActive = "active";
inline constexpr std::string_view kSessionStatusCompleted = "completed";
inline constexpr std::string_view kSessionStatusCanceled = "canceled";
inline constexpr std::string_view kSessionStatusInterrupted = "interrupted";
inline constexpr std::string_view kSessionStatusError = "error";
inline constexpr std::string_view kSessionStatusInsufficientCredit = "insufficient_credit";

// One of the six stored session statuses, or empty for an unknown one.
std::string_view NormalizeSessionStatus(std::string_view status);

inline constexpr std::string_view kCategoryMessage = "message";
inline constexpr std::string_view kCategoryTool = "tool";
inline constexpr std::string_view kCategoryAsk = "ask";
inline constexpr std::string_view kCategoryAuthz = "authz";
inline constexpr std::string_view kCategoryGoal = "goal";
inline constexpr std::string_view kCategoryPlan = "plan";
inline constexpr std::string_view kCategoryTask = "task";
inline constexpr std::string_view kCategoryUsage = "usage";
inline constexpr std::string_view kCategoryError = "error";
inline constexpr std::string_view kCategorySubagent = "subagent";
inline constexpr std::string_view kCategoryTransport = "transport";
inline constexpr std::string_view kCategoryStatus = "status";
inline constexpr std::string_view kCategoryUnknown = "unknown";

inline constexpr std::array<std::string_view, 13> kCanonicalCategories = {
    kCategoryMessage,   kCategoryTool,   kCategoryAsk,    kCategoryAuthz, kCategoryGoal,
    kCategoryPlan,      kCategoryTask,   kCategoryUsage,  kCategoryError, kCategorySubagent,
    kCategoryTransport, kCategoryStatus, kCategoryUnknown};

// Whether `word` is exactly one of the thirteen category words.
bool IsCanonicalCategory(std::string_view word);

// Category of an interface event name (trimmed, compared case-sensitively); "unknown" when
// the name is not listed.
std::string_view CanonicalEventCategoryForName(std::string_view name);

}  // namespace fenwyr::protocolconst
