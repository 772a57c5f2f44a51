// The user's session overrides: six limits sent with every start request, kept in the preference
// "session_overrides" and cached once per process.

#include "internal/services/agentsvc/session_overrides.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/base/strings.h"
#include "internal/storage/db.h"
#include "internal/storage/models.h"

namespace fenwyr::agentsvc {
namespace {

constexpr std::string_view kSessionOverridesKey = "session_overrides";
constexpr int64_t kMaxTurns = 1000;
constexpr int64_t kMaxTimeoutMs = std::numeric_limits<int32_t>::max();
constexpr int64_t kMaxPct = 100;

// Ties a JSON key to its member and upper bound. Decoding, encoding and clamping all loop over the
// table of these, so a new limit needs a row there as well as a member; without the row it would
// be neither stored nor clamped.
struct Field {
  const char* key;
  int64_t SessionOverrideConfig::*member;
  int64_t max;
};

constexpr Field kFields[] = {
    {"max_turns", &SessionOverrideConfig::max_turns, kMaxTurns},
    {"tool_timeout_ms", &SessionOverrideConfig::tool_timeout_ms, kMaxTimeoutMs},
    {"first_token_timeout_ms", &SessionOverrideConfig::first_token_timeout_ms, kMaxTimeoutMs},
    {"context_warning_pct", &SessionOverrideConfig::context_warning_pct, kMaxPct},
    {"context_prune_pct", &SessionOverrideConfig::context_prune_pct, kMaxPct},
    {"context_compact_pct", &SessionOverrideConfig::context_compact_pct, kMaxPct},
};

// Every service instance and live worker shares one value.
base::Mutex g_overrides_mu;
// Empty means not loaded yet, which differs from a loaded record of all zeros.
std::optional<SessionOverrideConfig> g_overrides GUARDED_BY(g_overrides_mu);

// One bad value rejects the whole record: {"max_turns":5,"tool_timeout_ms":1.5} gives nullopt, not
// 5 turns. Unknown keys are ignored. Ranges are not applied here, so a caller that needs them must
// normalise the result.
std::optional<SessionOverrideConfig> Decode(const base::Json& j) {
  if (!j.is_object()) return std::nullopt;
  SessionOverrideConfig c;
  for (const auto& f : kFields) {
    auto it = j.find(f.key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_number_integer()) return std::nullopt;
    // The library also counts unsigned values as integers. Without this check 18446744073709551615
    // would convert to -1 and later be clamped to 0, instead of being refused.
    if (it->is_number_unsigned() &&
        it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return std::nullopt;
    }
    c.*f.member = it->get<int64_t>();
  }
  return c;
}

// All zero when the row is missing, blank or not the record; nullopt when the database cannot be
// read, which says nothing of what is stored.
std::optional<SessionOverrideConfig> ReadStored(storage::Holder* holder) {
  if (holder == nullptr) return SessionOverrideConfig{};
  auto db = holder->Current();
  if (db == nullptr) return std::nullopt;
  auto value = storage::GetPreference(db->conn(), kSessionOverridesKey);
  // The outer result is the read itself; a missing row is a successful read with an empty inner
  // value, handled next.
  if (!value) return std::nullopt;
  if (!value->has_value() || base::TrimSpace(**value).empty()) return SessionOverrideConfig{};
  auto doc = base::ParseJSON(**value);
  if (!doc) return SessionOverrideConfig{};
  return NormalizeSessionOverrides(Decode(*doc).value_or(SessionOverrideConfig{}));
}

}  // namespace

void to_json(base::Json& j, const SessionOverrideConfig& c) {
  j = base::Json::object();
  for (const auto& f : kFields) j[f.key] = c.*f.member;
}

// Throws because the library's get<T>() has no status to return. The target is assigned after
// decoding succeeds, so a refused document leaves it unchanged.
void from_json(const base::Json& j, SessionOverrideConfig& c) {
  auto decoded = Decode(j);
  if (!decoded) {
    throw nlohmann::json::type_error::create(
        302, "session overrides must be an object of whole numbers", nullptr);
  }
  c = *decoded;
}

SessionOverrideConfig NormalizeSessionOverrides(SessionOverrideConfig c) {
  for (const auto& f : kFields) c.*f.member = std::clamp<int64_t>(c.*f.member, 0, f.max);
  return c;
}

void ResetSessionOverridesCacheForTesting() {
  base::MutexLock lock(g_overrides_mu);
  g_overrides.reset();
}

// The lock is held through the database read, so callers arriving together on first use wait for
// one read and share its result.
SessionOverrideConfig LoadSessionOverrides(storage::Holder* holder) {
  base::MutexLock lock(g_overrides_mu);
  if (g_overrides) return *g_overrides;
  auto stored = ReadStored(holder);
  // A failed read is no override for this call, and is not kept: the next call reads again.
  if (!stored) return {};
  g_overrides = *stored;
  return *g_overrides;
}

base::Status SaveSessionOverrides(storage::Holder* holder, const SessionOverrideConfig& config) {
  const SessionOverrideConfig normalized = NormalizeSessionOverrides(config);
  {
    // The cache changes before the write is tried, so a failed write still leaves the new limits
    // in force for this process. The lock is released before the database work, so loads do not
    // wait for it.
    base::MutexLock lock(g_overrides_mu);
    g_overrides = normalized;
  }
  if (holder == nullptr) return base::Ok();
  auto db = holder->Current();
  if (db == nullptr) return base::Fail("agentsvc: save session overrides: database not open");
  base::Json j = normalized;
  return storage::UpsertPreference(db->conn(), kSessionOverridesKey, base::WriteJSON(j));
}

}  // namespace fenwyr::agentsvc
