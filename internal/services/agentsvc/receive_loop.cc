// The service's frames during a session: the reader and the receive loop, which hands each frame
// to its handler (frame_handlers.h).

#include "internal/services/agentsvc/receive_loop.h"

#include <utility>

#include "fenwyr/v1/enum_names.h"
#include "internal/base/strings.h"
#include "internal/events/canonical_event.h"
#include "internal/events/registry.h"
#include "internal/services/agentsvc/driver.h"
#include "internal/services/agentsvc/emitter.h"
#include "internal/services/agentsvc/frame_handlers.h"
#include "internal/services/agentsvc/log.h"
#include "internal/services/agentsvc/text.h"
#include "internal/services/agentsvc/toolrun/runner.h"
#include "internal/services/agentsvc/transport/transport.h"
#include "internal/utils/logx/logx.h"

namespace fenwyr::agentsvc {
namespace {

using base::Json;

}  // namespace

// ---- the reader ------------------------------------------------------------------------------

ServerFrameReader::~ServerFrameReader() {
  Stop();
  {
    base::MutexLock lock(hand_mu_);
    stopping_ = true;
  }
  hand_cv_.NotifyAll();
  if (task_.joinable()) task_.join();
  stop_reg_.reset();
  if (pump_) {
    // The hook may still run on the stream's side; from here on it finds no reader.
    base::MutexLock lock(pump_->mu);
    pump_->reader = nullptr;
  }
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

bool ServerFrameReader::Deliver(base::Result<v1::ServerFrame> frame, bool wake) {
  if (!frame) {
    if (!ctx_.Done()) {
      SetErr(frame.error());
      if (hooks_.receive_failed) hooks_.receive_failed(frame.error());
    }
    frames_.Close();
    return false;
  }
  if ((frame->has_end() || frame->has_fork_response()) && hooks_.lifecycle_frame) {
    hooks_.lifecycle_frame();
  }
  if (frame->has_data_ack()) {
    if (hooks_.data_ack) hooks_.data_ack(frame->data_ack());
    return true;
  }
  if (!frames_.Push(ctx_, std::move(*frame), wake)) {
    frames_.Close();
    return false;
  }
  return true;
}

void ServerFrameReader::RunPull() {
  // Frames pushed without waking the loop: the frames that came off the connection together
  // reach it with one wake-up, given before the task can wait for the connection.
  size_t held = 0;
  for (;;) {
    if (held > 0 && !stream_->FrameWaiting()) {
      frames_.Wake();
      held = 0;
    }
    const bool wake = held + 1 >= kServerFrameBatch;
    if (!Deliver(stream_->Receive(), wake)) return;
    held = wake ? 0 : held + 1;
  }
}

void ServerFrameReader::Kick(const std::shared_ptr<Pump>& pump) {
  // Whoever holds the lock takes what the others came to take.
  pump->again.store(true);
  while (pump->again.load()) {
    if (!pump->mu.try_lock()) return;
    pump->again.store(false);
    if (pump->reader != nullptr) pump->reader->PumpLocked();
    pump->mu.unlock();
  }
}

void ServerFrameReader::PumpLocked() {
  if (ended_ || with_task_.load()) return;
  if (ctx_.Done()) {
    frames_.Close();
    ended_ = true;
    return;
  }
  bool pushed = false;
  for (;;) {
    auto next = stream_->TryReceive();
    if (next && !*next) break;
    if (next) {
      const v1::ServerFrame& f = **next;
      if (!f.has_end() && !f.has_fork_response() && !f.has_data_ack() &&
          frames_.TryPush(**next, false)) {
        pushed = true;
        continue;
      }
    }
    // Set first: the task may pass the frame on and clear it before this lock is given up.
    with_task_.store(true);
    {
      base::MutexLock lock(hand_mu_);
      handed_ = next ? base::Result<v1::ServerFrame>(std::move(**next))
                     : base::Result<v1::ServerFrame>(base::Fail(next.error()));
    }
    hand_cv_.NotifyAll();
    break;
  }
  if (pushed) frames_.Wake();
}

void ServerFrameReader::RunHandOffs() {
  for (;;) {
    std::optional<base::Result<v1::ServerFrame>> frame;
    {
      base::MutexLock lock(hand_mu_);
      while (!handed_ && !stopping_) hand_cv_.Wait(hand_mu_);
      if (!handed_) {
        frames_.Close();
        return;
      }
      frame = std::move(handed_);
      handed_.reset();
    }
    if (!Deliver(std::move(*frame), true)) {
      base::MutexLock lock(pump_->mu);
      ended_ = true;
      return;
    }
    with_task_.store(false);
    Kick(pump_);
  }
}

std::shared_ptr<ServerFrameReader> ServerFrameReader::Start(const base::Context& ctx,
                                                            std::shared_ptr<DiagnosisStream> stream,
                                                            ServerFrameReaderHooks hooks) {
  auto [reader_ctx, cancel] = base::Context::WithCancel(ctx);
  std::shared_ptr<ServerFrameReader> reader(new ServerFrameReader(
      std::move(reader_ctx), std::move(cancel), std::move(stream), std::move(hooks)));
  auto pump = std::make_shared<Pump>();
  {
    base::MutexLock lock(pump->mu);
    pump->reader = reader.get();
  }
  if (!reader->stream_->SetArrivalHook([pump] { Kick(pump); })) {
    // The task ends when Receive fails, which the stream's clean-up or context ensures; the
    // reader's destructor waits for it.
    reader->task_ = std::thread([r = reader.get()] { r->RunPull(); });
    return reader;
  }
  reader->pump_ = pump;
  reader->task_ = std::thread([r = reader.get()] { r->RunHandOffs(); });
  reader->stop_reg_.emplace(reader->ctx_.OnDone([pump] { Kick(pump); }));
  // What arrived before the hook was set.
  Kick(pump);
  return reader;
}

std::shared_ptr<ServerFrameReader> SessionDriver::StartServerFrameReader(
    const base::Context& ctx, std::shared_ptr<DiagnosisStream> stream) {
  parts_.transport.SetReceiveFailed(false);
  ServerFrameReaderHooks hooks;
  hooks.receive_failed = [transport = &parts_.transport,
                          tools = &parts_.tools](const base::Error&) {
    // A question cannot be answered on this stream any more; the loop must get to the
    // reattach, and the answer can wait in the offline queue.
    transport->SetReceiveFailed(true);
    tools->CancelWaitingForUser();
  };
  hooks.lifecycle_frame = [tools = &parts_.tools] {
    tools->NoteLifecycleFrameQueued();
    // A tool waiting for the user must not hold up the end or the fork.
    tools->CancelActive(true, true);
  };
  hooks.data_ack = [transport = &parts_.transport](const v1::DataAck& ack) {
    // Uploads wait for these while the loop runs the tool that uploads.
    transport->HandleServerDataAckFrame(ack, true);
  };
  return ServerFrameReader::Start(ctx, std::move(stream), std::move(hooks));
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

base::Status SessionDriver::ReceiveLoop(const base::Context& ctx,
                                        const std::shared_ptr<DiagnosisStream>& stream,
                                        const std::string& project_root,
                                        ReceiveLoopOptions options) {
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
  FrameHandlers handlers(parts_, ctx, loop_ctx, *stream, project_root, recorder, state);

  // Frames are taken a few at a time: one lock and one producer wake-up for all of them.
  std::vector<v1::ServerFrame> batch;
  batch.reserve(kServerFrameBatch);
  size_t next = 0;
  for (;;) {
    if (next == batch.size()) {
      batch.clear();
      next = 0;
      reader->frames().PopBatch(loop_ctx, kServerFrameBatch, kServerFrameBatchBytes, batch);
    } else if (loop_ctx.Done()) {
      // Frames taken but not acted on are dropped with the loop's context, as queued ones are.
      return base::Ok();
    }
    if (batch.empty()) {
      if (loop_ctx.Done()) return base::Ok();
      base::Error err = reader->ReceiveErr();
      if (err.empty()) return base::Ok();
      if (parts_.transport.CancelWasSentOn(stream)) {
        Log().Info("stream closed after cancel", {logx::Err(err)});
        return base::Fail(
            base::Error::Wrap("agentsvc: stream closed after cancel", base::kCanceled));
      }
      StreamErrorClass cls = ClassifyStreamErrorV2(err);
      if (parts_.transport.ReattachReadyForError(err)) {
        Log().Warn("stream receive error; attempting reattach",
                   {logx::Err(err), {"code", cls.code}, {"class", cls.error_class}});
        parts_.transport.EmitConnectionEvent("disconnected",
                                             Json{{"code", cls.code}, {"class", cls.error_class}});
        return base::Fail(parts_.transport.RecoverableStreamError(err, state.last_call_id));
      }
      Log().Warn("stream receive error",
                 {logx::Err(err), {"code", cls.code}, {"class", cls.error_class}});
      parts_.transport.SendClientErrorReport(stream.get(), cls.code, err.message(),
                                             state.last_call_id);
      parts_.events.EmitError(cls.code, cls.code, err.message(), cls.error_class);
      if (recorder != nullptr) recorder->Finish("interrupted", err.message());
      parts_.events.EmitJSONEvent("diag:end", Json{{"reason", "error"},
                                                   {"status", "interrupted"},
                                                   {"message", err.message()},
                                                   {"session_id", handlers.SessionID()}});
      return base::Fail(err);
    }
    if (auto st = handlers.Dispatch(batch[next++]); !st) return st;
    if (state.ended) {
      end_ = std::move(state.end);
      return base::Ok();
    }
  }
}

}  // namespace fenwyr::agentsvc
