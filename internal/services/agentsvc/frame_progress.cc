// The server frames the interface is only told about: text, usage, provider switches, errors,
// context use, subagents, skills, queue positions, summary models, transfers and translations.

#include "fenwyr/v1/enum_names.h"
#include "internal/base/strings.h"
#include "internal/services/agentsvc/emitter.h"
#include "internal/services/agentsvc/frame_handlers.h"
#include "internal/services/agentsvc/live/session.h"
#include "internal/services/agentsvc/transcript_recorder.h"
#include "internal/services/agentsvc/transport/transport.h"

namespace fenwyr::agentsvc {

using base::Json;

// Turns progress frames into events for the interface, mostly by copying a frame's fields into one
// JSON event. Three handlers do more: text is also recorded and numbered, an error's message is
// kept in the loop's state, and a queue status goes to the transport before it is shown. Every
// handler here returns Ok, so none of these frames ends the loop, not even a reported error.
base::Status FrameHandlers::Text(const v1::TextDelta& t) {
  // An unset kind counts as "content", and the recorder and the event both get this resolved
  // value.
  const std::string kind = t.kind().empty() ? "content" : t.kind();
  // System text is offered as a system event first. If that returns true the text is done with: no
  // text record and no delta from here. If false, it goes on like any other text, with kind
  // "system".
  if (kind == "system" && parts_.events.EmitSystemEvent(t.content(), recorder_, &state_.report)) {
    return base::Ok();
  }
  if (recorder_ != nullptr) recorder_->RecordText(kind, t.content(), t.block_id(), t.round_no());
  // Drawn after the system branch, so text taken there uses up no sequence number.
  const uint64_t seq = parts_.events.NextTextSeq();
  parts_.events.EmitTextDelta({.block_id = t.block_id(),
                               .content = t.content(),
                               .kind = kind,
                               .round_no = t.round_no(),
                               .seq = seq});
  return base::Ok();
}

base::Status FrameHandlers::Usage(const v1::UsageEvent& u) {
  // Nothing is added up between frames: each event carries this frame's figures alone.
  parts_.events.EmitJSONEvent("diag:usage", Json{{"prompt_tokens", u.prompt_tokens()},
                                                 {"completion_tokens", u.completion_tokens()},
                                                 {"charged_credits", u.charged_credits()},
                                                 {"balance_after", u.balance_after()},
                                                 {"cache_read_tokens", u.cache_read_tokens()},
                                                 {"reasoning_tokens", u.reasoning_tokens()}});
  return base::Ok();
}

base::Status FrameHandlers::Switch(const v1::ProviderSwitch& s) {
  parts_.events.EmitJSONEvent("diag:switch",
                              Json{{"from", s.from()}, {"to", s.to()}, {"reason", s.reason()}});
  return base::Ok();
}

base::Status FrameHandlers::ErrorDetail(const v1::ServerFrame& frame) {
  parts_.events.EmitJSONEvent("diag:error", Json{{"message", frame.error_detail().message()}});
  // The event above carries the message as received, while the state keeps a trimmed copy, so "
  // quota exceeded " is kept as "quota exceeded". Each error replaces the one before, and a blank
  // message leaves an empty string.
  state_.last_error_detail = std::string(base::TrimSpace(frame.error_detail().message()));
  return base::Ok();
}

base::Status FrameHandlers::ContextUsage(const v1::ContextUsage& c) {
  // The percentage is the service's own figure, not worked out from the two token counts, and the
  // level goes out as its enum name, not its number.
  parts_.events.EmitJSONEvent("diag:context", Json{{"used_tokens", c.used_tokens()},
                                                   {"max_tokens", c.max_tokens()},
                                                   {"usage_pct", c.usage_pct()},
                                                   {"level", v1::EnumName(c.level())}});
  return base::Ok();
}

base::Status FrameHandlers::SubagentEvent(const v1::SubagentEvent& e) {
  parts_.events.EmitJSONEvent("diag:subagent", Json{{"id", e.subagent_id()},
                                                    {"kind", e.kind()},
                                                    {"status", e.status()},
                                                    {"summary", e.summary()},
                                                    {"detail_url", e.detail_url()}});
  return base::Ok();
}

base::Status FrameHandlers::SkillSpec(const v1::ServerFrame& frame) {
  // Old services still announce their skills this way.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  const v1::SkillSpec& s = frame.skill_spec();
#pragma GCC diagnostic pop
  // Only sizes are sent, not the description or the commands. The size is in bytes, not
  // characters: a description of "é" in UTF-8 counts as 2.
  parts_.events.EmitJSONEvent("diag:skill_spec", Json{{"id", s.id()},
                                                      {"description_bytes", s.description().size()},
                                                      {"command_count", s.commands_size()}});
  return base::Ok();
}

base::Status FrameHandlers::QueueStatus(const v1::QueueStatus& q) {
  // Runs before the event is emitted, and under a background context, so cancelling the loop's or
  // the session's context does not cancel it.
  parts_.transport.ApplyOfflineControlConfirmationFromQueueStatus(base::Context::Background(), q);
  parts_.events.EmitJSONEvent("diag:queue", Json{{"request_id", q.request_id()},
                                                 {"position", q.position()},
                                                 {"queue_depth", q.queue_depth()},
                                                 {"status", q.status()},
                                                 {"message", q.message()}});
  return base::Ok();
}

base::Status FrameHandlers::SummaryModelStatus(const v1::SummaryModelStatus& s) {
  // The service's attempt number is passed through; no attempts are counted or retried here.
  parts_.events.EmitJSONEvent("diag:summary_model", Json{{"kind", s.kind()},
                                                         {"status", s.status()},
                                                         {"model", s.model()},
                                                         {"message", s.message()},
                                                         {"attempt", s.attempt()}});
  return base::Ok();
}

base::Status FrameHandlers::TransportStatus(const v1::TransportStatus& t) {
  // Dispatch lets this frame through only once its kind is agreed. Both byte counts go out as they
  // came; no ratio is worked out, so a total of zero needs no special case.
  parts_.events.EmitJSONEvent("diag:transport", Json{{"data_id", t.data_id()},
                                                     {"phase", t.phase()},
                                                     {"bytes_done", t.bytes_done()},
                                                     {"bytes_total", t.bytes_total()},
                                                     {"message", t.message()}});
  return base::Ok();
}

base::Status FrameHandlers::ReasoningTranslation(const v1::ReasoningTranslation& r) {
  // A translation that failed takes the same path as one that worked: status and message are plain
  // data here. The block id and round number are also carried by text deltas, so the two can be
  // matched.
  parts_.events.EmitJSONEvent("diag:reasoning_translation",
                              Json{{"block_id", r.block_id()},
                                   {"status", r.status()},
                                   {"translated_text", r.translated_text()},
                                   {"message", r.message()},
                                   {"source_sha256", r.source_sha256()},
                                   {"round_no", r.round_no()}});
  return base::Ok();
}

}  // namespace fenwyr::agentsvc
