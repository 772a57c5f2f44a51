#pragma once

// The limits a user sets for every new session, kept as a preference.

#include <cstdint>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace fenwyr::storage {
class Holder;
}  // namespace fenwyr::storage

namespace fenwyr::agentsvc {

// Six limits a user sets for every new session; 0 leaves the service's own choice. Normalised
// values fit the start request's 32-bit fields.
struct SessionOverrideConfig {
  int64_t max_turns = 0;
  int64_t tool_timeout_ms = 0;
  int64_t first_token_timeout_ms = 0;
  int64_t context_warning_pct = 0;
  int64_t context_prune_pct = 0;
  int64_t context_compact_pct = 0;

  bool operator==(const SessionOverrideConfig&) const = default;
};

// All six keys in the order above.
void to_json(base::Json& j, const SessionOverrideConfig& c);
// A missing or null key is 0; any other value that is not a whole number in 64 bits is a type
// error (thrown as nlohmann's, which the binder reports).
void from_json(const base::Json& j, SessionOverrideConfig& c);
// Negative values become 0; turns at most 1000, time-outs at most 2147483647 ms, percentages at
// most 100.
SessionOverrideConfig NormalizeSessionOverrides(SessionOverrideConfig c);
// The process-wide overrides, read from `holder` (may be null: all zero) on first use.
SessionOverrideConfig LoadSessionOverrides(storage::Holder* holder);
// Normalises and keeps `config` even when the write fails, whose error it returns; without a
// store nothing is written.
base::Status SaveSessionOverrides(storage::Holder* holder, const SessionOverrideConfig& config);
// Forgets the process-wide overrides so a test starts from the store.
void ResetSessionOverridesCacheForTesting();

}  // namespace fenwyr::agentsvc
