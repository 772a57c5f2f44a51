#pragma once

// The user-adjustable time-outs and retry limit of the agent runtime, kept in the preference row
// "client_runtime" and cached once per process.

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/storage/db.h"

namespace fenwyr::agentsvc::transport {

inline constexpr char kClientRuntimeKey[] = "client_runtime";

struct ClientRuntimeConfig {
  int64_t authz_timeout_sec = 120;       // 0: no time-out; at most a day
  int64_t ask_timeout_sec = 60;          // 0: no time-out; at most a day
  int64_t handshake_timeout_sec = 15;    // 3 to 300
  int64_t first_frame_timeout_sec = 30;  // 5 to 600
  int64_t heartbeat_interval_sec = 30;   // 5 to 300
  int64_t reconnect_max_retries = 5;     // 0 to 50

  bool operator==(const ClientRuntimeConfig&) const = default;
};

// All six keys, always, in the order above.
void to_json(base::Json& j, const ClientRuntimeConfig& c);
// Over the values `c` already holds: a missing key, or one that is not an integer, keeps its value.
void from_json(const base::Json& j, ClientRuntimeConfig& c);

// Negative values take the default; the handshake, first-frame and heartbeat settings are raised
// to their minimums, and every setting is held at its maximum (above).
ClientRuntimeConfig NormalizeClientRuntime(ClientRuntimeConfig c);

// Whole seconds as a duration: zero for 0 or less, the largest duration for anything too large to
// represent.
std::chrono::nanoseconds SecondsToDuration(int64_t seconds);

// The wait for the user's authorization and for an ask-user answer: the duration, or nullopt when
// the wait has no time-out.
std::optional<std::chrono::nanoseconds> AuthzTimeout(const ClientRuntimeConfig& c);
std::optional<std::chrono::nanoseconds> AskTimeout(const ClientRuntimeConfig& c);

// The settings of one process: loaded from the database at the first read, replaced only by Save.
// Reads and writes are whole values under one lock.
class ClientRuntimeCache {
 public:
  // A copy of the settings. The first call reads the row (defaults when there is no holder, no
  // row or a value that does not decode); a database that cannot be read gives the defaults
  // without keeping them, so a later call reads the row again.
  ClientRuntimeConfig Load(storage::Holder* holder);
  // Clamps, caches and, with a holder, writes the row; the clamped values stay in effect even when
  // the write fails. Returns the clamped record or the database's error.
  base::Result<ClientRuntimeConfig> Save(storage::Holder* holder, const ClientRuntimeConfig& c);

 private:
  base::Mutex mu_;
  std::optional<ClientRuntimeConfig> cached_ GUARDED_BY(mu_);
};

// The process's cache, shared by every agent service instance.
ClientRuntimeCache& ProcessClientRuntime();

}  // namespace fenwyr::agentsvc::transport
