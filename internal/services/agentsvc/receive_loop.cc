// The service's frames during a session: the reader task and the receive loop.

#include "internal/services/agentsvc/receive_loop.h"

#include <utility>

#include "fenwyr/v1/enum_names.h"
#include "internal/base/strings.h"
#include "internal/base/timeutil.h"
#include "internal/events/canonical_event.h"
#include "internal/events/registry.h"
#include "internal/services/agentsvc/text.h"
#include "internal/utils/logx/logx.h"

namespace fenwyr::agentsvc {
namespace {

using base::Json;
using base::TrimSpace;

logx::Logger Log() { return logx::For("agentsvc"); }

}  // namespace

// ---- the reader ------------------------------------------------------------------------------

ServerFrameReader::~ServerFrameReader() {
  Stop();
  if (task_.joinable()) task_.join();
}

void ServerFrameReader::Stop() { cancel_(); }

base::Error ServerFrameReader::ReceiveErr() {
  base::MutexLock lock(err_mu_);
  return err_;
}

void ServerFrameReader::SetErr(base::Error err) {
  base::MutexLock lock(err_mu_);
  err_ = std::move(err);
}

std::shared_ptr<ServerFrameReader> Service::StartServerFrameReader(
    const base::Context& ctx, std::shared_ptr<DiagnosisStream> stream) {
  auto [reader_ctx, cancel] = base::Context::WithCancel(ctx);
  std::shared_ptr<ServerFrameReader> reader(
      new ServerFrameReader(std::move(reader_ctx), std::move(cancel)));
  stream_receive_failed_.store(false);
  // The task ends when Receive fails, which the stream's clean-up or context ensures; the
  // reader's destructor waits for it.
  reader->task_ = std::thread([this, r = reader.get(), stream = std::move(stream)] {
    for (;;) {
      auto frame = stream->Receive();
      if (!frame) {
        if (!r->ctx_.Done()) {
          r->SetErr(frame.error());
          // A question cannot be answered on this stream any more; the loop must get to the
          // reattach, and the answer can wait in the offline queue.
          stream_receive_failed_.store(true);
          CancelToolExecutionWaitingForUser();
        }
        r->frames_.Close();
        return;
      }
      if (frame->has_end() || frame->has_fork_response()) {
        queued_lifecycle_frames_.fetch_add(1);
        // A tool waiting for the user must not hold up the end or the fork.
        CancelActiveToolExecution(true, true);
      }
      if (frame->has_data_ack()) {
        // Uploads wait for these while the loop runs the tool that uploads.
        HandleServerDataAckFrame(frame->data_ack(), true);
        continue;
      }
      if (!r->frames_.Push(r->ctx_, std::move(*frame))) {
        r->frames_.Close();
        return;
      }
    }
  });
  return reader;
}

// ---- end reasons -----------------------------------------------------------------------------

std::string EndStatusForReason(int reason) {
  switch (reason) {
    case v1::SessionEnd::REASON_NORMAL:
      return "completed";
    case v1::SessionEnd::REASON_CANCELLED:
      return "canceled";
    case v1::SessionEnd::REASON_INSUFFICIENT_CREDIT:
      return "insufficient_credit";
    case v1::SessionEnd::REASON_ERROR:
      return "error";
    default:
      return "interrupted";
  }
}

std::string EndReasonName(int reason) {
  return v1::EnumName(static_cast<v1::SessionEnd::Reason>(reason));
}

// ---- the loop --------------------------------------------------------------------------------

namespace {

// The session id the interface knows the session by: the live session's server id when it has
// one, else the record's.
std::string EndSessionID(const std::string& current, LiveSession* live) {
  if (live != nullptr) {
    std::string server(TrimSpace(live->ServerID()));
    if (!server.empty()) return server;
  }
  return current;
}

}  // namespace

base::Status Service::ReceiveLoop(const base::Context& ctx,
                                  const std::shared_ptr<DiagnosisStream>& stream,
                                  const std::string& project_root, ReceiveLoopOptions options) {
  auto [loop_ctx, cancel_loop] = base::Context::WithCancel(ctx);
  std::shared_ptr<ServerFrameReader> reader = options.reader;
  if (reader == nullptr) reader = StartServerFrameReader(loop_ctx, stream);
  struct StopOnReturn {
    ServerFrameReader* r;
    ~StopOnReturn() { r->Stop(); }
  } stop_reader{reader.get()};

  ReceiveLoopState state;
  if (options.report) state.report = *options.report;
  TranscriptRecorder* recorder = options.recorder.get();

  auto session_id = [this] {
    std::string current;
    {
      base::MutexLock lock(mu_);
      current = current_session_id_;
    }
    return EndSessionID(current, live_session_.get());
  };

  // Kinds the service may send only once both sides agreed on them; others are refused.
  auto negotiated = [this](std::string_view kind) {
    if (ServerFrameNegotiated(kind)) return true;
    RejectUnnegotiatedServerFrame(kind);
    return false;
  };

  for (;;) {
    std::optional<v1::ServerFrame> next = reader->frames().Pop(loop_ctx);
    if (!next) {
      if (loop_ctx.Done()) return base::Ok();
      base::Error err = reader->ReceiveErr();
      if (err.empty()) return base::Ok();
      StreamErrorClass cls = ClassifyStreamErrorV2(err);
      if (ReattachReadyForError(err)) {
        Log().Warn("stream receive error; attempting reattach",
                   {logx::Err(err), {"code", cls.code}, {"class", cls.error_class}});
        EmitConnectionEvent("disconnected", Json{{"code", cls.code}, {"class", cls.error_class}});
        return base::Fail(RecoverableStreamError(err, state.last_call_id));
      }
      Log().Warn("stream receive error",
                 {logx::Err(err), {"code", cls.code}, {"class", cls.error_class}});
      SendClientErrorReport(stream.get(), cls.code, err.message(), state.last_call_id);
      EmitError(cls.code, cls.code, err.message(), cls.error_class);
      if (recorder != nullptr) recorder->Finish("interrupted", err.message());
      EmitJSONEvent("diag:end", Json{{"reason", "error"},
                                     {"status", "interrupted"},
                                     {"message", err.message()},
                                     {"session_id", session_id()}});
      return base::Fail(err);
    }
    const v1::ServerFrame& frame = *next;

    switch (frame.body_case()) {
      case v1::ServerFrame::kText: {
        const v1::TextDelta& t = frame.text();
        const std::string kind = t.kind().empty() ? "content" : t.kind();
        if (kind == "system" && EmitSystemEvent(t.content(), recorder, &state.report)) break;
        if (recorder != nullptr) recorder->RecordText(kind, t.content(), t.block_id(), t.round_no());
        const uint64_t seq = text_seq_.fetch_add(1) + 1;
        EmitJSONEvent("diag:text", Json{{"content", t.content()},
                                        {"kind", kind},
                                        {"seq", seq},
                                        {"block_id", t.block_id()},
                                        {"round_no", t.round_no()}});
        break;
      }
      case v1::ServerFrame::kToolCall: {
        state.last_call_id = frame.tool_call().call_id();
        if (auto st = HandleToolCall(loop_ctx, *stream, project_root, recorder, frame.tool_call(),
                                     &state.last_call_id);
            !st) {
          return st;
        }
        break;
      }
      case v1::ServerFrame::kAuthz:
        if (auto st = HandleAuthzRequired(loop_ctx, *stream, frame.authz());
            !st) {
          return st;
        }
        break;
      case v1::ServerFrame::kUsage: {
        const v1::UsageEvent& u = frame.usage();
        EmitJSONEvent("diag:usage", Json{{"prompt_tokens", u.prompt_tokens()},
                                         {"completion_tokens", u.completion_tokens()},
                                         {"charged_credits", u.charged_credits()},
                                         {"balance_after", u.balance_after()},
                                         {"cache_read_tokens", u.cache_read_tokens()},
                                         {"reasoning_tokens", u.reasoning_tokens()}});
        break;
      }
      case v1::ServerFrame::kSwitch: {
        const v1::ProviderSwitch& s = frame.switch_();
        EmitJSONEvent("diag:switch",
                      Json{{"from", s.from()}, {"to", s.to()}, {"reason", s.reason()}});
        break;
      }
      case v1::ServerFrame::kEnd:
        HandleSessionEnd(frame.end(), project_root, recorder, state, session_id());
        return base::Ok();
      case v1::ServerFrame::kErrorDetail:
        EmitJSONEvent("diag:error", Json{{"message", frame.error_detail().message()}});
        state.last_error_detail = std::string(TrimSpace(frame.error_detail().message()));
        break;
      case v1::ServerFrame::kToolCallBatch:
        if (!negotiated("ToolCallBatch")) break;
        if (auto st = HandleToolCallBatch(loop_ctx, *stream, project_root, recorder,
                                          frame.tool_call_batch(), &state.last_call_id);
            !st) {
          return st;
        }
        break;
      case v1::ServerFrame::kContextUsage: {
        const v1::ContextUsage& c = frame.context_usage();
        EmitJSONEvent("diag:context", Json{{"used_tokens", c.used_tokens()},
                                           {"max_tokens", c.max_tokens()},
                                           {"usage_pct", c.usage_pct()},
                                           {"level", v1::EnumName(c.level())}});
        break;
      }
      case v1::ServerFrame::kToolUseChunk:
        break;
      case v1::ServerFrame::kSubagentEvent: {
        const v1::SubagentEvent& e = frame.subagent_event();
        EmitJSONEvent("diag:subagent", Json{{"id", e.subagent_id()},
                                            {"kind", e.kind()},
                                            {"status", e.status()},
                                            {"summary", e.summary()},
                                            {"detail_url", e.detail_url()}});
        break;
      }
      case v1::ServerFrame::kSkillSpec: {
        // Old services still announce their skills this way.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        const v1::SkillSpec& s = frame.skill_spec();
#pragma GCC diagnostic pop
        EmitJSONEvent("diag:skill_spec", Json{{"id", s.id()},
                                              {"description_bytes", s.description().size()},
                                              {"command_count", s.commands_size()}});
        break;
      }
      case v1::ServerFrame::kForkResponse:
        HandleForkResponse(frame.fork_response(), recorder, state);
        break;
      case v1::ServerFrame::kQueueStatus: {
        const v1::QueueStatus& q = frame.queue_status();
        ApplyOfflineControlConfirmationFromQueueStatus(base::Context::Background(), q);
        EmitJSONEvent("diag:queue", Json{{"request_id", q.request_id()},
                                         {"position", q.position()},
                                         {"queue_depth", q.queue_depth()},
                                         {"status", q.status()},
                                         {"message", q.message()}});
        break;
      }
      case v1::ServerFrame::kSummaryModelStatus: {
        const v1::SummaryModelStatus& s = frame.summary_model_status();
        EmitJSONEvent("diag:summary_model", Json{{"kind", s.kind()},
                                                 {"status", s.status()},
                                                 {"model", s.model()},
                                                 {"message", s.message()},
                                                 {"attempt", s.attempt()}});
        break;
      }
      case v1::ServerFrame::kRuntimeConfigSnapshot:
        if (auto st = ApplyRuntimeConfigSnapshot(&frame.runtime_config_snapshot()); !st) {
          Log().Error("runtime config snapshot rejected", {logx::Err(st.error())});
          EmitJSONEvent("diag:protocol", Json{{"error", "protocol_incompatible"},
                                              {"message", st.error().message()},
                                              {"action", "terminate_session"}});
          return base::Fail(base::Error::Wrap("agentsvc: apply runtime config snapshot", st.error()));
        }
        break;
      case v1::ServerFrame::kDataChunk: {
        if (!negotiated("DataChunk")) break;
        const v1::DataChunk& c = frame.data_chunk();
        EmitJSONEvent("diag:data_chunk", Json{{"data_id", c.data_id()},
                                              {"sha256", c.sha256()},
                                              {"index", c.index()},
                                              {"total", c.total()},
                                              {"payload_bytes", c.payload().size()},
                                              {"final", c.final()}});
        if (auto st = HandleServerDataChunk(*stream, &c); !st) {
          return base::Fail(base::Error::Wrap("agentsvc: acknowledge server data chunk", st.error()));
        }
        break;
      }
      case v1::ServerFrame::kDataAck:
        HandleServerDataAckFrame(frame.data_ack(), false);
        break;
      case v1::ServerFrame::kTransportStatus: {
        if (!negotiated("TransportStatus")) break;
        const v1::TransportStatus& t = frame.transport_status();
        EmitJSONEvent("diag:transport", Json{{"data_id", t.data_id()},
                                             {"phase", t.phase()},
                                             {"bytes_done", t.bytes_done()},
                                             {"bytes_total", t.bytes_total()},
                                             {"message", t.message()}});
        break;
      }
      case v1::ServerFrame::kReasoningTranslation: {
        const v1::ReasoningTranslation& r = frame.reasoning_translation();
        EmitJSONEvent("diag:reasoning_translation", Json{{"block_id", r.block_id()},
                                                         {"status", r.status()},
                                                         {"translated_text", r.translated_text()},
                                                         {"message", r.message()},
                                                         {"source_sha256", r.source_sha256()},
                                                         {"round_no", r.round_no()}});
        break;
      }
      case v1::ServerFrame::kServerEvent:
        if (!negotiated("ServerEvent")) break;
        HandleServerEvent(*stream, frame.server_event());
        break;
      case v1::ServerFrame::kReconnectGrant:
        if (!negotiated("ReconnectGrant")) break;
        ApplyReconnectGrant(frame.reconnect_grant());
        break;
      case v1::ServerFrame::kSessionSnapshot:
        if (!negotiated("SessionSnapshot")) break;
        if (auto st = ApplySessionSnapshot(frame.session_snapshot(), &state.report); !st) {
          return base::Fail(base::Error::Wrap("agentsvc: apply session snapshot", st.error()));
        }
        if (auto st = ReplayPendingToolCallsFromSnapshot(loop_ctx, *stream, frame.session_snapshot(),
                                                         project_root, recorder);
            !st) {
          return base::Fail(base::Error::Wrap("agentsvc: replay snapshot pending tools", st.error()));
        }
        break;
      default: {
        const auto* field = v1::ServerFrame::descriptor()->FindFieldByNumber(frame.body_case());
        Log().Warn("unknown frame type", {{"type", field ? field->message_type()->name() : ""}});
        break;
      }
    }
  }
}

void Service::HandleSessionEnd(const v1::SessionEnd& end, const std::string& project_root,
                               TranscriptRecorder* recorder, ReceiveLoopState& state,
                               const std::string& session_id) {
  handled_lifecycle_frames_.fetch_add(1);
  ClearConsent();
  const std::string status = EndStatusForReason(end.reason());
  std::string message = end.message();
  if (TrimSpace(message).empty() && end.reason() == v1::SessionEnd::REASON_ERROR) {
    message = state.last_error_detail;
  }
  if (recorder != nullptr) {
    (void)recorder->AdoptServerSessionID(session_id);
    recorder->Finish(status, message);
  }
  const std::string reason = EndReasonName(end.reason());
  EmitJSONEvent("diag:end", Json{{"reason", reason},
                                 {"status", status},
                                 {"message", message},
                                 {"session_id", session_id}});
  Log().Info("session ended", {{"reason", reason}, {"status", status}, {"session_id", session_id}});
  ReportToolExecutionSummary(project_root, state.report);
}

void Service::HandleForkResponse(const v1::ForkSessionResponse& fork, TranscriptRecorder* recorder,
                                 ReceiveLoopState& state) {
  handled_lifecycle_frames_.fetch_add(1);
  ClearConsent();
  const std::string new_id(TrimSpace(fork.new_session_id()));
  const std::string parent_id(TrimSpace(fork.parent_session_id()));
  const std::string prompt = TakePendingForkPrompt();
  if (!new_id.empty()) {
    if (recorder != nullptr) recorder->BeginFork(parent_id, new_id, prompt);
    {
      base::MutexLock lock(mu_);
      current_session_id_ = new_id;
    }
    if (live_session_ != nullptr) live_session_->AdoptServerSessionID(new_id);
    state.report = ToolReportMeta{new_id, base::NowUnixMs(), true};
  }
  EmitJSONEvent("diag:fork", Json{{"new_session_id", new_id}, {"parent_session_id", parent_id}});
}

void Service::HandleServerEvent(DiagnosisStream& stream, const v1::ServerEvent& event) {
  auto emitted = EmitServerEventEnvelope(event.has_event() ? &event.event() : nullptr);
  if (!emitted) {
    Log().Warn("drop invalid canonical server event", {logx::Err(emitted.error())});
    return;
  }
  if (!*emitted) return;
  MarkReattachSequenceForEvent(event.event());
  if (auto st = AnnounceCanonicalClientEvent(stream, event.event()); !st) {
    Log().Warn("send canonical client event failed", {logx::Err(st.error())});
  }
}

}  // namespace fenwyr::agentsvc
