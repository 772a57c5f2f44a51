#pragma once

// The offline control queue: what the user asks of a run while its stream is gone (steer, cancel,
// model settings, answers to a pending authorization or question) waits here until the service
// confirms it. It sends nothing itself; the delivery decides when to queue, turns claimed rows into
// frames and confirms them. Rows of one run are handed out one at a time, in order, under a lease.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/storage/sqlite.h"

namespace fenwyr::agentsvc::transport {

inline constexpr char kOfflineControlTable[] = "offline_control_queue";

// Operation types.
inline constexpr char kControlSteer[] = "steer";
inline constexpr char kControlCancel[] = "cancel";
inline constexpr char kControlConfigUpdate[] = "config_update";
inline constexpr char kControlAuthzResult[] = "authz_result";
inline constexpr char kControlAskResponse[] = "ask_response";

// States; the first four are open.
inline constexpr char kControlPending[] = "pending";
inline constexpr char kControlClaimed[] = "claimed";
inline constexpr char kControlSentAwaiting[] = "sent_awaiting_confirmation";
inline constexpr char kControlRetry[] = "retry";
inline constexpr char kControlApplied[] = "applied";
inline constexpr char kControlFailedClosed[] = "failed_closed";

// Refusals, compared with base::Is.
extern const base::Error kErrControlInvalidType;
extern const base::Error kErrControlScopeRequired;
extern const base::Error kErrControlIDsRequired;
extern const base::Error kErrControlPayloadTooLarge;
extern const base::Error kErrControlSensitive;
extern const base::Error kErrControlInteractionRequired;
extern const base::Error kErrControlInteractionExpired;
extern const base::Error kErrControlQueueFull;

// Open controls (not yet applied or failed) one run may hold; a user who keeps steering while
// the connection is gone is told to wait rather than have hundreds replayed at the reattach.
inline constexpr int64_t kMaxOpenControlsPerRun = 64;

using ControlClock = std::function<std::chrono::system_clock::time_point()>;
using OptionalTime = std::optional<std::chrono::system_clock::time_point>;

struct OfflineControlEnqueueRequest {
  std::string tenant_id;
  std::string run_id;
  std::string type;
  std::string client_op_id;
  std::string idempotency_key;
  std::string interaction_id;
  std::string payload;  // raw JSON
  OptionalTime expires_at;
};

struct OfflineControlClaimOptions {
  std::string tenant_id;
  std::string run_id;
  std::string worker_id;
  std::chrono::milliseconds lease_duration{0};
  OptionalTime now;
  // Earlier controls of the run that are already sent and await confirmation do not hold a row
  // back: the stream keeps them in order, so one flush can deliver a run's controls one after
  // the other.
  bool behind_sent = false;
};

struct OfflineControlQueueItem {
  uint64_t id = 0;
  std::string tenant_id;
  std::string run_id;
  std::string type;
  std::string client_op_id;
  std::string idempotency_key;
  std::string interaction_id;
  std::string payload;
  std::string state;
  int64_t attempt = 0;
  OptionalTime created_at, updated_at, expires_at, claimed_at, lease_until, applied_at;
  std::string last_error;
};

// The sensitive-data screen of a payload: secrets never wait in the database.
bool IsSensitiveControlKey(std::string_view key);
bool IsSensitiveControlString(std::string_view text);

class OfflineControlQueue {
 public:
  // Final rows (applied, failed closed) are kept this long for repeats of their operation ids,
  // then pruned so the table does not grow without end.
  static constexpr std::chrono::hours kFinalRetention{24};

  // Migrates the table. `max_payload_bytes` of 0 or less means 32768; no clock, the system's.
  static base::Result<std::unique_ptr<OfflineControlQueue>> New(std::shared_ptr<storage::Conn> db,
                                                                int max_payload_bytes = 0,
                                                                ControlClock clock = nullptr);

  // The row that stands for the control, new or already there. An answer that has already expired
  // is stored failed closed and returned together with kErrControlInteractionExpired.
  base::Result<OfflineControlQueueItem> Enqueue(const base::Context& ctx,
                                                const OfflineControlEnqueueRequest& req);
  // The oldest claimable pending control of the tenant (and run), now claimed; nullopt when none.
  base::Result<std::optional<OfflineControlQueueItem>> ClaimNext(
      const base::Context& ctx, const OfflineControlClaimOptions& opts);
  base::Status RetryClaim(const base::Context& ctx, uint64_t id, std::string_view reason,
                          std::chrono::milliseconds delay);
  base::Status MarkSentAwaitingConfirmation(const base::Context& ctx, uint64_t id,
                                            std::chrono::milliseconds lease);
  base::Status MarkApplied(const base::Context& ctx, uint64_t id);
  base::Result<bool> MarkAppliedByClientOpID(const base::Context& ctx, std::string_view tenant_id,
                                             std::string_view run_id,
                                             std::string_view client_op_id);
  base::Result<int64_t> DropTerminalRuns(const base::Context& ctx, std::string_view tenant_id,
                                         const std::vector<std::string>& run_ids);
  base::Result<int64_t> Count(const base::Context& ctx, std::string_view tenant_id);
  base::Result<std::vector<OfflineControlQueueItem>> List(const base::Context& ctx,
                                                          std::string_view tenant_id,
                                                          std::string_view run_id);
  // Deletes final rows older than the retention; ClaimNext and New run it too.
  base::Result<int64_t> PruneFinal(const base::Context& ctx);

 private:
  OfflineControlQueue(std::shared_ptr<storage::Conn> db, size_t max_payload, ControlClock clock)
      : db_(std::move(db)), max_payload_(max_payload), clock_(std::move(clock)) {}

  int64_t NowMs() const;
  base::Result<std::string> NormalizePayload(std::string_view payload) const;
  base::Result<std::optional<OfflineControlQueueItem>> First(const base::Context& ctx,
                                                             std::string_view where,
                                                             const storage::Args& args);
  base::Result<std::optional<OfflineControlQueueItem>> MergeExistingPending(
      const base::Context& ctx, const OfflineControlEnqueueRequest& req, const std::string& payload,
      int64_t now);
  base::Result<OfflineControlQueueItem> Insert(const base::Context& ctx,
                                               const OfflineControlEnqueueRequest& req,
                                               const std::string& payload, const char* state,
                                               std::string_view last_error, int64_t now);
  base::Status Sweep(const base::Context& ctx, const std::string& tenant, int64_t now);
  base::Result<bool> HasEarlierOpen(const base::Context& ctx, const OfflineControlQueueItem& row,
                                    bool behind_sent);
  base::Result<int64_t> PruneFinalAt(const base::Context& ctx, int64_t now);

  std::shared_ptr<storage::Conn> db_;
  size_t max_payload_;
  ControlClock clock_;
};

}  // namespace fenwyr::agentsvc::transport
