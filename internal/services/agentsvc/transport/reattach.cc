// Reattaching a broken session stream to the same server session: the state fed by the service's
// grants, snapshots and event sequences, the connection events that report every step, and the
// attempts themselves with their confirmation wait.

#include "internal/services/agentsvc/transport/reattach.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/base/ids.h"
#include "internal/base/mutex.h"
#include "internal/base/strings.h"
#include "internal/base/timeutil.h"
#include "internal/services/agentsvc/transport/log.h"
#include "internal/services/agentsvc/transport/text.h"
#include "internal/services/agentsvc/transport/transport.h"
#include "internal/services/authsvc/runtime.h"
#include "internal/utils/logx/logx.h"
#include "shared/errcodes/errcodes.h"

namespace fenwyr::agentsvc::transport {
namespace {

using base::TrimSpace;
using std::chrono::milliseconds;

// Lifetime of a grant that names no expiry, counted from its arrival: received at 1'000'000 ms, it
// expires at 1'120'000.
constexpr int64_t kDefaultGrantLifetimeMs = 120'000;
constexpr int kMaxConnectionErrorBytes = 240;

std::string Lower(std::string_view s) {
  std::string out(s);
  // The parameter is unsigned char because std::tolower is undefined for negative values, which
  // bytes above 127 become where char is signed.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Non-empty ids of both sides must agree.
bool SameWhenBothSet(std::string_view a, std::string_view b) {
  a = TrimSpace(a);
  b = TrimSpace(b);
  return a.empty() || b.empty() || a == b;
}

// One-sided, unlike SameWhenBothSet: a blank want accepts everything, but a set want refuses a
// blank got. With want "s1" and got "" this is false, where SameWhenBothSet would be true.
bool RequiredEqual(std::string_view want, std::string_view got) {
  want = TrimSpace(want);
  return want.empty() || want == TrimSpace(got);
}

}  // namespace

// Wall-clock time, because it is compared with the expiry times that the service puts into its
// grants.
int64_t UnixMillisNow() {
  return std::chrono::duration_cast<milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- the state ---------------------------------------------------------------------------------

ReattachState::ReattachState(UnixClock now, Clock* sleeper)
    : now_(now ? std::move(now) : UnixClock(UnixMillisNow)),
      sleeper_(sleeper ? sleeper : &SystemClock()) {}

// Starts a session from nothing. The state is disabled afterwards, so ApplyGrant and ApplySnapshot
// refuse until SetNegotiated(true). This is also the one place where the last sequence goes down;
// the other methods can only raise it.
void ReattachState::Reset(std::string_view session_id, std::string_view client_session_id,
                          std::string_view run_id) {
  base::MutexLock lock(mu_);
  enabled_ = false;
  session_id_ = Trimmed(session_id);
  client_session_id_ = Trimmed(client_session_id);
  run_id_ = Trimmed(run_id);
  last_sequence_ = 0;
  reconnect_token_.clear();
  expires_at_ms_ = 0;
  last_reason_.clear();
  attempt_ = 0;
  next_retry_at_ms_ = 0;
  status_ = "disabled";
}

void ReattachState::SetNegotiated(bool on) {
  base::MutexLock lock(mu_);
  enabled_ = on;
  if (on) {
    // Negotiating again does not set back a status that has moved on: grant_ready stays
    // grant_ready.
    if (status_.empty() || status_ == "disabled") status_ = "negotiated";
    return;
  }
  // The token and its expiry go, while the ids and the last sequence stay until Reset.
  reconnect_token_.clear();
  expires_at_ms_ = 0;
  status_ = "disabled";
  last_reason_ = "capability_not_negotiated";
}

// A blank argument means "not known here" and leaves the stored id alone, so messages that carry
// only some of the ids can be passed in as they are. It works whether or not reattaching is
// enabled.
void ReattachState::UpdateIdentity(const std::string& session_id,
                                   const std::string& client_session_id,
                                   const std::string& run_id) {
  base::MutexLock lock(mu_);
  if (auto v = TrimSpace(session_id); !v.empty()) session_id_ = v;
  if (auto v = TrimSpace(client_session_id); !v.empty()) client_session_id_ = v;
  if (auto v = TrimSpace(run_id); !v.empty()) run_id_ = v;
}

void ReattachState::UpdateSequence(std::string_view run_id, uint64_t sequence) {
  if (sequence == 0) return;
  base::MutexLock lock(mu_);
  run_id = TrimSpace(run_id);
  // Sequences are counted per run, so a number from another run must not move this position. A
  // blank run id on either side passes.
  if (!run_id_.empty() && !run_id.empty() && run_id_ != run_id) return;
  // A late or repeated event does not move the position back: 7 after 9 leaves 9.
  last_sequence_ = std::max(last_sequence_, sequence);
  // These three statuses say more than "streaming" and survive ordinary events; reconnecting, for
  // one, is replaced.
  if (status_ != "reattached" && status_ != "negotiated" && status_ != "grant_ready") {
    status_ = "streaming";
  }
}

// False means that nothing was changed, either because the token is blank or because reattaching
// is not enabled. ApplyReconnectGrant picks between the event and the warning by this result.
bool ReattachState::ApplyGrant(const v1::ReconnectGrant& grant) {
  const std::string token = Trimmed(grant.reconnect_token());
  if (token.empty()) return false;
  // Read before the lock is taken, so the clock callback does not run under the mutex.
  const int64_t now = now_();
  base::MutexLock lock(mu_);
  if (!enabled_) return false;
  if (auto v = TrimSpace(grant.session_id()); !v.empty()) session_id_ = v;
  if (auto v = TrimSpace(grant.client_session_id()); !v.empty()) client_session_id_ = v;
  reconnect_token_ = token;
  expires_at_ms_ = grant.expires_at() > 0 ? grant.expires_at() : now + kDefaultGrantLifetimeMs;
  last_sequence_ = std::max(last_sequence_, grant.latest_sequence());
  status_ = "grant_ready";
  last_reason_.clear();
  return true;
}

bool ReattachState::ApplySnapshot(const v1::SessionSnapshot& snapshot) {
  base::MutexLock lock(mu_);
  if (!enabled_) return false;
  if (auto v = TrimSpace(snapshot.session_id()); !v.empty()) session_id_ = v;
  if (auto v = TrimSpace(snapshot.client_session_id()); !v.empty()) client_session_id_ = v;
  last_sequence_ = std::max(last_sequence_, snapshot.latest_sequence());
  // A snapshot without a token leaves the token of the earlier grant in place. A token that comes
  // without an expiry runs under the expiry already stored.
  if (auto token = TrimSpace(snapshot.reconnect_token()); !token.empty()) {
    reconnect_token_ = token;
    if (snapshot.reconnect_token_expires_at_unix_ms() > 0) {
      expires_at_ms_ = snapshot.reconnect_token_expires_at_unix_ms();
    }
  }
  status_ = "reattached";
  last_reason_.clear();
  next_retry_at_ms_ = 0;
  return true;
}

// Clears the old reason too, since Snapshot would otherwise report it with the new attempt. It
// checks nothing itself; the reconnect loop makes sure beforehand that a usable token is there.
void ReattachState::MarkReconnecting(int attempt, int64_t next_retry_at_ms) {
  base::MutexLock lock(mu_);
  status_ = "reconnecting";
  last_reason_.clear();
  attempt_ = attempt;
  next_retry_at_ms_ = next_retry_at_ms;
}

void ReattachState::MarkStatus(std::string_view status, std::string_view reason) {
  base::MutexLock lock(mu_);
  status_ = Trimmed(status);
  last_reason_ = Trimmed(reason);
  // These statuses end the use of the stored token. With it gone, ReattachReadyForError answers
  // false until a new grant or snapshot brings another.
  if (status_ == "rejected" || status_ == "expired" || status_ == "fallback") {
    reconnect_token_.clear();
    expires_at_ms_ = 0;
  }
  if (status_ != "reconnecting") next_retry_at_ms_ = 0;
}

// Copies the fields under one lock, so they belong to the same moment, and works out the reason on
// the copy. A stored reason is kept over the two default ones, but a passed expiry replaces
// whatever was there. The view holds the token itself, so it must not be logged whole.
ReattachView ReattachState::Snapshot(int64_t now_ms) {
  ReattachView v;
  {
    base::MutexLock lock(mu_);
    v.enabled = enabled_;
    v.session_id = session_id_;
    v.client_session_id = client_session_id_;
    v.run_id = run_id_;
    v.last_sequence = last_sequence_;
    v.reconnect_token = reconnect_token_;
    v.expires_at_ms = expires_at_ms_;
    v.status = status_;
    v.last_reason = last_reason_;
    v.attempt = attempt_;
    v.next_retry_at_ms = next_retry_at_ms_;
  }
  v.reason = v.last_reason;
  if (!v.enabled && v.reason.empty()) v.reason = "capability_not_negotiated";
  if (v.enabled && v.reconnect_token.empty() && v.reason.empty()) v.reason = "missing_token";
  // An expiry of 0 means none is known. One equal to now_ms has already passed: 5000 at 5000 is
  // expired, 5001 is not.
  if (v.enabled && v.expires_at_ms != 0 && v.expires_at_ms <= now_ms) v.reason = "expired";
  return v;
}

// ---- free functions ----------------------------------------------------------------------------

milliseconds ReattachBackoff(int attempt) {
  // Gives 250, 500, 1000 and 2000 ms for attempts 1 to 4, and 2000 from then on. The loop stops at
  // the ceiling, so a large attempt number cannot overflow the duration; 0 or less gives 250.
  milliseconds d(250);
  for (int i = 1; i < attempt && d < milliseconds(2000); ++i) d *= 2;
  return std::min(d, milliseconds(2000));
}

// A grant has to name the ids the request names. One without an expiry passes, since ApplyGrant
// gives it the default lifetime.
bool ReconnectGrantMatchesRequest(const v1::ReconnectGrant& grant,
                                  const v1::ReattachRequest& request, int64_t now_ms) {
  return !TrimSpace(grant.reconnect_token()).empty() &&
         RequiredEqual(request.session_id(), grant.session_id()) &&
         RequiredEqual(request.client_session_id(), grant.client_session_id()) &&
         (grant.expires_at() <= 0 || grant.expires_at() > now_ms);
}

// The snapshot must name the request's ids, while the grant's ids count only where both sides have
// them. It also may not be behind the client: after sequence 40, a snapshot at 39 is refused and
// one at 40 is accepted.
bool SessionSnapshotMatchesReattach(const v1::SessionSnapshot& snapshot,
                                    const v1::ReattachRequest& request,
                                    const v1::ReconnectGrant& grant) {
  return RequiredEqual(request.session_id(), snapshot.session_id()) &&
         RequiredEqual(request.client_session_id(), snapshot.client_session_id()) &&
         SameWhenBothSet(snapshot.session_id(), grant.session_id()) &&
         SameWhenBothSet(snapshot.client_session_id(), grant.client_session_id()) &&
         snapshot.latest_sequence() >= request.last_received_sequence();
}

// Separates a refusal, which ends the attempts, from a failure worth another try. The error class
// decides first. Otherwise the text must speak of "reconnect" together with one of the three
// words: "Reconnect token expired" counts, "token expired" alone does not.
bool IsReconnectRejectedError(const base::Error& err) {
  if (err.empty()) return false;
  const StreamErrorClass cls = ClassifyStreamErrorV2(err);
  if (cls.code == "AUTH:UNAUTHENTICATED" ||
      cls.error_class == errcodes::ErrorClassName(errcodes::ErrorClass::kNonRetryable)) {
    return true;
  }
  const std::string text = Lower(err.message());
  if (text.find("reconnect") == std::string::npos) return false;
  return text.find("reject") != std::string::npos || text.find("expired") != std::string::npos ||
         text.find("invalid") != std::string::npos;
}

// Bounds the text to 240 bytes, as it goes into connection events and a message can be of any
// length.
std::string SafeConnectionError(const base::Error& err) {
  if (err.empty()) return "";
  return TruncateUTF8Bytes(err.message(), kMaxConnectionErrorBytes);
}

// Makes the blocking Receive give way to the context by running it on its own thread. After a
// cancelled wait that thread may still take one more frame off the stream, which nobody will see,
// so the caller must give the stream up and not read on.
base::Result<v1::ServerFrame> ReceiveServerFrameWithContext(
    const base::Context& ctx, const std::shared_ptr<DiagnosisStream>& stream) {
  struct Slot {
    base::Mutex mu;
    base::CondVar cv;
    std::optional<base::Result<v1::ServerFrame>> result GUARDED_BY(mu);
  };
  // Shared by the waiter, the receiver and the wake-up callback, since the waiter may return while
  // the receiver still needs it.
  auto slot = std::make_shared<Slot>();
  // The receiver owns what it touches, so it may outlive this wait; the stream's clean-up ends it.
  std::thread([slot, stream] {
    // Runs without the mutex; held here, it would keep the waiter from noticing that the context
    // is done.
    auto r = stream->Receive();
    {
      base::MutexLock lock(slot->mu);
      slot->result.emplace(std::move(r));
    }
    slot->cv.NotifyAll();
  }).detach();
  // The callback takes and drops the mutex before it notifies. Without that, the context could end
  // between the waiter's check and its wait, and the wake-up would be lost. The handle is declared
  // before the lock below, so the mutex is free again when the handle is destroyed.
  auto wake = ctx.OnDone([slot] {
    { base::MutexLock lock(slot->mu); }
    slot->cv.NotifyAll();
  });
  base::MutexLock lock(slot->mu);
  while (!slot->result.has_value() && !ctx.Done()) slot->cv.Wait(slot->mu);
  // Looked at before the context, so a frame that arrived just as the context ended is still
  // delivered.
  if (slot->result.has_value()) return std::move(*slot->result);
  return base::Fail(ctx.Err());
}

base::Status SleepReattachBackoff(const base::Context& ctx, Clock& clock, milliseconds delay) {
  if (delay <= milliseconds::zero()) return base::Ok();
  // The saturating addition keeps a huge delay from wrapping into the past. An interrupted sleep
  // reports the context's error, or kCanceled when the context has none.
  if (!clock.SleepUntil(ctx, base::AddSaturating(clock.Now(), delay))) {
    return base::Fail(ctx.Err().empty() ? base::kCanceled : ctx.Err());
  }
  return base::Ok();
}

// ---- the transport's side ----------------------------------------------------------------------

void Transport::ResetReattachState(const std::string& session_id, const std::string& run_id) {
  reattach_->Reset(session_id, host_->ClientSessionID(), run_id);
}

// Leaves blank ids and a disabled state, so a grant that arrives late is refused.
void Transport::EndReattach() { reattach_->Reset("", "", ""); }

void Transport::UpdateReattachIdentity(const std::string& session_id,
                                       const std::string& client_session_id,
                                       const std::string& run_id) {
  reattach_->UpdateIdentity(session_id, client_session_id, run_id);
}

ReattachView Transport::ReattachSnapshot() {
  if (reattach_ == nullptr) {
    ReattachView v;
    v.reason = "not_initialized";
    return v;
  }
  return reattach_->Snapshot();
}

void Transport::MarkReattachSequenceForEvent(const v1::EventEnvelopeV1& event) {
  if (reattach_ == nullptr) return;
  // The identity goes first: UpdateSequence compares run ids, and the first event of a new run
  // would be dropped while the old id was still stored.
  reattach_->UpdateIdentity(event.session_id(), host_->ClientSessionID(), event.run_id());
  reattach_->UpdateSequence(event.run_id(), event.sequence());
}

bool Transport::ApplyReconnectGrant(const v1::ReconnectGrant& grant) {
  if (reattach_ != nullptr && reattach_->ApplyGrant(grant)) {
    // The event shows the grant's own expires_at, so it reads 0 where the state has put in the
    // default lifetime.
    EmitConnectionEvent("grant_ready", {{"session_id", Trimmed(grant.session_id())},
                                        {"client_session_id", Trimmed(grant.client_session_id())},
                                        {"latest_sequence", grant.latest_sequence()},
                                        {"expires_at", grant.expires_at()}});
    return true;
  }
  // The token itself never reaches the log.
  Log().Warn("ignored reconnect grant",
             {{"session_id", grant.session_id()},
              {"token_bytes", static_cast<uint64_t>(grant.reconnect_token().size())}});
  return false;
}

void Transport::ApplyReattachSnapshot(const v1::SessionSnapshot& snapshot,
                                      const std::string& run_id) {
  if (reattach_ == nullptr) return;
  // The run id comes from the caller, as ApplySnapshot does not set one. The ids are taken over
  // even when ApplySnapshot then refuses because reattaching is not enabled.
  reattach_->UpdateIdentity(Trimmed(snapshot.session_id()), Trimmed(snapshot.client_session_id()),
                            run_id);
  reattach_->ApplySnapshot(snapshot);
}

void Transport::EmitConnectionEvent(std::string_view step, const base::Json& fields) {
  base::Json event = base::Json::object();
  event["state"] = std::string(step);
  if (reattach_ != nullptr) {
    const ReattachView v = reattach_->Snapshot();
    event["enabled"] = v.enabled;
    event["status"] = v.status;
    event["attempt"] = v.attempt;
    event["last_sequence"] = v.last_sequence;
    if (v.next_retry_at_ms != 0) event["next_retry_at"] = v.next_retry_at_ms;
    if (!v.reason.empty()) event["reason"] = v.reason;
  }
  if (fields.is_object()) {
    // The caller's fields come last and win over those of the state, such as a reason given with
    // "fallback". Keys that contain "token" in upper or lower case are dropped, but only at the
    // top level; nested objects are not searched.
    for (const auto& [key, value] : fields.items()) {
      if (Lower(key).find("token") != std::string::npos) continue;
      event[key] = value;
    }
  }
  host_->Emit(kConnectionEvent, event);
}

bool Transport::ReattachReadyForError(const base::Error& err) {
  // A cancelled or timed-out context is the caller's own end of the work, not a broken connection
  // to recover.
  if (err.empty() || base::Is(err, base::kCanceled) || base::Is(err, base::kDeadlineExceeded)) {
    return false;
  }
  if (ClassifyStreamErrorV2(err).error_class !=
      errcodes::ErrorClassName(errcodes::ErrorClass::kRetryable)) {
    return false;
  }
  const ReattachView v = ReattachSnapshot();
  // Of the reasons, only expired stands in the way; another one left from an earlier step does not
  // matter while a token is held.
  return v.enabled && !v.reconnect_token.empty() && v.reason != "expired";
}

base::Error Transport::RecoverableStreamError(const base::Error& err, const std::string&) {
  return base::Error::WithCause(err.empty() ? "recoverable stream error" : err.message(), err);
}

ReattachStreamFactory Transport::MakeReattachStreamFactory(
    const std::shared_ptr<v1::fenwyrv1connect::DiagnosisServiceClient>& client) {
  // An empty factory makes ReconnectAfterStreamError hand back the stream error without an
  // attempt.
  if (client == nullptr) return nullptr;
  // Holds a share of the client but a plain pointer to the transport, so the transport must
  // outlive the factory.
  return [this, client](const base::Context& ctx,
                        std::string_view reconnect_token) -> base::Result<OpenedDiagnosisStream> {
    std::shared_ptr<authsvc::Runtime> tokens = Tokens();
    if (tokens == nullptr) return base::Fail("agentsvc: auth service required");
    // Asked for on every call, so a later attempt does not depend on an access token fetched
    // before the backoff.
    auto access = tokens->GetValidAccessToken(ctx);
    if (!access) {
      return base::Fail(base::Error::Wrap("agentsvc: get valid access token", access.error()));
    }
    return OpenStream(ctx, *client, *access, reconnect_token);
  };
}

v1::ReattachRequest Transport::BuildReattachRequest() {
  const ReattachView v = ReattachSnapshot();
  v1::ReattachRequest req;
  req.set_session_id(v.session_id);
  req.set_client_session_id(v.client_session_id);
  // The state keeps a single position, so received and applied carry the same number.
  req.set_last_received_sequence(v.last_sequence);
  req.set_last_applied_sequence(v.last_sequence);
  // Both ids are new with each request, so two attempts of one reconnect can be told apart.
  req.set_client_connection_id(base::NewID());
  req.set_client_op_id("reattach-" + base::NewID());
  return req;
}

// Waits for a matching grant and, after it, a matching snapshot. Frames of these two kinds that do
// not fit are logged and skipped, data chunks are accepted on the spot, and other frames are kept
// for the caller in the order they came. An error, an end frame or the timeout fails the attempt.
base::Result<Transport::ReattachConfirmation> Transport::WaitForReattachConfirmation(
    const base::Context& ctx, const std::shared_ptr<DiagnosisStream>& stream,
    const v1::ReattachRequest* request, int attempt) {
  if (stream == nullptr || request == nullptr) {
    return base::Fail("agentsvc: reattach confirmation requires stream and request");
  }
  // One deadline for the whole wait, not one per frame: a service that keeps sending unrelated
  // frames cannot stretch it.
  auto [wait_ctx, release] = base::Context::WithTimeout(
      ctx, std::chrono::duration_cast<base::Clock::duration>(
               SecondsToDuration(RuntimeSettings().first_frame_timeout_sec)));
  std::optional<v1::ReconnectGrant> grant;
  ReattachConfirmation out;
  size_t buffered_bytes = 0;
  for (;;) {
    auto frame = ReceiveServerFrameWithContext(wait_ctx, stream);
    if (!frame) return base::Fail(frame.error());
    switch (frame->body_case()) {
      case v1::ServerFrame::kReconnectGrant: {
        const auto& g = frame->reconnect_grant();
        const int64_t now = reattach_ != nullptr ? reattach_->NowMillis() : UnixMillisNow();
        if (ReconnectGrantMatchesRequest(g, *request, now)) {
          // Kept aside for now. A further matching grant takes the place of this one.
          grant = g;
        } else {
          Log().Warn("ignored stale reconnect grant",
                     {{"attempt", int64_t{attempt}},
                      {"session_id", g.session_id()},
                      {"client_session_id", g.client_session_id()}});
        }
        break;
      }
      case v1::ServerFrame::kSessionSnapshot: {
        const auto& s = frame->session_snapshot();
        if (grant.has_value() && SessionSnapshotMatchesReattach(s, *request, *grant)) {
          // Stored only once the snapshot confirms it. Until then the state keeps the token it
          // had, so a failed attempt can be repeated with that one.
          ApplyReconnectGrant(*grant);
          out.snapshot = s;
          return out;
        }
        Log().Warn(grant.has_value() ? "ignored stale reattach snapshot"
                                     : "ignored reattach snapshot before matching grant",
                   {{"attempt", int64_t{attempt}},
                    {"session_id", s.session_id()},
                    {"client_session_id", s.client_session_id()}});
        break;
      }
      case v1::ServerFrame::kErrorDetail:
        return base::Fail("reattach rejected: " + frame->error_detail().message());
      case v1::ServerFrame::kEnd:
        return base::Fail("reattach ended before snapshot: " + frame->end().message());
      case v1::ServerFrame::kDataChunk:
        // Taken at once: the snapshot's pending calls may name this data by reference, and they
        // are answered before the buffered frames are read.
        if (auto st = AcceptServerDataChunk(*stream, frame->data_chunk()); !st) {
          return base::Fail(base::Error::Wrap("reattach: acknowledge data chunk", st.error()));
        }
        break;
      default:
        // Held like the frame queue would hold them: no more than it, whatever the service sends.
        buffered_bytes += frame->ByteSizeLong();
        if (out.buffered.size() >= kServerFrameQueueSize ||
            buffered_bytes > kServerFrameQueueBytes) {
          return base::Fail("reattach: too many frames before the confirming snapshot");
        }
        out.buffered.push_back(std::move(*frame));
    }
  }
}

// Each pass takes a fresh view of the state, opens a new stream with the reconnect token, sends
// the request and waits for the confirmation. Success hands the opened stream and its cleanup to
// the caller. The loop ends early on a done context, a missing or expired token, or a refusal by
// the service; other failures are retried after a pause.
base::Result<OpenedDiagnosisStream> Transport::ReconnectAfterStreamError(
    const base::Context& ctx, const ReattachStreamFactory& factory, const base::Error& stream_err) {
  if (!factory || reattach_ == nullptr) return base::Fail(stream_err);
  base::Error last = stream_err;
  ReattachView view;
  for (int attempt = 1;; ++attempt) {
    // Checked at the top of the pass, so attempt number kReattachMaxAttempts is still made and the
    // pass after it gives up with the error of that last attempt.
    if (attempt > kReattachMaxAttempts) {
      reattach_->MarkStatus("fallback", "max_attempts_exceeded");
      EmitConnectionEvent(
          "fallback", {{"reason", "max_attempts_exceeded"}, {"error", SafeConnectionError(last)}});
      return base::Fail(last);
    }
    if (ctx.Done()) return base::Fail(ctx.Err());
    // Read again on each pass: the token can expire during the pause, or be dropped by the expired
    // status set further down.
    view = reattach_->Snapshot();
    if (!view.enabled || view.reconnect_token.empty() || view.reason == "expired") break;

    // Worked out before the attempt so the event can announce it, but slept only after the attempt
    // has failed. The first attempt therefore starts at once.
    const milliseconds delay = ReattachBackoff(attempt);
    const int64_t next_retry = reattach_->NowMillis() + delay.count();
    // Comes before the event, which reads its status and attempt number from the state.
    reattach_->MarkReconnecting(attempt, next_retry);
    EmitConnectionEvent("reconnecting", {{"attempt", attempt},
                                         {"session_id", view.session_id},
                                         {"run_id", view.run_id},
                                         {"last_sequence", view.last_sequence},
                                         {"next_retry_at", next_retry}});
    base::Error attempt_err;
    auto opened = factory(ctx, view.reconnect_token);
    if (opened) {
      // Built after the stream is open, so it carries the sequence known at that moment.
      const v1::ReattachRequest request = BuildReattachRequest();
      v1::ClientFrame frame;
      *frame.mutable_reattach_request() = request;
      if (auto sent = SendFrame(*opened->stream, frame); !sent) {
        attempt_err = sent.error();
      } else if (auto confirmed =
                     WaitForReattachConfirmation(ctx, opened->stream, &request, attempt);
                 !confirmed) {
        attempt_err = confirmed.error();
      } else {
        opened->reattach_snapshot = std::move(confirmed->snapshot);
        opened->prefetched = std::move(confirmed->buffered);
        // These frames have already been taken off the stream and will not come from it again, so
        // the wrapper receives them along with it.
        if (!opened->prefetched.empty()) {
          opened->stream =
              std::make_shared<PrefetchedDiagnosisStream>(opened->stream, opened->prefetched);
        }
        return std::move(*opened);
      }
      // Reached only when the request or the confirmation failed. It also ends a receiver thread
      // that is still blocked on this stream.
      if (opened->cleanup) opened->cleanup();
    } else {
      attempt_err = opened.error();
    }

    last = attempt_err;
    // Drops the token but does not return. If the error is no refusal, the pause still runs, and
    // the next pass finds no token and leaves the loop with the reason server_rejected.
    if (Lower(attempt_err.message()).find("expired") != std::string::npos) {
      reattach_->MarkStatus("expired", "server_rejected");
    }
    // The service has said no, so repeating is pointless. The caller gets this attempt's error,
    // not the one that broke the stream.
    if (IsReconnectRejectedError(attempt_err)) {
      reattach_->MarkStatus("rejected", "server_rejected");
      EmitConnectionEvent("fallback", {{"reason", "server_rejected"}});
      return base::Fail(attempt_err);
    }
    EmitConnectionEvent("reconnect_retry", {{"attempt", attempt},
                                            {"backoff_ms", static_cast<int64_t>(delay.count())},
                                            {"error", SafeConnectionError(attempt_err)}});
    if (auto slept = SleepReattachBackoff(ctx, reattach_->sleeper(), delay); !slept) {
      return base::Fail(slept.error());
    }
  }
  const std::string reason = view.reason.empty() ? "not_ready" : view.reason;
  // The reason doubles as the status; when it is expired, MarkStatus also clears the token.
  reattach_->MarkStatus(reason, reason);
  EmitConnectionEvent("fallback", {{"reason", reason}, {"last_sequence", view.last_sequence}});
  // When the state does not allow an attempt, the caller sees the error that broke the stream,
  // even if some attempts came before.
  return base::Fail(stream_err);
}

}  // namespace fenwyr::agentsvc::transport
