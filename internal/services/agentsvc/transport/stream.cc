/*
 * Stacks the layers a session stream is built from and opens one. An outgoing frame passes the
 * first-frame guard, which starts its timer on an opening frame, then the secure layer, which
 * seals it, then the RPC stream. An incoming frame climbs the same layers and counts as a first
 * frame only after verification. The secure layer and its closer share the session under one
 * mutex, while the guard's watcher thread shares its flags with the sending and receiving tasks.
 * Opening needs the handshake before the stream, since the secure layer works with the session it
 * yields.
 */
#include "internal/services/agentsvc/transport/stream.h"

#include <utility>

#include "internal/base/strings.h"
#include "internal/connect/client.h"
#include "internal/protocanon/canonical.h"

namespace fenwyr::agentsvc::transport {

const base::Error kErrStreamStalled =
    base::Error::Sentinel("stream stalled: no first frame from server within first-frame timeout");
const base::Error kErrStreamEndedWithoutEnd =
    base::Error::Sentinel("session stream closed by the service without an end frame");

base::Result<std::string> ClientFrameBodyBytes(const v1::ClientFrame& frame) {
  return protocanon::CanonicalBody(frame);
}

base::Result<std::string> ServerFrameBodyBytes(const v1::ServerFrame& frame) {
  return protocanon::CanonicalBody(frame);
}

base::Result<std::optional<v1::ServerFrame>> DiagnosisStream::TryReceive() {
  return base::Fail("agentsvc: stream cannot receive without waiting");
}

base::Status DiagnosisStream::SendWithEnvelope(const v1::ClientFrame& frame,
                                               const v1::Envelope& envelope) {
  // The frame is const, so a copy carries the envelope, replacing one the frame already had.
  v1::ClientFrame sealed = frame;
  *sealed.mutable_envelope() = envelope;
  return Send(sealed);
}

std::string FrameBytesWithEnvelope(const v1::ClientFrame& frame, const v1::Envelope& envelope) {
  const size_t envelope_size = envelope.ByteSizeLong();
  std::string out;
  // The 16 spare bytes cover a one-byte tag and a length of at most ten bytes, so the string need
  // not grow.
  out.reserve(16 + envelope_size + frame.ByteSizeLong());
  // Wire type 2 marks a length-delimited field. One byte holds the tag only while the field number
  // is 15 or lower.
  out.push_back(static_cast<char>((v1::ClientFrame::kEnvelopeFieldNumber << 3) | 2));
  // Writes the length as a varint, low seven bits first, with the high bit set while more follow:
  // 300 becomes 0xAC 0x02. A size of 0 still writes one zero byte, so an empty envelope stays
  // present.
  for (uint64_t n = envelope_size;; n >>= 7) {
    if (n < 0x80) {
      out.push_back(static_cast<char>(n));
      break;
    }
    out.push_back(static_cast<char>((n & 0x7F) | 0x80));
  }
  envelope.AppendToString(&out);
  frame.AppendToString(&out);
  return out;
}

base::Status RPCDiagnosisStream::SendWithEnvelope(const v1::ClientFrame& frame,
                                                  const v1::Envelope& envelope) {
  // Appending to a frame that already has an envelope would put the field on the wire twice, and
  // protobuf parsers merge such duplicates. The copying path overwrites it instead.
  if (frame.has_envelope()) return DiagnosisStream::SendWithEnvelope(frame, envelope);
  return inner_->SendBytes(FrameBytesWithEnvelope(frame, envelope));
}

// ---- secure layer ----------------------------------------------------------------------------

base::Status SecureDiagnosisStream::Send(const v1::ClientFrame& frame) {
  // Encoding comes before sealing, so a frame without a body fails without using up a sequence
  // number.
  auto body = ClientFrameBodyBytes(frame);
  if (!body)
    return base::Fail(base::Error::Wrap("secure stream: marshal client body", body.error()));
  v1::Envelope envelope;
  {
    // The lock keeps Close from wiping the key during sealing and is released before the send,
    // which may block. Frames reach the wire in sealing order only because one task sends at a
    // time.
    base::MutexLock lock(mu_);
    if (closed_) return base::Fail(base::Error::Wrap("secure stream", base::kCanceled));
    if (auto st = sess_->SealFrame(&envelope, *body); !st) return st;
  }
  return inner_->SendWithEnvelope(frame, envelope);
}

base::Result<v1::ServerFrame> SecureDiagnosisStream::Receive() {
  {
    base::MutexLock lock(mu_);
    if (!failed_.empty()) return base::Fail(failed_);
  }
  return Verified(inner_->Receive());
}

base::Result<std::optional<v1::ServerFrame>> SecureDiagnosisStream::TryReceive() {
  {
    base::MutexLock lock(mu_);
    if (!failed_.empty()) return base::Fail(failed_);
  }
  auto next = inner_->TryReceive();
  // An empty answer has nothing to verify. Errors do go on to Verified, so a clean close is judged
  // here as it is in Receive.
  if (next && !*next) return next;
  auto frame = Verified(next ? base::Result<v1::ServerFrame>(std::move(**next))
                             : base::Result<v1::ServerFrame>(base::Fail(next.error())));
  if (!frame) return base::Fail(frame.error());
  return std::optional<v1::ServerFrame>(std::move(*frame));
}

base::Result<v1::ServerFrame> SecureDiagnosisStream::Verified(base::Result<v1::ServerFrame> frame) {
  if (!frame) {
    // A clean close counts as a normal end only after a verified end frame; other errors pass
    // through unchanged.
    if (base::Is(frame.error(), connect::kEndOfStream) && !saw_end_.load()) {
      return base::Fail(kErrStreamEndedWithoutEnd);
    }
    return frame;
  }
  auto body = ServerFrameBodyBytes(*frame);
  if (!body)
    return base::Fail(base::Error::Wrap("secure stream: marshal server body", body.error()));
  {
    base::MutexLock lock(mu_);
    // Checked under the same lock as the verification, so a frame that arrives after Close is
    // never checked against a wiped key.
    if (closed_) return base::Fail(base::Error::Wrap("secure stream", base::kCanceled));
    // A missing envelope is passed as null, because envelope() would otherwise yield a default
    // instance that looks like a real one. The arrival time belongs to the frame just received, so
    // no other receive may come between.
    if (auto st = sess_->VerifyServerFrame(frame->has_envelope() ? &frame->envelope() : nullptr,
                                           *body, inner_->LastArrivalUnixMs());
        !st) {
      // A stream that carried a forged or replayed frame is not read any further. The session's
      // error already says "verify server frame".
      failed_ = base::Error::Wrap("secure stream", st.error());
      return base::Fail(failed_);
    }
  }
  if (frame->has_end()) saw_end_.store(true);
  // Nothing past this layer reads the envelope: it is freed on the thread that parsed it, where
  // the next frame's allocation finds it again, not on the thread that acts on the frame.
  frame->clear_envelope();
  return frame;
}

// Does not wake a receive blocked in the inner stream; that takes cancelling the stream's context.
void SecureDiagnosisStream::Close() {
  base::MutexLock lock(mu_);
  if (closed_) return;
  closed_ = true;
  sess_->Close();
}

// ---- first-frame guard -----------------------------------------------------------------------

FirstFrameGuardStream::FirstFrameGuardStream(std::unique_ptr<DiagnosisStream> inner,
                                             base::Context ctx, std::function<void()> cancel,
                                             std::chrono::nanoseconds timeout, Clock* clock)
    : inner_(std::move(inner)),
      ctx_(std::move(ctx)),
      cancel_(std::move(cancel)),
      timeout_(timeout),
      clock_(clock ? clock : &SystemClock()) {}

// Setting stopping_ before ending the wait tells a waking watcher not to cancel the stream. The
// join happens outside the lock because Watch takes arm_mu_ and would deadlock with it.
FirstFrameGuardStream::~FirstFrameGuardStream() {
  {
    base::MutexLock lock(arm_mu_);
    stopping_ = true;
    stop_watch_();
  }
  if (watcher_.joinable()) watcher_.join();
}

base::Status FirstFrameGuardStream::Send(const v1::ClientFrame& frame) {
  // Arming before the send makes the time-out cover a send that blocks as well.
  if (frame.has_start() || frame.has_reattach_request()) Arm();
  return inner_->Send(frame);
}

base::Result<v1::ServerFrame> FirstFrameGuardStream::Receive() {
  auto frame = inner_->Receive();
  if (!frame) {
    // The watcher sets stalled_ before it cancels, so a receive woken by that cancellation reports
    // the stall and not the bare context error.
    if (stalled_.load()) return base::Fail(kErrStreamStalled);
    return frame;
  }
  Disarm();
  return frame;
}

base::Result<std::optional<v1::ServerFrame>> FirstFrameGuardStream::TryReceive() {
  auto next = inner_->TryReceive();
  if (!next) {
    if (stalled_.load()) return base::Fail(kErrStreamStalled);
    return next;
  }
  if (*next) Disarm();
  return next;
}

void FirstFrameGuardStream::Arm() {
  if (timeout_ <= std::chrono::nanoseconds::zero()) return;
  base::MutexLock lock(arm_mu_);
  // armed_ is never reset, so a second opening frame neither restarts the timer nor starts another
  // thread.
  if (armed_ || stopping_) return;
  armed_ = true;
  // The watcher's wait ends with the stream, at the first frame, or when the guard goes away.
  auto [watch_ctx, stop] = base::Context::WithCancel(ctx_);
  stop_watch_ = std::move(stop);
  // The thread may use this because the destructor joins it. It holds its own copy of the context,
  // as the local one goes away when Arm returns.
  watcher_ = std::thread([this, watch_ctx = watch_ctx] { Watch(watch_ctx); });
}

void FirstFrameGuardStream::Disarm() {
  base::MutexLock lock(arm_mu_);
  // A frame that comes before arming is not recorded, so a later opening frame still starts the
  // timer.
  if (!armed_ || first_frame_) return;
  first_frame_ = true;
  stop_watch_();
}

void FirstFrameGuardStream::Watch(const base::Context& watch_ctx) {
  const auto now = clock_->Now();
  // Subtracting from the maximum avoids the overflow that now + timeout could cause. With a
  // maximum of 100 and now at 90, a timeout of 10 or more takes this branch.
  if (timeout_ >= base::Clock::time_point::max() - now) {
    // Too long to put on the clock: it never fires.
    watch_ctx.Wait();
    return;
  }
  const auto deadline = now + std::chrono::duration_cast<base::Clock::duration>(timeout_);
  const bool fired = clock_->SleepUntil(watch_ctx, deadline);
  {
    base::MutexLock lock(arm_mu_);
    // The timer can run out just as a frame arrives, so the flags are read again under the lock:
    // whichever side takes it first wins. A stream that has already ended keeps its own error.
    if (!fired || first_frame_ || stopping_ || ctx_.Done()) return;
    stalled_.store(true);
  }
  // Runs without arm_mu_, so whatever the cancellation wakes can take that lock.
  cancel_();
}

// ---- prefetched frames -----------------------------------------------------------------------

base::Result<v1::ServerFrame> PrefetchedDiagnosisStream::Receive() {
  // A null base fails even while buffered frames remain.
  if (!base_) return base::Fail("agentsvc: nil prefetched stream");
  // With two buffered frames, positions 0 and 1 are handed out as copies, and from position 2 on
  // each call goes to the base.
  if (position_ < frames_.size()) return frames_[position_++];
  return base_->Receive();
}

base::Result<std::optional<v1::ServerFrame>> PrefetchedDiagnosisStream::TryReceive() {
  if (!base_) return base::Fail("agentsvc: nil prefetched stream");
  if (position_ < frames_.size()) return std::optional<v1::ServerFrame>(frames_[position_++]);
  return base_->TryReceive();
}

base::Status PrefetchedDiagnosisStream::Send(const v1::ClientFrame& frame) {
  if (!base_) return base::Fail("agentsvc: nil prefetched stream");
  return base_->Send(frame);
}

// ---- opening ---------------------------------------------------------------------------------

base::Result<OpenedDiagnosisStream> OpenDiagnosisStreamWithAccessJWT(
    const base::Context& ctx, const v1::fenwyrv1connect::DiagnosisServiceClient& client,
    std::string_view access_token, std::string_view reconnect_token,
    const RuntimeSettings& settings) {
  const std::string token(base::TrimSpace(access_token));
  if (token.empty()) return base::Fail("agentsvc: access token required");

  std::shared_ptr<clientcrypto::ClientSession> sess;
  {
    // The time-out sits on a child context used by the handshake alone; the stream below derives
    // from ctx, so this deadline cannot cut it short.
    auto [hs_ctx, hs_cancel] =
        base::Context::WithTimeout(ctx, SecondsToDuration(settings().handshake_timeout_sec));
    auto handshake = clientcrypto::DoHandshake(hs_ctx, client, token);
    hs_cancel();
    if (!handshake) return base::Fail(base::Error::Wrap("agentsvc: handshake", handshake.error()));
    sess = std::move(*handshake);
  }

  auto [stream_ctx, stream_owner] = base::Context::WithCancel(ctx);
  // The guard and the clean-up both end the stream; it also ends once neither is left.
  std::function<void()> stream_cancel =
      [owner = std::make_shared<base::CancelFunc>(std::move(stream_owner))] { (*owner)(); };
  auto rpc = client.Session(stream_ctx);
  rpc->RequestHeader().Set("Authorization", "Bearer " + token);
  if (auto rt = base::TrimSpace(reconnect_token); !rt.empty()) {
    rpc->RequestHeader().Set(kReconnectTokenHeader, std::string(rt));
  }
  auto secure = std::make_unique<SecureDiagnosisStream>(
      std::make_unique<RPCDiagnosisStream>(std::move(rpc)), sess);
  // Taken before the move into the guard. It stays valid in the clean-up because the lambda also
  // holds the guard, which owns this layer.
  SecureDiagnosisStream* secure_layer = secure.get();
  auto guard = std::make_shared<FirstFrameGuardStream>(
      std::move(secure), stream_ctx, stream_cancel,
      SecondsToDuration(settings().first_frame_timeout_sec));

  OpenedDiagnosisStream opened;
  opened.stream = guard;
  opened.handshake_session_id = sess->id;
  opened.cleanup = [guard, secure_layer, cancel = stream_cancel] {
    // Cancelling first wakes a blocked receive; the key is wiped after that.
    cancel();
    secure_layer->Close();
  };
  return opened;
}

}  // namespace fenwyr::agentsvc::transport
