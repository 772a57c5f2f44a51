#pragma once

// Keeping an eye on the connection while a session stream is open: the heartbeat sends a frame at
// a fixed interval, and after three failed sends in a row the connection manager tells the
// interface that it is reconnecting and probes the service with a handshake, with back-off, until
// one succeeds ("connected") or it gives up ("offline"). The manager only observes and reports: it
// never touches the session stream.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "fenwyr/v1/diagnosis.pb.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"

namespace fenwyr::agentsvc::transport {

enum class ConnectionState : int {
  kConnected = 0,
  kReconnecting = 1,
  kOffline = 2,
  kDegraded = 3,
};

// "connected", "reconnecting", "offline", "degraded"; "unknown" for any other value.
std::string_view String(ConnectionState s);

inline constexpr char kConnectionStateEvent[] = "connection:state";
inline constexpr char kConnectionRestoredEvent[] = "connection:restored";

// Time as the heartbeat and the connection manager see it; tests substitute their own.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual base::Clock::time_point Now() = 0;
  // Returns at `deadline` (true) or when `ctx` ends first (false).
  virtual bool SleepUntil(const base::Context& ctx, base::Clock::time_point deadline) = 0;
};
Clock& SystemClock();

// Delays that grow from `initial` by `multiplier` per attempt, capped at `max`, for at most
// `max_retries` attempts.
class Backoff {
 public:
  Backoff(std::chrono::nanoseconds initial, std::chrono::nanoseconds max, double multiplier,
          int64_t max_retries)
      : initial_(initial), max_(max), multiplier_(multiplier), max_retries_(max_retries) {}
  // The reconnect cycle's: 1 s doubling up to 30 s.
  static Backoff ForReconnect(int64_t max_retries);

  // The next delay, or -1 ns when no attempt is left.
  std::chrono::nanoseconds Next();
  int64_t attempts() const { return attempts_; }

 private:
  std::chrono::nanoseconds initial_;
  std::chrono::nanoseconds max_;
  double multiplier_;
  int64_t max_retries_;
  int64_t attempts_ = 0;
};

// Emits one event to the interface with one text argument.
using EventEmitter = std::function<void(std::string_view name, std::string_view text)>;

// Checks that the service is reachable and takes the token: (context, base URL, access token).
using ReconnectProbe =
    std::function<base::Status(const base::Context&, std::string_view, std::string_view)>;

// The default probe: a DiagnosisService handshake whose key is wiped at once; no stream is opened.
base::Status HandshakeProbe(const base::Context& ctx, std::string_view base_url,
                            std::string_view access_token);

class ConnectionManager {
 public:
  struct Hooks {
    EventEmitter emit;
    // The service's base URL (the configured one, else the stored one); empty when there is none.
    std::function<std::string()> server_url;
    // A valid access token; unset when the service has no token provider.
    std::function<base::Result<std::string>(const base::Context&)> access_token;
    // `reconnect_max_retries` of the client runtime settings, read when a cycle starts.
    std::function<int64_t()> max_retries;
    ReconnectProbe probe = HandshakeProbe;
    Clock* clock = nullptr;  // the system clock when unset
  };

  explicit ConnectionManager(Hooks hooks);
  // Ends a running cycle without further events.
  ~ConnectionManager();
  ConnectionManager(const ConnectionManager&) = delete;
  ConnectionManager& operator=(const ConnectionManager&) = delete;

  ConnectionState state() const;

  // The heartbeat lost the connection: from connected, degraded or offline a reconnect cycle
  // starts ("reconnecting"); while a cycle runs nothing happens.
  void OnConnectionLost();
  // Something proved the connection good (a session started, a connection check passed): from
  // reconnecting or offline the state becomes connected and the interface is told; a running
  // cycle ends quietly.
  void NoteConnected();

 private:
  void ReconnectLoop(uint64_t cycle, const base::Context& ctx, Backoff backoff);
  bool TryReconnect(const base::Context& ctx, const std::string& url);
  // Applies the end of `cycle` when it is still the current one; false when it was superseded.
  bool FinishCycle(uint64_t cycle, ConnectionState to) EXCLUDES(mu_);

  Hooks hooks_;
  Clock* clock_;

  mutable base::Mutex mu_;
  ConnectionState state_ GUARDED_BY(mu_) = ConnectionState::kConnected;
  uint64_t cycle_ GUARDED_BY(mu_) = 0;  // the current cycle's number
  base::CancelFunc cancel_cycle_ GUARDED_BY(mu_);

  base::Mutex thread_mu_;  // serialises starting and joining the cycle's task
  std::thread worker_ GUARDED_BY(thread_mu_);
};

struct HeartbeatOptions {
  std::chrono::nanoseconds interval;  // at least 5 s from the settings
  Clock* clock = nullptr;             // the system clock when unset
};

// Sends a heartbeat frame every interval through `send` until `ctx` ends or three sends in a row
// fail; then calls `on_lost` and returns. Never closes the stream.
void RunHeartbeat(const base::Context& ctx,
                  const std::function<base::Status(const v1::ClientFrame&)>& send,
                  const HeartbeatOptions& options, const std::function<void()>& on_lost);

}  // namespace fenwyr::agentsvc::transport
