/*
 * Works out which protocol features two sides of an agent session share, and turns loosely written
 * words into fixed vocabulary. A peer's record is either its own or derived from a bare version
 * number; negotiation then intersects two records, walking a flag table instead of naming each
 * field. The word functions share one table scan whose empty result means no match, and each
 * caller decides what that becomes. All tables are constant, so the views and spans handed out
 * stay valid throughout the program.
 */
#include "shared/protocolconst/protocolconst.h"

#include <algorithm>

#include "internal/base/strings.h"

namespace fenwyr::protocolconst {

namespace {

using C = AgentProtocolCapabilities;

// Pairs each wire name with a pointer to its member, so code can loop over the flags. A flag
// without a row here is left false by negotiation even when both sides set it.
constexpr CapabilityFlag kFlags[] = {
    {"handshake_rpc", &C::handshake_rpc},
    {"session_rpc", &C::session_rpc},
    {"tool_batch_v2", &C::tool_batch_v2},
    {"tool_call_chunk_preview", &C::tool_call_chunk_preview},
    {"formal_authz", &C::formal_authz},
    {"tool_args_ref", &C::tool_args_ref},
    {"data_upload", &C::data_upload},
    {"data_download", &C::data_download},
    {"fork_session", &C::fork_session},
    {"resume_transcript", &C::resume_transcript},
    {"steer", &C::steer},
    {"canonical_events_v1", &C::canonical_events_v1},
    {"subagent_create", &C::subagent_create},
    {"client_skill_load", &C::client_skill_load},
    {"server_skill_spec", &C::server_skill_spec},
    {"transport_status", &C::transport_status},
    {"runtime_config_snapshot", &C::runtime_config_snapshot},
    {"queue_status", &C::queue_status},
    {"summary_model_status", &C::summary_model_status},
    {"reasoning_translation", &C::reasoning_translation},
    {"explicit_compact", &C::explicit_compact},
    {"compact_summary_override", &C::compact_summary_override},
    {"user_directives", &C::user_directives},
    {"reattach_v1", &C::reattach_v1},
    {"session_snapshot_v1", &C::session_snapshot_v1},
    {"offline_control_queue_v1", &C::offline_control_queue_v1},
    {"control_operation_idempotency_v1", &C::control_operation_idempotency_v1},
};
// Catches a row dropped or added by mistake. It cannot see a new struct field that has no row, so
// field, row and count must change together.
static_assert(std::size(kFlags) == 27);

using Entry = std::pair<std::string_view, std::string_view>;

// Scans from the top and returns the value of the first matching row, or an empty view. No table
// may hold an empty value, since callers could not tell it from a miss. The result views the
// table, not the key, so it outlives the caller's input.
template <size_t N, typename Eq>
std::string_view Lookup(const Entry (&table)[N], std::string_view key, Eq eq) {
  for (const auto& [k, v] : table) {
    if (eq(k, key)) return v;
  }
  return {};
}

// Keys are lower case, so this is lower-casing without allocating.
bool EqualFold(std::string_view a, std::string_view b) { return base::EqualFoldASCII(a, b); }
bool Equal(std::string_view a, std::string_view b) { return a == b; }

// "none" maps to itself and so stays distinct from the empty result for an unmatched word.
// "minimal" has no level of its own and becomes "low".
constexpr Entry kEfforts[] = {
    {"low", "low"},     {"medium", "medium"}, {"high", "high"},
    {"xhigh", "xhigh"}, {"none", "none"},     {"minimal", "low"},
};

// The first six rows map each stored status to itself; the last two accept alternative spellings,
// so "cancelled" is stored as "canceled".
constexpr Entry kStatuses[] = {
    {"active", kSessionStatusActive},
    {"completed", kSessionStatusCompleted},
    {"canceled", kSessionStatusCanceled},
    {"interrupted", kSessionStatusInterrupted},
    {"error", kSessionStatusError},
    {"insufficient_credit", kSessionStatusInsufficientCredit},
    {"cancelled", kSessionStatusCanceled},
    {"insufficient_credits", kSessionStatusInsufficientCredit},
};

// Names are listed in full because the prefix does not decide the category: "diag:compact" is ask
// while "diag:context" is status. Hyphens and underscores count too, as in "diag:ask-respond" and
// "diag:ask_cancel".
constexpr Entry kEventCategories[] = {
    {"diag:text", kCategoryMessage},
    {"diag:reasoning_translation", kCategoryMessage},
    {"diag:tool", kCategoryTool},
    {"diag:terminal", kCategoryTool},
    {"diag:ask", kCategoryAsk},
    {"diag:ask-respond", kCategoryAsk},
    {"diag:ask_cancel", kCategoryAsk},
    {"diag:compact", kCategoryAsk},
    {"diag:authz", kCategoryAuthz},
    {"diag:authz_cancel", kCategoryAuthz},
    {"diag:authz_result", kCategoryAuthz},
    {"diag:goal", kCategoryGoal},
    {"diag:plan", kCategoryPlan},
    {"diag:tasks", kCategoryTask},
    {"diag:usage", kCategoryUsage},
    {"diag:error", kCategoryError},
    {"diag:subagent", kCategorySubagent},
    {"diag:transport", kCategoryTransport},
    {"diag:data_chunk", kCategoryTransport},
    {"diag:data_ack", kCategoryTransport},
    {"diag:end", kCategoryStatus},
    {"diag:fork", kCategoryStatus},
    {"diag:queue", kCategoryStatus},
    {"diag:title", kCategoryStatus},
    {"diag:review", kCategoryStatus},
    {"diag:status", kCategoryStatus},
    {"diag:switch", kCategoryStatus},
    {"diag:context", kCategoryStatus},
    {"diag:request", kCategoryStatus},
    {"diag:snapshot", kCategoryStatus},
    {"diag:connection", kCategoryStatus},
    {"diag:skill_spec", kCategoryStatus},
    {"diag:summary_model", kCategoryStatus},
    {"diag:runtime_config", kCategoryStatus},
    {"diag:context_summary", kCategoryStatus},
    {"connection:state", kCategoryStatus},
    {"connection:restored", kCategoryStatus},
};

}  // namespace

std::span<const CapabilityFlag> AgentProtocolCapabilityFlags() { return kFlags; }

AgentProtocolCapabilities EmptyAgentProtocolCapabilities() {
  AgentProtocolCapabilities empty;
  // The default range 0..0 still contains version 0 and would not count as empty, so the bounds
  // are set explicitly to cross.
  empty.min_protocol_version = 1;
  empty.max_protocol_version = 0;
  return empty;
}

// Versions 0 and 1 get the same two flags and differ only in the upper bound. Version 2 adds ten
// flags and version 3 seven more, 19 in total.
AgentProtocolCapabilities AgentProtocolCapabilitiesForVersion(int32_t version) {
  // Out-of-range input is pulled to the nearest end: -5 is treated as 0 and 9 as 3.
  version = std::clamp(version, 0, kMaxAgentProtocolVersion);
  AgentProtocolCapabilities c;
  // The lower bound is 0 for every version, so two records built here always overlap; versions 2
  // and 3 negotiate to 0..2.
  c.min_protocol_version = 0;
  c.max_protocol_version = version;
  c.handshake_rpc = true;
  c.session_rpc = true;
  if (version >= 2) {
    c.tool_batch_v2 = true;
    c.tool_call_chunk_preview = true;
    c.fork_session = true;
    c.resume_transcript = true;
    c.steer = true;
    c.client_skill_load = true;
    c.runtime_config_snapshot = true;
    c.queue_status = true;
    c.summary_model_status = true;
    c.reasoning_translation = true;
  }
  // The steps are cumulative: version 3 has already passed the check for 2 and keeps those flags.
  if (version >= 3) {
    c.tool_args_ref = true;
    c.data_upload = true;
    c.data_download = true;
    c.transport_status = true;
    c.explicit_compact = true;
    c.compact_summary_override = true;
    c.user_directives = true;
  }
  // The remaining flags come only from a record the peer sends itself.
  return c;
}

AgentProtocolCapabilities NegotiateAgentProtocolCapabilities(const AgentProtocolCapabilities& a,
                                                             const AgentProtocolCapabilities& b) {
  AgentProtocolCapabilities out;
  // The overlap runs from the higher minimum to the lower maximum: 0..3 and 2..5 give 2..3, while
  // 0..1 and 2..3 give the crossed range 2..1.
  out.min_protocol_version = std::max(a.min_protocol_version, b.min_protocol_version);
  out.max_protocol_version = std::min(a.max_protocol_version, b.max_protocol_version);
  // Any crossed range is replaced by the one standard empty record, so all failed negotiations
  // compare equal and carry no flags. An input that is already empty ends up here too.
  if (out.Empty()) return EmptyAgentProtocolCapabilities();
  // The member access flag.field binds before .*, so each side reads the field that the row points
  // to. A flag survives only if both sides set it.
  for (const CapabilityFlag& flag : kFlags) out.*flag.field = a.*flag.field && b.*flag.field;
  return out;
}

// Case and surrounding space are ignored, so " Minimal " gives "low".
std::string_view NormalizeReasoningEffort(std::string_view effort) {
  return Lookup(kEfforts, base::TrimSpace(effort), EqualFold);
}

std::string_view NormalizeSessionStatus(std::string_view status) {
  return Lookup(kStatuses, base::TrimSpace(status), EqualFold);
}

// Does no trimming or case folding, so " tool" and "Tool" fail. "unknown" itself passes, which
// means every result of CanonicalEventCategoryForName is accepted.
bool IsCanonicalCategory(std::string_view word) {
  return std::find(kCanonicalCategories.begin(), kCanonicalCategories.end(), word) !=
         kCanonicalCategories.end();
}

std::string_view CanonicalEventCategoryForName(std::string_view name) {
  // Uses exact comparison, unlike the two normalizers: " diag:tool " gives "tool", but "Diag:Tool"
  // finds no row and becomes "unknown".
  std::string_view category = Lookup(kEventCategories, base::TrimSpace(name), Equal);
  return category.empty() ? kCategoryUnknown : category;
}

}  // namespace fenwyr::protocolconst
