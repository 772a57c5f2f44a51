#include "internal/services/agentsvc/transport/runtime_config.h"

#include <algorithm>
#include <limits>
#include <string>

#include "internal/base/strings.h"
#include "internal/storage/models.h"

namespace fenwyr::agentsvc::transport {

namespace {

constexpr ClientRuntimeConfig kDefaults{};

struct Field {
  const char* key;
  int64_t ClientRuntimeConfig::*member;
  int64_t min;  // zero and up is kept as given from here
  int64_t max;
};

// The maxima keep every deadline made from a setting meaningful: a wait of more than a day for
// an answer, or a heartbeat minutes apart, serves no user and only lets a typo stop the session.
constexpr int64_t kDaySec = 24 * 60 * 60;
constexpr Field kFields[] = {
    {"authz_timeout_sec", &ClientRuntimeConfig::authz_timeout_sec, 0, kDaySec},
    {"ask_timeout_sec", &ClientRuntimeConfig::ask_timeout_sec, 0, kDaySec},
    {"handshake_timeout_sec", &ClientRuntimeConfig::handshake_timeout_sec, 3, 300},
    {"first_frame_timeout_sec", &ClientRuntimeConfig::first_frame_timeout_sec, 5, 600},
    {"heartbeat_interval_sec", &ClientRuntimeConfig::heartbeat_interval_sec, 5, 300},
    {"reconnect_max_retries", &ClientRuntimeConfig::reconnect_max_retries, 0, 50},
};

// The stored settings, nothing when none are stored; an error when the database cannot be read.
base::Result<std::optional<ClientRuntimeConfig>> Read(storage::Holder* holder) {
  using Stored = std::optional<ClientRuntimeConfig>;
  if (holder == nullptr) return Stored();
  auto db = holder->Current();
  if (!db) return base::Fail("agentsvc: read client runtime: database not open");
  auto value = storage::GetPreference(db->conn(), kClientRuntimeKey);
  if (!value) return base::Fail(value.error());
  if (!value->has_value() || base::TrimSpace(**value).empty()) return Stored();
  auto doc = base::ParseJSON(**value);
  if (!doc || !doc->is_object()) return Stored();
  ClientRuntimeConfig c;
  from_json(*doc, c);
  return Stored(c);
}

}  // namespace

void to_json(base::Json& j, const ClientRuntimeConfig& c) {
  j = base::Json::object();
  for (const auto& f : kFields) j[f.key] = c.*f.member;
}

void from_json(const base::Json& j, ClientRuntimeConfig& c) {
  if (!j.is_object()) return;
  for (const auto& f : kFields) {
    auto it = j.find(f.key);
    if (it == j.end()) continue;
    if (it->is_number_integer()) {
      constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
      // Beyond int64: as large as can be, which clamping then brings to the maximum.
      const bool beyond =
          it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(kMax);
      c.*f.member = beyond ? kMax : it->get<int64_t>();
    }
  }
}

ClientRuntimeConfig NormalizeClientRuntime(ClientRuntimeConfig c) {
  for (const auto& f : kFields) {
    int64_t& v = c.*f.member;
    if (v < 0) v = kDefaults.*f.member;
    v = std::clamp(v, f.min, f.max);
  }
  return c;
}

std::chrono::nanoseconds SecondsToDuration(int64_t seconds) {
  using std::chrono::nanoseconds;
  if (seconds <= 0) return nanoseconds::zero();
  constexpr int64_t kMaxSeconds = std::numeric_limits<nanoseconds::rep>::max() / 1'000'000'000;
  if (seconds > kMaxSeconds) return nanoseconds::max();
  return std::chrono::seconds(seconds);
}

std::optional<std::chrono::nanoseconds> AuthzTimeout(const ClientRuntimeConfig& c) {
  if (c.authz_timeout_sec <= 0) return std::nullopt;
  return SecondsToDuration(c.authz_timeout_sec);
}

std::optional<std::chrono::nanoseconds> AskTimeout(const ClientRuntimeConfig& c) {
  if (c.ask_timeout_sec <= 0) return std::nullopt;
  return SecondsToDuration(c.ask_timeout_sec);
}

ClientRuntimeConfig ClientRuntimeCache::Load(storage::Holder* holder) {
  base::MutexLock lock(mu_);
  if (!cached_) {
    auto stored = Read(holder);
    // A partly readable value is still clamped: an unclamped zero interval or time-out would
    // switch the heartbeat or the stall guard off.
    ClientRuntimeConfig c =
        NormalizeClientRuntime(stored ? stored->value_or(ClientRuntimeConfig{}) : kDefaults);
    // A failed read is not the user's settings: the defaults serve this call, the next reads again.
    if (!stored) return c;
    cached_ = c;
  }
  return *cached_;
}

base::Result<ClientRuntimeConfig> ClientRuntimeCache::Save(storage::Holder* holder,
                                                           const ClientRuntimeConfig& c) {
  const ClientRuntimeConfig clamped = NormalizeClientRuntime(c);
  {
    base::MutexLock lock(mu_);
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

}  // namespace fenwyr::agentsvc::transport
