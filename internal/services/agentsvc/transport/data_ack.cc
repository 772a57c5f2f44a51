// Acknowledged uploads: chunk building, the attempt loop with its pauses, and the routing of the
// service's acknowledgements to the transfer that waits for them.

#include "internal/services/agentsvc/transport/data_ack.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "internal/base/strings.h"
#include "internal/base/timeutil.h"
#include "internal/services/agentsvc/transport/data_chunks.h"

namespace fenwyr::agentsvc::transport {
namespace {

using std::chrono::nanoseconds;

// Entries must be upper case, because the received code is upper-cased before the comparison. The
// array size has to follow the list: spare slots would be empty views, and an ack without a code
// would then match one and count as retryable.
constexpr std::array<std::string_view, 11> kRetryableAckCodes = {"BUSY",
                                                                 "RETRY",
                                                                 "TIMEOUT",
                                                                 "RETRYABLE",
                                                                 "ACK_TIMEOUT",
                                                                 "SERVER_BUSY",
                                                                 "UNAVAILABLE",
                                                                 "BUFFER_LIMIT",
                                                                 "RATE_LIMITED",
                                                                 "TOO_MANY_TRANSFERS",
                                                                 "TEMPORARY_UNAVAILABLE"};

// Changes only the bytes a to z, whatever the locale, and leaves the bytes of multi-byte
// characters alone.
std::string UpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

// These sentinels are told apart with base::Is and not by their text, so errors built from them
// must keep them as the cause.
const base::Error kErrDataAckTimeout = base::Error::Sentinel("data transfer ack timeout");
const base::Error kErrDataAckRejected = base::Error::Sentinel("data transfer rejected");
const base::Error kErrDataAckRetryable = base::Error::Sentinel("data transfer retryable ack");
const base::Error kErrDataAckDuplicate = base::Error::Sentinel("data ack is duplicate");
const base::Error kErrDataAckUnknownID = base::Error::Sentinel("data ack has unknown data_id");

// Matches the whole code after trimming and upper-casing, so " busy " is retryable while
// "BUSY_NOW" is not. A null ack, an empty code and an unknown code are fatal, so a new service
// code is not retried until it is listed.
DataAckNegativeClass ClassifyDataAckNegative(const v1::DataAck* ack) {
  if (ack == nullptr) return DataAckNegativeClass::kFatal;
  const std::string code = UpperASCII(base::TrimSpace(ack->error_code()));
  for (std::string_view retryable : kRetryableAckCodes) {
    if (code == retryable) return DataAckNegativeClass::kRetryable;
  }
  return DataAckNegativeClass::kFatal;
}

// The order matters: initial_backoff is settled first because max_backoff is compared with it. If
// a policy has zero in both, they become 100 ms, so each pause is 100 ms whatever the multiplier.
// A max of 200 ms under an initial 500 ms is raised to 500 ms.
DataAckRetryPolicy DataAckRetryPolicy::WithDefaults() const {
  DataAckRetryPolicy p = *this;
  if (p.ack_timeout <= nanoseconds(0)) p.ack_timeout = std::chrono::seconds(30);
  if (p.initial_backoff < nanoseconds(0)) p.initial_backoff = nanoseconds(0);
  if (p.initial_backoff == nanoseconds(0)) p.initial_backoff = std::chrono::milliseconds(100);
  if (p.max_backoff <= nanoseconds(0) || p.max_backoff < p.initial_backoff) {
    p.max_backoff = p.initial_backoff;
  }
  if (p.backoff_multiplier < 1.0) p.backoff_multiplier = 2.0;
  if (p.max_attempts <= 0) p.max_attempts = 3;
  if (!p.classify_negative_ack) p.classify_negative_ack = ClassifyDataAckNegative;
  return p;
}

// attempt counts from 1 and names the attempt that has just failed. With 100 ms, a multiplier of 2
// and a max of 1 s, attempts 1 to 4 give 100, 200, 400 and 800 ms, and attempt 5 gives 1 s instead
// of 1.6 s.
nanoseconds DataAckRetryPolicy::Backoff(int attempt) const {
  nanoseconds d = initial_backoff;
  for (int i = 1; i < attempt; ++i) {
    if (d >= max_backoff) return max_backoff;
    const auto next =
        nanoseconds(static_cast<int64_t>(static_cast<double>(d.count()) * backoff_multiplier));
    // A step that does not grow, as with a multiplier of 1.0, goes straight to max_backoff.
    if (next >= max_backoff || next <= d) return max_backoff;
    d = next;
  }
  return std::min(d, max_backoff);
}

std::string DataTransferAckTimeout::Text() const {
  return "data transfer " + data_id + " ack timeout after " + base::FormatDuration(timeout) +
         " on attempt " + std::to_string(attempt);
}

base::Error DataTransferAckTimeout::ToError() const {
  return base::Error::WithCause(Text(), kErrDataAckTimeout);
}

std::string DataAckNegativeError::Text() const {
  std::string ack(base::TrimSpace(code));
  // The placeholder appears only in the text; the code field itself stays empty.
  if (ack.empty()) ack = "UNKNOWN";
  const std::string at = std::to_string(attempt);
  if (negative_class != DataAckNegativeClass::kRetryable) {
    return "data transfer " + data_id + " rejected with ack " + ack + " on attempt " + at;
  }
  // Only reached for a retryable class, so maxed_out has no effect on the text of a fatal ack.
  if (maxed_out) {
    return "data transfer " + data_id + " retryable ack " + ack +
           " exceeded max attempts at attempt " + at;
  }
  return "data transfer " + data_id + " retryable ack " + ack + " on attempt " + at;
}

base::Error DataAckNegativeError::ToError() const {
  return base::Error::WithCause(Text(), negative_class == DataAckNegativeClass::kRetryable
                                            ? kErrDataAckRetryable
                                            : kErrDataAckRejected);
}

// Keeps err as the cause, so base::Is still finds the sentinel behind the added data_id. A blank
// id is left out so that the message does not end in a bare colon.
base::Error DataAckWarning(std::string_view data_id, const base::Error& err) {
  if (base::TrimSpace(data_id).empty()) return base::Error::WithCause(err.message(), err);
  return base::Error::WithCause(err.message() + ": " + std::string(data_id), err);
}

// True for the three ways an acknowledgement can fail a transfer. The duplicate and unknown-id
// sentinels are not among them, since they concern a stray ack and not the fate of an upload.
bool IsDataUploadAckFailure(const base::Error& err) {
  return base::Is(err, kErrDataAckTimeout) || base::Is(err, kErrDataAckRejected) ||
         base::Is(err, kErrDataAckRetryable);
}

base::Result<std::vector<v1::DataChunk>> BuildAckManagedDataChunks(std::string_view data_id,
                                                                   std::string_view payload,
                                                                   int64_t chunk_size) {
  if (payload.empty()) {
    // The id is checked even when there is no payload, so an error from that check takes
    // precedence over the empty-payload one.
    if (auto st = CheckOutboundTransfer(data_id, 0); !st) return base::Fail(st.error());
    return base::Fail("data payload is empty");
  }
  if (auto st = CheckOutboundTransfer(data_id, payload.size()); !st) return base::Fail(st.error());
  // The count and the slices must use this same clamped size; with differing sizes a start offset
  // could pass the end of the payload, and substr would throw.
  const int64_t size = ClampOutboundChunkSize(chunk_size);
  auto total = OutboundChunkCount(payload.size(), size);
  if (!total) return base::Fail(total.error());
  std::vector<v1::DataChunk> chunks(static_cast<size_t>(*total));
  for (int32_t i = 0; i < *total; ++i) {
    // substr shortens the last slice by itself: with a size of 4 and 10 bytes, index 2 starts at
    // byte 8 and yields the remaining 2.
    const std::string_view slice = payload.substr(
        static_cast<size_t>(i) * static_cast<size_t>(size), static_cast<size_t>(size));
    FillDataChunk(&chunks[static_cast<size_t>(i)], data_id, i, *total, slice);
  }
  return chunks;
}

// The context decides the result, not the wait: a cancelled context fails even when d is zero and
// no pause was made.
base::Status SleepDataAckBackoff(const base::Context& ctx, nanoseconds d) {
  if (d > nanoseconds(0)) ctx.WaitFor(std::chrono::duration_cast<base::Clock::duration>(d));
  if (ctx.Done()) return base::Fail(ctx.Err());
  return base::Ok();
}

DataAckTransfer::DataAckTransfer(std::weak_ptr<DataAckManager> manager, std::string data_id,
                                 std::vector<v1::DataChunk> chunks, DataAckRetryPolicy policy)
    : manager_(std::move(manager)),
      data_id_(std::move(data_id)),
      chunks_(std::move(chunks)),
      policy_(std::move(policy)) {}

// There is one slot for an ack. A second ack that comes before the waiter has emptied it is
// refused, which HandleDataAck reports as a duplicate.
bool DataAckTransfer::Offer(const v1::DataAck& ack) {
  {
    base::MutexLock lock(mu_);
    if (ack_.has_value()) return false;
    v1::DataAck copy;
    copy.set_data_id(ack.data_id());
    copy.set_ok(ack.ok());
    copy.set_error_code(ack.error_code());
    copy.set_message(ack.message());
    ack_ = std::move(copy);
  }
  cv_.NotifyAll();
  return true;
}

base::Result<v1::DataAck> DataAckTransfer::WaitForAckAttempt(const base::Context& ctx,
                                                             int attempt) {
  // Taking and releasing mu_ before notifying closes a gap: without it, the context could end
  // after the loop's Done check but before the wait begins, and the wake-up would be lost until
  // the deadline.
  auto wake = ctx.OnDone([this] {
    { base::MutexLock lock(mu_); }
    cv_.NotifyAll();
  });
  // Fixed once, outside the loop, so that spurious wake-ups do not extend the timeout.
  const auto deadline = base::DeadlineAfter(policy_.ack_timeout);
  base::MutexLock lock(mu_);
  for (;;) {
    // The slot is checked before the context and the deadline, so an ack that has arrived wins
    // over both. It may already be filled on entry, when the service answered while the send was
    // still running. Emptying it makes room for the next attempt's ack.
    if (ack_.has_value()) {
      v1::DataAck ack = std::move(*ack_);
      ack_.reset();
      return ack;
    }
    if (ctx.Done()) return base::Fail(ctx.Err());
    if (std::chrono::steady_clock::now() >= deadline) {
      return base::Fail(DataTransferAckTimeout{data_id_, attempt, policy_.ack_timeout}.ToError());
    }
    cv_.WaitUntil(mu_, deadline);
  }
}

DataAckNegativeError DataAckTransfer::NegativeAckError(const v1::DataAck& ack, int attempt,
                                                       bool maxed_out) const {
  DataAckNegativeError e;
  e.data_id = data_id_;
  e.attempt = attempt;
  e.code = ack.error_code();
  e.message = ack.message();
  e.negative_class = policy_.classify_negative_ack ? policy_.classify_negative_ack(&ack)
                                                   : ClassifyDataAckNegative(&ack);
  e.maxed_out = maxed_out;
  return e;
}

// A transfer serves one call, since the finisher unregisters it and drops its chunks on each way
// out, including an exception. Retryable acks and timeouts lead to another attempt with the same
// chunks; a failed send or a fatal ack ends the transfer at once.
base::Status DataAckTransfer::SendChunksAndWaitForAck(const base::Context& ctx,
                                                      const SendChunks& send) {
  struct Finisher {
    DataAckTransfer* t;
    ~Finisher() { t->Finish(); }
  } finisher{this};
  if (!send) return base::Fail("data chunk send callback is nil");
  for (int attempt = 1; attempt <= policy_.max_attempts; ++attempt) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    if (auto st = send(ctx, chunks_); !st) return st;
    auto ack = WaitForAckAttempt(ctx, attempt);
    base::Error attempt_err;
    std::optional<DataAckNegativeError> negative;
    if (ack) {
      if (ack->ok()) return base::Ok();
      negative = NegativeAckError(*ack, attempt, false);
      if (negative->negative_class != DataAckNegativeClass::kRetryable) {
        return base::Fail(negative->ToError());
      }
      attempt_err = negative->ToError();
    } else {
      // This is a timeout or the context's own error. The latter is not retried:
      // SleepDataAckBackoff sees the ended context and returns, or the last attempt returns the
      // error directly.
      attempt_err = ack.error();
    }
    // No pause follows the last attempt: with three attempts there are pauses after the first and
    // second only. A final retryable ack is marked maxed_out so that its text says the attempts
    // ran out.
    if (attempt == policy_.max_attempts) {
      if (negative) {
        negative->maxed_out = true;
        return base::Fail(negative->ToError());
      }
      return base::Fail(attempt_err);
    }
    if (auto st = SleepDataAckBackoff(ctx, policy_.Backoff(attempt)); !st) return st;
  }
  return base::Fail("data transfer " + data_id_ + " made no attempt");
}

// call_once makes repeated calls harmless, and the weak pointer lets a transfer outlive its
// manager. The chunks are dropped here because others may still hold the transfer after the upload
// has ended.
void DataAckTransfer::Finish() {
  std::call_once(once_, [this] {
    if (auto m = manager_.lock()) m->FinishTransfer(this);
    chunks_.clear();
    chunks_.shrink_to_fit();
  });
}

// The manager has to be owned by a shared_ptr: StartDataAckTransfer passes on weak_from_this,
// which would be empty otherwise, and finished transfers would then stay in waits_.
std::shared_ptr<DataAckManager> NewDataAckManager(const DataAckRetryPolicy& policy) {
  return std::make_shared<DataAckManager>(policy);
}

base::Result<std::shared_ptr<DataAckTransfer>> DataAckManager::StartDataAckTransfer(
    std::string_view data_id, std::string_view payload, int64_t chunk_size) {
  // Built before mu_ is taken, so cutting up a large payload does not hold back incoming acks.
  auto chunks = BuildAckManagedDataChunks(data_id, payload, chunk_size);
  if (!chunks) return base::Fail(chunks.error());
  auto transfer = std::make_shared<DataAckTransfer>(weak_from_this(), std::string(data_id),
                                                    std::move(*chunks), policy_);
  base::MutexLock lock(mu_);
  // Acks are routed by data_id alone, so two waiting transfers may not share one.
  if (waits_.count(transfer->DataID()) != 0) {
    return base::Fail("data transfer " + transfer->DataID() + " is already waiting for ack");
  }
  if (waits_.size() >= kMaxDataAckWaits) {
    return base::Fail("too many data transfers are waiting for ack");
  }
  // Registered before the caller gets the transfer, and so before it can send, which means even a
  // very quick ack finds its entry.
  waits_[transfer->DataID()] = transfer;
  return transfer;
}

// The transfer is looked up under mu_ but offered the ack after its release; the shared_ptr copy
// keeps it alive if it finishes in between. An ack that comes after the transfer was unregistered
// is reported as an unknown id, not as a duplicate.
base::Status DataAckManager::HandleDataAck(const v1::DataAck* ack) {
  if (ack == nullptr || base::TrimSpace(ack->data_id()).empty()) {
    return base::Fail(DataAckWarning("", kErrDataAckUnknownID));
  }
  std::shared_ptr<DataAckTransfer> transfer;
  {
    base::MutexLock lock(mu_);
    auto it = waits_.find(ack->data_id());
    if (it != waits_.end()) transfer = it->second;
  }
  if (transfer == nullptr) return base::Fail(DataAckWarning(ack->data_id(), kErrDataAckUnknownID));
  if (!transfer->Offer(*ack)) {
    return base::Fail(DataAckWarning(ack->data_id(), kErrDataAckDuplicate));
  }
  return base::Ok();
}

void DataAckManager::FinishTransfer(DataAckTransfer* transfer) {
  if (transfer == nullptr) return;
  base::MutexLock lock(mu_);
  auto it = waits_.find(transfer->DataID());
  // The pointer is compared as well as the id, because a transfer refused as a duplicate carries
  // the id of the registered one and must not remove its entry.
  if (it != waits_.end() && it->second.get() == transfer) waits_.erase(it);
}

size_t DataAckManager::WaitingForTesting() {
  base::MutexLock lock(mu_);
  return waits_.size();
}

}  // namespace fenwyr::agentsvc::transport
