/*
 * Two loops that can be joined through a callback: RunHeartbeat sends frames on a fixed time grid
 * and calls on_lost when it gives up, and OnConnectionLost starts a worker thread that runs
 * ReconnectLoop. The worker alternates back-off pauses with probes until one succeeds, the retries
 * run out or its context is cancelled. Each cycle has a number, and moving cycle_ on under mu_
 * takes from an older worker the right to change the state or emit. Where both locks are held,
 * thread_mu_ is taken first; hooks run with mu_ released.
 */
#include "internal/services/agentsvc/transport/connection.h"

#include <cmath>
#include <utility>

#include "fenwyr/v1/fenwyrv1connect/diagnosis.connect.h"
#include "internal/base/timeutil.h"
#include "internal/crypto/session.h"
#include "internal/services/agentsvc/transport/log.h"
#include "internal/services/agentsvc/transport/reattach.h"
#include "internal/utils/httpx/httpx.h"
#include "internal/utils/logx/logx.h"

namespace fenwyr::agentsvc::transport {

namespace {

constexpr auto kProbeTimeout = std::chrono::seconds(10);
constexpr int kHeartbeatMisses = 3;

class SteadyClock : public Clock {
 public:
  base::Clock::time_point Now() override { return base::Clock::now(); }
  bool SleepUntil(const base::Context& ctx, base::Clock::time_point deadline) override {
    return !ctx.WaitUntil(deadline);
  }
};

}  // namespace

std::string_view String(ConnectionState s) {
  switch (s) {
    case ConnectionState::kConnected:
      return "connected";
    case ConnectionState::kReconnecting:
      return "reconnecting";
    case ConnectionState::kOffline:
      return "offline";
    case ConnectionState::kDegraded:
      return "degraded";
  }
  return "unknown";
}

Clock& SystemClock() {
  static SteadyClock clock;
  return clock;
}

// ---- back-off --------------------------------------------------------------------------------

Backoff Backoff::ForReconnect(int64_t max_retries) {
  return Backoff(std::chrono::seconds(1), std::chrono::seconds(30), 2.0, max_retries);
}

std::chrono::nanoseconds Backoff::Next() {
  if (attempts_ >= max_retries_) return std::chrono::nanoseconds(-1);
  const double delay =
      static_cast<double>(initial_.count()) * std::pow(multiplier_, static_cast<double>(attempts_));
  ++attempts_;
  // The negated comparison also sends an infinite or NaN delay to max_, ahead of a cast that
  // int64_t could not hold. In a reconnect cycle the sixth delay would be 2^5 = 32 s and becomes
  // 30 s.
  if (!(delay < static_cast<double>(max_.count()))) return max_;
  return std::chrono::nanoseconds(static_cast<int64_t>(delay));
}

// ---- probe -----------------------------------------------------------------------------------

base::Status HandshakeProbe(const base::Context& ctx, std::string_view base_url,
                            std::string_view access_token) {
  auto http = httpx::ConnectRPCClient(base_url);
  if (!http) return base::Fail(http.error());
  auto client = v1::fenwyrv1connect::NewDiagnosisServiceClient(*http, base_url);
  auto sess = clientcrypto::DoHandshake(ctx, client, access_token);
  if (!sess) return base::Fail(sess.error());
  (*sess)->Close();
  return base::Ok();
}

// ---- connection manager ----------------------------------------------------------------------

ConnectionManager::ConnectionManager(Hooks hooks)
    : hooks_(std::move(hooks)), clock_(hooks_.clock ? hooks_.clock : &SystemClock()) {}

ConnectionManager::~ConnectionManager() {
  {
    base::MutexLock lock(mu_);
    // With cycle_ moved on, a worker already past its sleep finds its number stale in FinishCycle
    // and stays silent. mu_ must be released before the join, because FinishCycle takes it.
    ++cycle_;
    cancel_cycle_();
  }
  base::MutexLock t(thread_mu_);
  if (!worker_.joinable()) return;
  // The last owner may let go on the cycle's own task (from an event it emitted).
  if (worker_.get_id() == std::this_thread::get_id()) {
    worker_.detach();
  } else {
    worker_.join();
  }
}

ConnectionState ConnectionManager::state() const {
  base::MutexLock lock(mu_);
  return state_;
}

void ConnectionManager::OnConnectionLost() {
  base::MutexLock t(thread_mu_);
  uint64_t cycle;
  base::Context ctx;
  {
    base::MutexLock lock(mu_);
    // Offline is not final: a later loss starts a new cycle, so a client that was offline once
    // can still find its way back.
    if (state_ == ConnectionState::kReconnecting) return;
    state_ = ConnectionState::kReconnecting;
    cycle = ++cycle_;
    // Taking the new cycle's owner cancels the old cycle's context.
    auto [c, cancel] = base::Context::WithCancel(base::Context::Background());
    ctx = c;
    cancel_cycle_ = std::move(cancel);
  }
  const int64_t retries = hooks_.max_retries ? hooks_.max_retries() : 5;
  // Sent before the worker starts, so "reconnecting" comes ahead of whatever this cycle reports.
  if (hooks_.emit) hooks_.emit(kConnectionStateEvent, String(ConnectionState::kReconnecting));
  // An earlier cycle has ended or was told to: its sleep and probe end with its context.
  if (worker_.joinable()) worker_.join();
  // Assigning to a std::thread that is still joinable calls std::terminate, so the join has to
  // come first.
  worker_ = std::thread(
      [this, cycle, ctx, retries] { ReconnectLoop(cycle, ctx, Backoff::ForReconnect(retries)); });
}

void ConnectionManager::NoteConnected() {
  {
    base::MutexLock lock(mu_);
    // Degraded counts as connected here: nothing is announced and the state stays degraded.
    if (state_ == ConnectionState::kConnected || state_ == ConnectionState::kDegraded) return;
    state_ = ConnectionState::kConnected;
    ++cycle_;
    cancel_cycle_();
  }
  if (hooks_.emit) {
    hooks_.emit(kConnectionStateEvent, String(ConnectionState::kConnected));
    hooks_.emit(kConnectionRestoredEvent, "{}");
  }
}

// The number check and the state change share one lock, so nothing can slip in between. If cycle 1
// is probing when NoteConnected moves cycle_ to 2, the worker's late result is dropped and its
// caller emits nothing.
bool ConnectionManager::FinishCycle(uint64_t cycle, ConnectionState to) {
  base::MutexLock lock(mu_);
  if (cycle != cycle_) return false;
  state_ = to;
  return true;
}

// The URL is read again in each round, so a change takes effect within a running cycle. Each probe
// follows its pause: with five retries the pauses are 1, 2, 4, 8 and 16 s, and the sixth Next
// returns -1 ns, which leads to offline.
void ConnectionManager::ReconnectLoop(uint64_t cycle, const base::Context& ctx, Backoff backoff) {
  // The cycle's last events go through a copy: emitting may release the manager's owner.
  const EventEmitter emit = hooks_.emit;
  auto offline = [&] {
    if (FinishCycle(cycle, ConnectionState::kOffline) && emit) {
      emit(kConnectionStateEvent, String(ConnectionState::kOffline));
    }
  };
  for (;;) {
    if (ctx.Done()) return;
    const std::string url = hooks_.server_url ? hooks_.server_url() : std::string();
    if (url.empty()) return offline();
    const auto delay = backoff.Next();
    if (delay < std::chrono::nanoseconds::zero()) return offline();
    if (!clock_->SleepUntil(ctx, base::AddSaturating(clock_->Now(), delay))) return;
    if (TryReconnect(ctx, url)) {
      if (FinishCycle(cycle, ConnectionState::kConnected) && emit) {
        emit(kConnectionStateEvent, String(ConnectionState::kConnected));
        emit(kConnectionRestoredEvent, "{}");
      }
      return;
    }
  }
}

bool ConnectionManager::TryReconnect(const base::Context& ctx, const std::string& url) {
  // Without a token hook the attempt fails, having used up a retry and its pause.
  if (!hooks_.access_token) return false;
  // One limit covers both the token fetch and the probe, so a slow token leaves less time for the
  // handshake.
  auto [probe_ctx, cancel] = base::Context::WithTimeout(ctx, kProbeTimeout);
  bool ok = false;
  if (auto token = hooks_.access_token(probe_ctx); token && !token->empty()) {
    ok = hooks_.probe && hooks_.probe(probe_ctx, url, *token).has_value();
  }
  cancel();
  return ok;
}

// ---- heartbeat -------------------------------------------------------------------------------

void RunHeartbeat(const base::Context& ctx,
                  const std::function<base::Status(const v1::ClientFrame&)>& send,
                  const HeartbeatOptions& options, const std::function<void()>& on_lost) {
  Clock& clock = options.clock ? *options.clock : SystemClock();
  const auto interval = std::chrono::duration_cast<base::Clock::duration>(options.interval);
  // Returns without calling on_lost; a zero interval would also divide by zero in the tick
  // arithmetic below.
  if (interval <= base::Clock::duration::zero()) return;
  auto next = base::AddSaturating(clock.Now(), interval);
  int misses = 0;
  for (;;) {
    if (!clock.SleepUntil(ctx, next)) return;
    v1::ClientFrame frame;
    frame.mutable_heartbeat()->set_ts_unix_ms(UnixMillisNow());
    if (auto st = send(frame); st) {
      misses = 0;
    } else {
      ++misses;
      Log().Warn("heartbeat send failed", {{"miss", misses}, logx::Err(st.error())});
      if (misses >= kHeartbeatMisses) {
        Log().Error("heartbeat lost: connection dead");
        if (on_lost) on_lost();
        return;
      }
    }
    // Ticks that passed during a slow send are not made up.
    next = base::AddSaturating(next, interval);
    const auto now = clock.Now();
    // Integer division keeps the next tick on the original grid. With 5 s ticks and a send that
    // runs from 5 to 17 s, next is 10, and (17 - 10) / 5 + 1 = 2 intervals move it to 20.
    if (next <= now) next += ((now - next) / interval + 1) * interval;
  }
}

}  // namespace fenwyr::agentsvc::transport
