/*
 * Keeps the client's time-outs, heartbeat interval and retry count as one JSON preference and
 * hands out clamped copies of it. One field table drives both JSON directions and the repair of
 * negative values, so the three agree on the set of keys. Load reads the stored value once and
 * then serves the cached one; Save replaces the cache first and the stored row second. The
 * duration helpers turn the seconds into waits that cannot overflow.
 */
#include "internal/services/agentsvc/runtime_config.h"

#include <limits>
#include <string>

#include "internal/base/strings.h"
#include "internal/storage/models.h"

namespace fenwyr::agentsvc {

namespace {

constexpr ClientRuntimeConfig kDefaults{};

struct Field {
  const char* key;
  int64_t ClientRuntimeConfig::*member;
};

// A member missing from this table would be neither written, read back nor repaired when negative.
constexpr Field kFields[] = {
    {"authz_timeout_sec", &ClientRuntimeConfig::authz_timeout_sec},
    {"ask_timeout_sec", &ClientRuntimeConfig::ask_timeout_sec},
    {"handshake_timeout_sec", &ClientRuntimeConfig::handshake_timeout_sec},
    {"first_frame_timeout_sec", &ClientRuntimeConfig::first_frame_timeout_sec},
    {"heartbeat_interval_sec", &ClientRuntimeConfig::heartbeat_interval_sec},
    {"reconnect_max_retries", &ClientRuntimeConfig::reconnect_max_retries},
};

// Each failure on the way (no holder, no open database, failed query, blank value, bad JSON, no
// object) ends in nullopt, which Load turns into the defaults.
std::optional<ClientRuntimeConfig> Read(storage::Holder* holder) {
  if (holder == nullptr) return std::nullopt;
  auto db = holder->Current();
  if (!db) return std::nullopt;
  auto value = storage::GetPreference(db->conn(), kClientRuntimeKey);
  if (!value || !value->has_value() || base::TrimSpace(**value).empty()) return std::nullopt;
  auto doc = base::ParseJSON(**value);
  if (!doc || !doc->is_object()) return std::nullopt;
  ClientRuntimeConfig c;
  from_json(*doc, c);
  return c;
}

}  // namespace

void to_json(base::Json& j, const ClientRuntimeConfig& c) {
  j = base::Json::object();
  for (const auto& f : kFields) j[f.key] = c.*f.member;
}

// Absent keys and values that are not integers, such as "30" or 30.5, leave the member as it was,
// so a partly filled object keeps the defaults for the rest.
void from_json(const base::Json& j, ClientRuntimeConfig& c) {
  if (!j.is_object()) return;
  for (const auto& f : kFields) {
    auto it = j.find(f.key);
    if (it == j.end()) continue;
    if (it->is_number_integer()) {
      // A larger unsigned number would not fit the signed member and could come out negative, so
      // it is skipped like a wrong type.
      if (it->is_number_unsigned() &&
          it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        continue;
      }
      c.*f.member = it->get<int64_t>();
    }
  }
}

// Negatives fall back to the defaults before the limits apply. A handshake of 0 becomes 3 and 80
// retries become 50, while an authorization or ask time-out of 0 stays 0.
ClientRuntimeConfig NormalizeClientRuntime(ClientRuntimeConfig c) {
  for (const auto& f : kFields) {
    if (c.*f.member < 0) c.*f.member = kDefaults.*f.member;
  }
  if (c.handshake_timeout_sec < 3) c.handshake_timeout_sec = 3;
  if (c.first_frame_timeout_sec < 5) c.first_frame_timeout_sec = 5;
  if (c.heartbeat_interval_sec < 5) c.heartbeat_interval_sec = 5;
  if (c.reconnect_max_retries > 50) c.reconnect_max_retries = 50;
  return c;
}

std::chrono::nanoseconds SecondsToDuration(int64_t seconds) {
  using std::chrono::nanoseconds;
  if (seconds <= 0) return nanoseconds::zero();
  // With a 64-bit count this is 9,223,372,036 seconds; one more would overflow in the conversion
  // below.
  constexpr int64_t kMaxSeconds = std::numeric_limits<nanoseconds::rep>::max() / 1'000'000'000;
  if (seconds > kMaxSeconds) return nanoseconds::max();
  return std::chrono::seconds(seconds);
}

std::optional<std::chrono::nanoseconds> AuthzTimeout(const ClientRuntimeConfig& c) {
  // Zero gives no value at all, which a caller can tell from a wait of zero length.
  if (c.authz_timeout_sec <= 0) return std::nullopt;
  return SecondsToDuration(c.authz_timeout_sec);
}

std::optional<std::chrono::nanoseconds> AskTimeout(const ClientRuntimeConfig& c) {
  if (c.ask_timeout_sec <= 0) return std::nullopt;
  return SecondsToDuration(c.ask_timeout_sec);
}

ClientRuntimeConfig ClientRuntimeCache::Load(storage::Holder* holder) {
  std::lock_guard lock(mu_);
  // The first call settles the value, defaults included, until Save replaces it. mu_ is held
  // across the read, so simultaneous first callers cause one read.
  if (!cached_) {
    // A partly readable value is still clamped: an unclamped zero interval or time-out would
    // switch the heartbeat or the stall guard off.
    cached_ = NormalizeClientRuntime(Read(holder).value_or(ClientRuntimeConfig{}));
  }
  return *cached_;
}

base::Result<ClientRuntimeConfig> ClientRuntimeCache::Save(storage::Holder* holder,
                                                           const ClientRuntimeConfig& c) {
  const ClientRuntimeConfig clamped = NormalizeClientRuntime(c);
  {
    // The lock covers the swap alone, not the database write. When that write fails the caller
    // gets an error, but Load already returns the new values.
    std::lock_guard lock(mu_);
    cached_ = clamped;
  }
  if (holder == nullptr) return clamped;
  auto db = holder->Current();
  if (!db) return base::Fail("agentsvc: save client runtime: database not open");
  base::Json j = clamped;
  if (auto st = storage::UpsertPreference(db->conn(), kClientRuntimeKey, base::WriteJSON(j)); !st) {
    return base::Fail(st.error());
  }
  return clamped;
}

ClientRuntimeCache& ProcessClientRuntime() {
  static ClientRuntimeCache cache;
  return cache;
}

}  // namespace fenwyr::agentsvc
