// The user's tool authorization policy: a mode and per-tool overrides, kept in the preference
// "authz_policy" and cached for the process.

#include <optional>

#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/base/strings.h"
#include "internal/services/agentsvc/agentsvc.h"
#include "internal/storage/db.h"
#include "internal/storage/models.h"

namespace fenwyr::agentsvc {
namespace {

// Turns the stored JSON into a checked policy and back. Loading and saving both pass through
// NormalizeAuthzPolicy, so a mode or override value it refuses reaches neither the cache nor the
// preference. The first load fills g_policy from storage and later loads copy it from memory; a
// save replaces it and then writes the preference, with g_policy_mu held throughout.
constexpr std::string_view kAuthzPolicyKey = "authz_policy";

base::Mutex g_policy_mu;
// Empty means not loaded yet; a default policy counts as loaded.
std::optional<Service::AuthzPolicy> g_policy GUARDED_BY(g_policy_mu);

// Matching is exact, so mode "Always" becomes "per_tool", and an override of "per_session" is
// dropped because a single tool can only be "always" or "never".
Service::AuthzPolicy NormalizeAuthzPolicy(const std::string& mode,
                                          const std::map<std::string, std::string>& overrides) {
  Service::AuthzPolicy p;
  p.mode = (mode == "always" || mode == "per_tool" || mode == "per_session" || mode == "never")
               ? mode
               : "per_tool";
  for (const auto& [tool, value] : overrides) {
    if (base::TrimSpace(tool).empty()) continue;
    if (value != "always" && value != "never") continue;
    p.overrides[tool] = value;
  }
  return p;
}

std::optional<Service::AuthzPolicy> ReadStoredPolicy(storage::Holder* holder) {
  if (holder == nullptr) return std::nullopt;
  auto db = holder->Current();
  if (db == nullptr) return std::nullopt;
  auto value = storage::GetPreference(db->conn(), kAuthzPolicyKey);
  // The first test catches a failed read, the second a preference that was never set.
  if (!value || !value->has_value()) return std::nullopt;
  auto parsed = base::ParseJSON(**value);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  std::string mode;
  if (auto it = parsed->find("mode"); it != parsed->end() && it->is_string()) {
    mode = it->get<std::string>();
  }
  std::map<std::string, std::string> overrides;
  if (auto it = parsed->find("overrides"); it != parsed->end() && it->is_object()) {
    for (const auto& [tool, v] : it->items()) {
      // An override that is not a string is skipped alone; the others still count.
      if (v.is_string()) overrides[tool] = v.get<std::string>();
    }
  }
  return NormalizeAuthzPolicy(mode, overrides);
}

}  // namespace

Service::AuthzPolicy Service::LoadAuthzPolicy() {
  base::MutexLock lock(g_policy_mu);
  if (!g_policy) {
    g_policy = ReadStoredPolicy(holder_.get()).value_or(AuthzPolicy{"per_tool", {}});
  }
  return *g_policy;
}

base::Status Service::SaveAuthzPolicy(const std::string& mode,
                                      const std::map<std::string, std::string>& overrides) {
  AuthzPolicy p = NormalizeAuthzPolicy(mode, overrides);
  // Held across the cache update and the write, so concurrent saves reach both in the same order.
  base::MutexLock lock(g_policy_mu);
  g_policy = p;
  if (holder_ == nullptr) return base::Ok();
  auto db = holder_->Current();
  if (db == nullptr) return base::Fail("agentsvc: storage is unavailable");
  base::Json doc = base::Json::object();
  doc["mode"] = p.mode;
  doc["overrides"] = base::Json::object();
  for (const auto& [tool, value] : p.overrides) doc["overrides"][tool] = value;
  return storage::UpsertPreference(db->conn(), kAuthzPolicyKey, base::WriteJSON(doc));
}

base::Status Service::ReloadAuthzPolicy(const std::string& mode) {
  return SaveAuthzPolicy(mode, {});
}

void ResetAuthzPolicyCacheForTesting() {
  base::MutexLock lock(g_policy_mu);
  g_policy.reset();
}

}  // namespace fenwyr::agentsvc
