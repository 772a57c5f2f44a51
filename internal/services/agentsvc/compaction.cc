/*
 * Handles both directions of context compaction. Status events that carry a summary are checked
 * and stored in the history under the current session, and requests to compact or to replace a
 * summary are sent as frames on the active stream. Requests look up the stream together with what
 * its server supports; if there is none here, they are passed to the fallback when it supplies
 * one. The tool entry point goes through the same request path and turns its status into a tool
 * result.
 */
#include "internal/services/agentsvc/compaction.h"

#include "internal/base/strings.h"
#include "internal/services/agentsvc/log.h"
#include "internal/services/agentsvc/neighbours.h"
#include "internal/services/agentsvc/text.h"
#include "internal/services/agentsvc/tool_scope.h"
#include "internal/services/agentsvc/transport/transport.h"
#include "internal/utils/logx/logx.h"

namespace fenwyr::agentsvc {
namespace {

using base::TrimSpace;

// Only these two phases carry a summary to store; RecordContextSummary() ignores a status with
// another one.
constexpr char kPhaseCompacted[] = "context_compacted";
constexpr char kPhaseOverridden[] = "context_summary_overridden";

// A missing key and a value of another type both read as empty, so a malformed status is handled
// like an incomplete one.
std::string TextField(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Missing or non-numeric values give 0, which the caller rejects as a compact_seq. Fractions are
// cut toward zero, so 3.9 gives 3, and unsigned values above INT64_MAX are held at that maximum
// instead of turning negative.
int64_t IntField(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return 0;
  if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
  if (it->is_number_unsigned()) {
    const uint64_t v = it->get<uint64_t>();
    return v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v);
  }
  return it->get<int64_t>();
}

}  // namespace

// Returns nothing when the status is not a summary that can be stored. Otherwise it returns the
// event, even if saving failed, so a result is no proof that the history holds it.
std::optional<ContextSummaryEvent> RecordContextSummary(
    HistoryService* history, const std::function<std::string()>& session_id,
    std::string_view status_json) {
  if (history == nullptr || status_json.empty()) return std::nullopt;
  auto parsed = base::ParseJSON(status_json);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const base::Json& status = *parsed;
  const std::string phase(TrimSpace(TextField(status, "phase")));
  if (phase != kPhaseCompacted && phase != kPhaseOverridden) return std::nullopt;

  const int64_t compact_seq = IntField(status, "compact_seq");
  const std::string summary(TrimSpace(TextField(status, "summary")));
  if (summary.empty()) {
    Log().Debug("context summary event without body; skipping persist",
                {{"phase", phase}, {"compact_seq", compact_seq}});
    return std::nullopt;
  }
  if (compact_seq < 1) {
    Log().Warn("context summary event without compact_seq; skipping persist", {{"phase", phase}});
    return std::nullopt;
  }
  // The session is asked for only once the status has passed its checks. A missing callback counts
  // as having no session, and nothing is stored without one.
  const std::string sid = session_id ? session_id() : std::string();
  if (sid.empty()) return std::nullopt;

  ContextSummaryEvent want;
  want.session_id = sid;
  want.compact_seq = compact_seq;
  want.edited = phase == kPhaseOverridden;
  // An overridden summary is always stored as "override", whatever action the status names.
  // Otherwise the status decides, with "compact" when it names none.
  if (want.edited) {
    want.action = "override";
  } else {
    want.action = TrimSpace(TextField(status, "action"));
    if (want.action.empty()) want.action = "compact";
  }
  want.summary = summary;
  want.summarized = static_cast<int32_t>(IntField(status, "summarized"));

  auto saved = history->SaveContextSummary(base::Context::Background(), want);
  if (!saved) {
    Log().Warn("persist context summary failed",
               {{"session_id", sid}, {"compact_seq", compact_seq}, logx::Err(saved.error())});
    // The summary is still valid for the caller although it could not be stored.
    return want;
  }
  Log().Info("context summary persisted", {{"session_id", saved->session_id},
                                           {"compact_seq", saved->compact_seq},
                                           {"action", saved->action},
                                           {"edited", saved->edited},
                                           {"summary_chars", CountCodePoints(saved->summary)}});
  return *saved;
}

// The capabilities are filled in by the same call that finds the stream, so the support checks
// concern the stream the frame is sent on.
base::Result<CompactStream> Compaction::ActiveCompactStream() {
  protocolconst::AgentProtocolCapabilities caps;
  auto stream = transport_->ActiveStream(&caps);
  if (stream == nullptr) return base::Fail("agentsvc: no active session to compact");
  return CompactStream{std::move(stream), caps.explicit_compact, caps.compact_summary_override};
}

base::Status Compaction::RequestCompactWithReason(const std::string& reason) {
  // A blank reason becomes "user_manual" before anything is forwarded, so the fallback receives
  // the final text.
  std::string why(TrimSpace(reason));
  if (why.empty()) why = "user_manual";
  auto active = ActiveCompactStream();
  if (!active) {
    // The fallback is used only when there is no stream here, not when the server lacks support or
    // sending fails. It may be unset or return null, and then the local error stands.
    if (auto other = fallback_ ? fallback_() : nullptr) return other->RequestCompactWithReason(why);
    return base::Fail(active.error());
  }
  if (!active->explicit_compact) {
    return base::Fail("agentsvc: server does not support explicit compact");
  }
  v1::ClientFrame frame;
  frame.mutable_compact_request()->set_reason(why);
  if (auto st = transport_->SendFrame(*active->stream, frame); !st) {
    Log().Error("send CompactRequest failed", {logx::Err(st.error())});
    return base::Fail(base::Error::Wrap("agentsvc: send compact request", st.error()));
  }
  Log().Info("explicit compact requested", {{"reason", why}});
  return base::Ok();
}

base::Status Compaction::OverrideCompactSummary(int64_t compact_seq, const std::string& summary) {
  const std::string text(TrimSpace(summary));
  if (text.empty()) return base::Fail("agentsvc: compact summary is empty");
  // Counted in code points, not bytes: a summary of 100 two-byte letters counts as 100, not 200.
  // It is measured after trimming, so surrounding blanks do not use up the limit.
  const size_t chars = CountCodePoints(text);
  if (chars > kMaxCompactSummaryChars) {
    return base::Fail("agentsvc: compact summary exceeds " +
                      std::to_string(kMaxCompactSummaryChars) + " characters");
  }
  // All checks on the arguments come before the stream lookup, so bad input gives the same error
  // with or without a session.
  if (compact_seq <= 0) return base::Fail("agentsvc: compact_seq must be positive");
  auto active = ActiveCompactStream();
  if (!active) {
    if (auto other = fallback_ ? fallback_() : nullptr)
      return other->OverrideCompactSummary(compact_seq, text);
    return base::Fail(active.error());
  }
  if (!active->summary_override) {
    return base::Fail("agentsvc: server does not support compact summary override");
  }
  v1::ClientFrame frame;
  auto* body = frame.mutable_compact_summary_override();
  body->set_compact_seq(compact_seq);
  body->set_summary(text);
  if (auto st = transport_->SendFrame(*active->stream, frame); !st) {
    Log().Error("send CompactSummaryOverride failed", {logx::Err(st.error())});
    return base::Fail(base::Error::Wrap("agentsvc: send compact summary override", st.error()));
  }
  Log().Info("compact summary override sent",
             {{"compact_seq", compact_seq}, {"summary_chars", chars}});
  return base::Ok();
}

ToolResult Compaction::RtRequestCompact(const std::string& args_json) {
  std::string reason;
  // Arguments that do not parse or are not an object leave the reason empty, and are then refused
  // like a missing reason.
  if (auto args = base::ParseJSON(args_json); args && args->is_object()) {
    reason = TextField(*args, "reason");
  }
  const std::string_view trimmed = TrimSpace(reason);
  if (trimmed.empty()) {
    return {false, "reason is required: state why the context should be compacted",
            "INVALID_ARGUMENT", false};
  }
  // The prefix marks requests made by the model, as in "ai_self:history is long". It would also
  // hide a blank reason from the default in RequestCompactWithReason(), which is why blanks are
  // refused above.
  if (auto st = RequestCompactWithReason("ai_self:" + std::string(trimmed)); !st) {
    return {false, st.error().message(), "TOOL:EXECUTION_FAILED", false};
  }
  // Success means only that the frame was sent. The folding happens later on the server, so the
  // text tells the model to carry on and not to call again.
  return {true,
          "compact requested; the server will fold the history before the next request. "
          "Continue working \xe2\x80\x94 do not repeat this call in the same turn.",
          "", false};
}

}  // namespace fenwyr::agentsvc
