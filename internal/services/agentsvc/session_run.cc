// The recorded run: the session's bootstrap frames, then reader, heartbeat and receive loop over
// one stream after another, reattaching when allowed, until the session ends.

#include <thread>

#include "internal/base/scope_exit.h"
#include "internal/services/agentsvc/driver.h"
#include "internal/services/agentsvc/emitter.h"
#include "internal/services/agentsvc/log.h"
#include "internal/services/agentsvc/receive_loop.h"
#include "internal/services/agentsvc/text.h"
#include "internal/services/agentsvc/toolrun/runner.h"
#include "internal/services/agentsvc/transcript_recorder.h"
#include "internal/services/agentsvc/transport/transport.h"
#include "internal/services/agentsvc/user_settings.h"
#include "internal/tools/skills/skills.h"
#include "internal/utils/logx/logx.h"
#include "shared/errcodes/errcodes.h"

namespace fenwyr::agentsvc {
namespace {

using base::Json;

}  // namespace

base::Status SessionDriver::RunRecordedSession(const base::Context& ctx, RecordedRun run) {
  // Lives across reattaches and ends when the run returns; what tools leave running for the
  // session (terminals) ends with it.
  auto [session_ctx, end_session] = base::Context::WithCancel(ctx);
  std::shared_ptr<DiagnosisStream> stream = run.stream;
  std::function<void()> cleanup = run.cleanup;
  std::shared_ptr<ServerFrameReader> reader;
  base::Error final_error;

  // The stream is closed first, which ends the reader's task, then the transcript is finished.
  base::ScopeExit final_steps([&] {
    if (cleanup) cleanup();
    reader.reset();
    if (run.recorder == nullptr) return;
    std::string status = "completed";
    if (!final_error.empty()) {
      status = base::Is(final_error, base::kCanceled) ? "canceled" : "error";
      // Cut short by the client's quit, not by the user: the session can be continued.
      if (host_.Quitting() && ctx.Done()) status = "interrupted";
    }
    run.recorder->Finish(status, final_error.empty() ? "" : final_error.message());
  });

  reader = StartServerFrameReader(ctx, stream);
  if (auto st = SendSessionBootstrap(ctx, *stream, run.start_frame, run.prepared, run.project_root);
      !st) {
    reader->Stop();
    final_error = st.error();
    return base::Fail(final_error);
  }
  {
    std::vector<logx::Attr> attrs = PromptAttrs("prompt", run.prompt);
    attrs.emplace_back("root", run.project_root);
    attrs.emplace_back("resume_source", run.resume_source_id);
    attrs.emplace_back("attachments", static_cast<int64_t>(run.attachment_messages.size()));
    Log().Log(logx::Level::kInfo, "session start frames sent", attrs);
  }

  for (;;) {
    parts_.transport.AttachStream(stream);
    auto [hb_ctx, hb_cancel] = base::Context::WithCancel(ctx);
    std::thread heartbeat([transport = &parts_.transport, hb_ctx = hb_ctx, stream] {
      transport->RunHeartbeat(hb_ctx, *stream);
    });
    ReceiveLoopOptions options;
    options.report = run.report;
    options.reader = reader;
    options.recorder = run.recorder;
    auto result = ReceiveLoop(session_ctx, stream, run.project_root, std::move(options));
    hb_cancel();
    heartbeat.join();
    final_error = result ? base::Error() : result.error();
    // A session cancelled while it waited for the service did not complete.
    if (final_error.empty() && ctx.Done()) final_error = ctx.Err();

    if (final_error.empty() || !run.reattach ||
        !parts_.transport.ReattachReadyForError(final_error)) {
      break;
    }
    parts_.transport.DetachStream(stream);
    if (cleanup) cleanup();
    cleanup = nullptr;
    reader.reset();

    auto reattached = parts_.transport.ReconnectAfterStreamError(ctx, run.reattach, final_error);
    if (!reattached) {
      // Recorded as the interface is told: the stream broke, the session did not fail.
      if (run.recorder != nullptr)
        run.recorder->Finish("interrupted", reattached.error().message());
      parts_.events.EmitError(errcodes::kAgentStreamBroken, errcodes::kAgentStreamBroken,
                              reattached.error().message());
      parts_.events.EmitJSONEvent("diag:end", Json{{"reason", "error"},
                                                   {"status", "interrupted"},
                                                   {"message", reattached.error().message()}});
      final_error = reattached.error();
      break;
    }
    stream = reattached->stream;
    cleanup = reattached->cleanup;
    // The new stream carries the answers: questions of the pending calls replayed below wait for
    // the user again.
    parts_.transport.SetReceiveFailed(false);
    if (reattached->reattach_snapshot) {
      const v1::SessionSnapshot& snap = *reattached->reattach_snapshot;
      if (auto st = host_.ApplySessionSnapshot(snap, &run.report); !st) {
        final_error = base::Error::Wrap("agentsvc: apply reattach snapshot", st.error());
        break;
      }
      parts_.transport.EmitConnectionEvent(
          "connected", Json{{"session_id", snap.session_id()},
                            {"last_sequence", snap.latest_sequence()},
                            {"pending_controls",
                             snap.pending_interactions_size() + snap.pending_tool_calls_size()}});
      std::set<std::string> answered;
      if (auto st = parts_.transport.FlushOfflineControls(ctx, *stream, &answered); !st) {
        final_error = st.error();
        break;
      }
      // The snapshot was taken before the flush: a call it lists may have its result by now.
      if (auto st = parts_.tools.ReplayPendingToolCallsFromSnapshot(
              session_ctx, ctx, *stream, WithoutAnsweredToolCalls(snap, answered), run.project_root,
              run.recorder.get());
          !st) {
        final_error =
            base::Error::Wrap("agentsvc: replay reattach snapshot pending tools", st.error());
        break;
      }
    }
    reader = StartServerFrameReader(ctx, stream);
  }
  if (final_error.empty()) return base::Ok();
  return base::Fail(final_error);
}

base::Status SessionDriver::SendSessionBootstrap(const base::Context& ctx, DiagnosisStream& stream,
                                                 const v1::ClientFrame& start_frame,
                                                 const std::vector<PreparedAttachment>& prepared,
                                                 const std::string& project_root) {
  auto send_start = [&]() -> base::Status {
    if (auto st = parts_.transport.SendFrame(stream, start_frame); !st) {
      return base::Fail(base::Error::Wrap("agentsvc: send StartRequest", st.error()));
    }
    if (auto st = SendAuthzPolicy(stream); !st) {
      return base::Fail(base::Error::Wrap("agentsvc: send AuthzPolicy", st.error()));
    }
    return base::Ok();
  };
  auto send_chunks = [&](bool acknowledged) -> base::Status {
    if (auto st = AttachmentPreparer(parts_.holder, parts_.transport)
                      .SendChunks(ctx, stream, prepared, acknowledged);
        !st) {
      return base::Fail(base::Error::Wrap("agentsvc: send attachment chunks", st.error()));
    }
    return base::Ok();
  };
  // With data upload the service acknowledges the attachments' data before the start names them.
  if (parts_.transport.DataUploadSupported()) {
    if (auto st = send_chunks(true); !st) return st;
    if (auto st = send_start(); !st) return st;
  } else {
    if (auto st = send_start(); !st) return st;
    if (auto st = send_chunks(false); !st) return st;
  }
  SendSkillLoad(stream, project_root);
  return base::Ok();
}

base::Status SessionDriver::SendAuthzPolicy(DiagnosisStream& stream) {
  const policy::AuthzPolicyConfig policy = parts_.settings.LoadAuthzPolicy();
  v1::ClientFrame frame;
  auto* body = frame.mutable_authz_policy();
  body->set_mode(policy.mode);
  for (const auto& [tool, mode] : policy.overrides) (*body->mutable_overrides())[tool] = mode;
  return parts_.transport.SendFrame(stream, frame);
}

void SessionDriver::SendSkillLoad(DiagnosisStream& stream, const std::string& project_root) {
  // Every skill found is named, switched off or not: the switches only shape the catalogue.
  const std::vector<std::string> ids = skills::ScanSkillIDs(project_root);
  v1::ClientFrame frame;
  auto* body = frame.mutable_skill_load();
  for (const auto& id : ids) body->add_skill_ids(id);
  body->set_auto_loaded(true);
  if (auto st = parts_.transport.SendFrame(stream, frame); !st) {
    Log().Warn("send SkillLoad failed", {logx::Err(st.error())});
    return;
  }
  Log().Info("skills sent", {{"count", static_cast<int64_t>(ids.size())}});
}

}  // namespace fenwyr::agentsvc
