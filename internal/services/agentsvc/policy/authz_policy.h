#pragma once

// How often the agent must ask before a guarded tool call runs: one mode for every tool and
// per-tool overrides, kept in the preference "authz_policy" and cached once per process.

#include <map>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/storage/db.h"

namespace fenwyr::agentsvc::policy {

struct AuthzPolicyConfig {
  std::string mode = "per_tool";                 // per_tool, always, never, per_session
  std::map<std::string, std::string> overrides;  // tool -> always or never

  bool operator==(const AuthzPolicyConfig&) const = default;
};

// "overrides" is left out when empty.
void to_json(base::Json& j, const AuthzPolicyConfig& c);
void from_json(const base::Json& j, AuthzPolicyConfig& c);

// The map of overrides the interface sends: null or missing is empty, members that are not text
// are dropped.
std::map<std::string, std::string> OverridesFromJson(const base::Json& j);

// An unknown mode becomes per_tool; overrides with a blank tool or another value than always or
// never are dropped.
AuthzPolicyConfig NormalizeAuthzPolicy(const std::string& mode,
                                       const std::map<std::string, std::string>& overrides);

// Whether a tool's mode never resolves to "never": browser, screen_read, delete_file.
bool IsAlwaysAskTool(std::string_view tool);
// The tool's override, else the mode; "never" reads as "always" for the always-ask tools.
std::string ResolveToolMode(const AuthzPolicyConfig* policy, std::string_view tool);

AuthzPolicyConfig LoadAuthzPolicy(storage::Holder* holder);
// Normalises, makes it current at once, then stores it; the store's error is returned.
base::Status SaveAuthzPolicy(storage::Holder* holder, const std::string& mode,
                             const std::map<std::string, std::string>& overrides);
void ResetAuthzPolicyCacheForTesting();

}  // namespace fenwyr::agentsvc::policy
