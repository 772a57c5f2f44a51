/*
 * Carries a policy from preference row or caller to the mode that applies to one tool. Loading
 * fills the cache from the row through from_json and NormalizeAuthzPolicy, and saving normalises
 * before it touches the cache, so both routes drop unknown values. The always-ask rule is applied
 * only in ResolveToolMode: a config may still hold "never" for such a tool, so read modes through
 * that function.
 */
#include "internal/services/agentsvc/policy/authz_policy.h"

#include <memory>

#include "internal/base/strings.h"
#include "internal/services/agentsvc/policy/preference.h"

namespace fenwyr::agentsvc::policy {
namespace {

constexpr std::string_view kAuthzPolicyKey = "authz_policy";

// Created on first use and never deleted, so no destructor runs at exit while something could
// still use it.
PolicyCache<AuthzPolicyConfig>& AuthzCache() {
  static auto* cache = new PolicyCache<AuthzPolicyConfig>();
  return *cache;
}

}  // namespace

void to_json(base::Json& j, const AuthzPolicyConfig& c) {
  j = base::Json::object();
  j["mode"] = c.mode;
  if (!c.overrides.empty()) {
    base::Json o = base::Json::object();
    for (const auto& [tool, mode] : c.overrides) o[tool] = mode;
    j["overrides"] = std::move(o);
  }
}

void from_json(const base::Json& j, AuthzPolicyConfig& c) {
  if (!j.is_object())
    throw base::Json::type_error::create(302, "authz policy must be an object", &j);
  c = {};
  // A null mode keeps the default, but a number makes get throw, and LoadAuthzPolicy then falls
  // back to the default policy, dropping the overrides too.
  if (auto it = j.find("mode"); it != j.end() && !it->is_null()) c.mode = it->get<std::string>();
  if (auto it = j.find("overrides"); it != j.end()) c.overrides = OverridesFromJson(*it);
}

std::map<std::string, std::string> OverridesFromJson(const base::Json& j) {
  std::map<std::string, std::string> out;
  if (!j.is_object()) return out;
  for (const auto& [tool, v] : j.items()) {
    if (v.is_string()) out[tool] = v.get<std::string>();
  }
  return out;
}

AuthzPolicyConfig NormalizeAuthzPolicy(const std::string& mode,
                                       const std::map<std::string, std::string>& overrides) {
  AuthzPolicyConfig p;
  p.mode = (mode == "always" || mode == "per_tool" || mode == "per_session" || mode == "never")
               ? mode
               : "per_tool";
  for (const auto& [tool, value] : overrides) {
    if (base::TrimSpace(tool).empty()) continue;
    // A tool set to "per_tool" or "per_session" is dropped as well and follows the general mode.
    if (value != "always" && value != "never") continue;
    p.overrides[tool] = value;
  }
  return p;
}

bool IsAlwaysAskTool(std::string_view tool) {
  return tool == "browser" || tool == "screen_read" || tool == "delete_file";
}

std::string ResolveToolMode(const AuthzPolicyConfig* policy, std::string_view tool) {
  if (policy == nullptr) return "per_tool";
  std::string mode = policy->mode;
  if (auto it = policy->overrides.find(std::string(tool)); it != policy->overrides.end()) {
    mode = it->second;
  }
  // Checked after the override, so "never" from either source is raised: mode "always" with
  // browser set to "never" still gives "always".
  if (mode == "never" && IsAlwaysAskTool(tool)) return "always";
  return mode;
}

AuthzPolicyConfig LoadAuthzPolicy(storage::Holder* holder) {
  return AuthzCache().Get([holder]() -> std::optional<AuthzPolicyConfig> {
    auto row = ReadPolicyRow(holder, kAuthzPolicyKey);
    // Keeps a failed read apart from a missing row, which becomes a null document and yields the
    // default below.
    if (!row) return std::nullopt;
    auto doc = *row ? base::ParseJSON(**row) : base::Result<base::Json>(base::Json());
    if (!doc || !doc->is_object()) return AuthzPolicyConfig{};
    try {
      const auto stored = doc->get<AuthzPolicyConfig>();
      return NormalizeAuthzPolicy(stored.mode, stored.overrides);
    } catch (const base::Json::exception&) {
      return AuthzPolicyConfig{};  // not the record: the default stands
    }
  });
}

base::Status SaveAuthzPolicy(storage::Holder* holder, const std::string& mode,
                             const std::map<std::string, std::string>& overrides) {
  AuthzPolicyConfig normalized = NormalizeAuthzPolicy(mode, overrides);
  // Serialised first, because the cache takes normalized by move.
  const base::Json doc = normalized;
  AuthzCache().Set(std::move(normalized));
  return WritePolicyRow(holder, kAuthzPolicyKey, base::WriteJSON(doc));
}

void ResetAuthzPolicyCacheForTesting() { AuthzCache().Reset(); }

}  // namespace fenwyr::agentsvc::policy
