#pragma once

// Reattaching a broken session stream: the bookkeeping of whether the service allows it (its
// grant, the session's ids, the last server sequence seen), and the pieces of the reattach itself
// that do not need the service record.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "fenwyr/v1/diagnosis.pb.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/services/agentsvc/transport/connection.h"
#include "internal/services/agentsvc/transport/stream.h"

namespace fenwyr::agentsvc::transport {

inline constexpr char kConnectionEvent[] = "diag:connection";
inline constexpr int kReattachMaxAttempts = 3;

// Unix milliseconds now.
using UnixClock = std::function<int64_t()>;
int64_t UnixMillisNow();

// A copy of the state with the reason derived for the moment it was taken.
struct ReattachView {
  bool enabled = false;
  std::string session_id;
  std::string client_session_id;
  std::string run_id;
  uint64_t last_sequence = 0;
  std::string reconnect_token;
  int64_t expires_at_ms = 0;  // 0: unknown
  std::string status;
  std::string last_reason;
  int attempt = 0;
  int64_t next_retry_at_ms = 0;  // 0: none
  std::string reason;
};

// Whether this session may be reattached and how: one per service record.
class ReattachState {
 public:
  // `now` gives Unix ms (the system clock when unset); `sleeper` waits out the back-off between
  // attempts (the system clock when null).
  explicit ReattachState(UnixClock now = nullptr, Clock* sleeper = nullptr);

  void Reset(std::string_view session_id, std::string_view client_session_id,
             std::string_view run_id);
  void SetNegotiated(bool on);
  void UpdateIdentity(const std::string& session_id, const std::string& client_session_id,
                      const std::string& run_id);
  void UpdateSequence(std::string_view run_id, uint64_t sequence);
  bool ApplyGrant(const v1::ReconnectGrant& grant);
  bool ApplySnapshot(const v1::SessionSnapshot& snapshot);
  void MarkReconnecting(int attempt, int64_t next_retry_at_ms);
  void MarkStatus(std::string_view status, std::string_view reason);
  ReattachView Snapshot(int64_t now_ms);
  ReattachView Snapshot() { return Snapshot(NowMillis()); }

  int64_t NowMillis() const { return now_(); }
  Clock& sleeper() const { return *sleeper_; }

 private:
  const UnixClock now_;
  Clock* const sleeper_;

  base::Mutex mu_;
  bool enabled_ GUARDED_BY(mu_) = false;
  std::string session_id_ GUARDED_BY(mu_);
  std::string client_session_id_ GUARDED_BY(mu_);
  std::string run_id_ GUARDED_BY(mu_);
  uint64_t last_sequence_ GUARDED_BY(mu_) = 0;
  std::string reconnect_token_ GUARDED_BY(mu_);
  int64_t expires_at_ms_ GUARDED_BY(mu_) = 0;
  std::string status_ GUARDED_BY(mu_) = "disabled";
  std::string last_reason_ GUARDED_BY(mu_);
  int attempt_ GUARDED_BY(mu_) = 0;
  int64_t next_retry_at_ms_ GUARDED_BY(mu_) = 0;
};

// Opens a new stream for a reattach: (context, reconnect token).
using ReattachStreamFactory =
    std::function<base::Result<OpenedDiagnosisStream>(const base::Context&, std::string_view)>;

// The delay that follows attempt `n` (from 1): 250 ms doubling, at most 2 s.
std::chrono::milliseconds ReattachBackoff(int attempt);

bool ReconnectGrantMatchesRequest(const v1::ReconnectGrant& grant,
                                  const v1::ReattachRequest& request, int64_t now_ms);
bool SessionSnapshotMatchesReattach(const v1::SessionSnapshot& snapshot,
                                    const v1::ReattachRequest& request,
                                    const v1::ReconnectGrant& grant);

// Whether the service refused the reattach for good (no further attempt helps).
bool IsReconnectRejectedError(const base::Error& err);
// The error's text cut to 240 bytes for events; empty for none.
std::string SafeConnectionError(const base::Error& err);

// One Receive on `stream`, given up when `ctx` ends (the receive itself then ends with the stream's
// clean-up and its result is dropped).
base::Result<v1::ServerFrame> ReceiveServerFrameWithContext(
    const base::Context& ctx, const std::shared_ptr<DiagnosisStream>& stream);

// Waits out `delay` on `clock`; the context's error when it ends first.
base::Status SleepReattachBackoff(const base::Context& ctx, Clock& clock,
                                  std::chrono::milliseconds delay);

}  // namespace fenwyr::agentsvc::transport
