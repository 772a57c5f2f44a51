#pragma once

// Uploads the client must know have arrived: the payload goes as data chunks and is sent again
// until the service acknowledges its data id, refuses it for good, or the attempts run out.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenwyr/v1/diagnosis.pb.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"

namespace fenwyr::agentsvc::transport {

inline constexpr size_t kMaxDataAckWaits = 64;

enum class DataAckNegativeClass { kFatal = 0, kRetryable = 1 };

// Retryable for the temporary refusal codes (trimmed, any case); fatal otherwise and for no ack.
DataAckNegativeClass ClassifyDataAckNegative(const v1::DataAck* ack);

struct DataAckRetryPolicy {
  std::chrono::nanoseconds ack_timeout{0};
  std::chrono::nanoseconds initial_backoff{0};
  std::chrono::nanoseconds max_backoff{0};
  double backoff_multiplier = 0;
  int max_attempts = 0;
  std::function<DataAckNegativeClass(const v1::DataAck*)> classify_negative_ack;

  // Every unset field takes its default: 30 s per attempt, 100 ms pauses, 3 attempts.
  DataAckRetryPolicy WithDefaults() const;
  // The pause after failed attempt `attempt` (1-based).
  std::chrono::nanoseconds Backoff(int attempt) const;
};

// Identities of the ways an acknowledged upload fails, kept when the error is wrapped.
extern const base::Error kErrDataAckTimeout;
extern const base::Error kErrDataAckRejected;   // a refusal that may not be retried
extern const base::Error kErrDataAckRetryable;  // a temporary refusal
// What a warning of the acknowledgement routing wraps.
extern const base::Error kErrDataAckDuplicate;
extern const base::Error kErrDataAckUnknownID;

struct DataTransferAckTimeout {
  std::string data_id;
  int attempt = 0;
  std::chrono::nanoseconds timeout{0};
  std::string Text() const;
  base::Error ToError() const;
};

struct DataAckNegativeError {
  std::string data_id;
  int attempt = 0;
  std::string code;
  std::string message;
  DataAckNegativeClass negative_class = DataAckNegativeClass::kFatal;
  bool maxed_out = false;
  std::string Text() const;
  base::Error ToError() const;
};

// "<wrapped text>: <data id>", or the wrapped text alone for a blank id.
base::Error DataAckWarning(std::string_view data_id, const base::Error& err);

// True when `err`, or an error it wraps, is an acknowledgement time-out or a refusal.
bool IsDataUploadAckFailure(const base::Error& err);

// The chunks of a payload: digested slices, the last marked final.
base::Result<std::vector<v1::DataChunk>> BuildAckManagedDataChunks(std::string_view data_id,
                                                                   std::string_view payload,
                                                                   int64_t chunk_size);

// Waits for `d` or the end of `ctx`; the context's error in the latter case.
base::Status SleepDataAckBackoff(const base::Context& ctx, std::chrono::nanoseconds d);

class DataAckManager;

// One upload waiting for its acknowledgement.
class DataAckTransfer {
 public:
  using SendChunks = std::function<base::Status(const base::Context&, std::vector<v1::DataChunk>&)>;

  DataAckTransfer(std::weak_ptr<DataAckManager> manager, std::string data_id,
                  std::vector<v1::DataChunk> chunks, DataAckRetryPolicy policy);

  const std::string& DataID() const { return data_id_; }

  // The attempt loop; the transfer is finished whatever the outcome.
  base::Status SendChunksAndWaitForAck(const base::Context& ctx, const SendChunks& send);
  // The acknowledgement of attempt `attempt`, or the time-out or the context's error.
  base::Result<v1::DataAck> WaitForAckAttempt(const base::Context& ctx, int attempt);
  DataAckNegativeError NegativeAckError(const v1::DataAck& ack, int attempt, bool maxed_out) const;
  // Unregisters the transfer and drops its chunks; only the first call does anything.
  void Finish();
  // Hands an acknowledgement over without waiting; false when one is already waiting.
  bool Offer(const v1::DataAck& ack);

 private:
  std::weak_ptr<DataAckManager> manager_;
  const std::string data_id_;
  std::vector<v1::DataChunk> chunks_;  // used by the uploading task only
  const DataAckRetryPolicy policy_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::optional<v1::DataAck> ack_ GUARDED_BY(mu_);  // room for exactly one
  std::once_flag once_;
};

class DataAckManager : public std::enable_shared_from_this<DataAckManager> {
 public:
  explicit DataAckManager(const DataAckRetryPolicy& policy) : policy_(policy.WithDefaults()) {}

  base::Result<std::shared_ptr<DataAckTransfer>> StartDataAckTransfer(std::string_view data_id,
                                                                      std::string_view payload,
                                                                      int64_t chunk_size)
      EXCLUDES(mu_);
  // Routes an acknowledgement to its transfer; a warning (DataAckWarning) when none takes it.
  base::Status HandleDataAck(const v1::DataAck* ack) EXCLUDES(mu_);
  void FinishTransfer(DataAckTransfer* transfer) EXCLUDES(mu_);
  size_t WaitingForTesting() EXCLUDES(mu_);

 private:
  base::Mutex mu_;
  std::map<std::string, std::shared_ptr<DataAckTransfer>> waits_ GUARDED_BY(mu_);
  const DataAckRetryPolicy policy_;
};

std::shared_ptr<DataAckManager> NewDataAckManager(const DataAckRetryPolicy& policy);

}  // namespace fenwyr::agentsvc::transport
