// The bound methods of the user's policies and rules; the policy package owns them.

#include "internal/base/strings.h"
#include "internal/services/agentsvc/agentsvc.h"

namespace fenwyr::agentsvc {

policy::AccessPolicyConfig Service::GetAccessPolicy() {
  return policy::LoadAccessPolicy(holder_.get());
}

// Load and save share the policy package's process-wide cache, so a saved policy counts from the
// next check on, without a restart.
base::Status Service::SetAccessPolicy(const policy::AccessPolicyConfig& config) {
  return policy::SaveAccessPolicy(holder_.get(), config);
}

// Loads the policy anew for each path instead of keeping a copy, so a hook that holds this service
// follows later edits. A failed status carries the reason of the refusal.
base::Status Service::DirectoryPolicyCheck(const std::string& path) {
  return policy::DirectoryPolicyCheck(policy::LoadAccessPolicy(holder_.get()), path);
}

// Consults the blacklist alone: a directory outside the whitelist may still be walked through.
base::Status Service::DirectoryTraversalPolicyCheck(const std::string& path) {
  return policy::DirectoryTraversalPolicyCheck(policy::LoadAccessPolicy(holder_.get()), path);
}

policy::AuthzPolicyConfig Service::GetAuthzPolicy() { return LoadAuthzPolicy(); }

base::Status Service::SetAuthzPolicy(const std::string& mode, const base::Json& overrides) {
  return SaveAuthzPolicy(mode, policy::OverridesFromJson(overrides));
}

Service::AuthzPolicy Service::LoadAuthzPolicy() { return policy::LoadAuthzPolicy(holder_.get()); }

base::Status Service::SaveAuthzPolicy(const std::string& mode,
                                      const std::map<std::string, std::string>& overrides) {
  return policy::SaveAuthzPolicy(holder_.get(), mode, overrides);
}

// Hands over an empty override map, not the overrides in force; a caller who wants to keep those
// must use SetAuthzPolicy with both.
base::Status Service::ReloadAuthzPolicy(const std::string& mode) {
  return SaveAuthzPolicy(mode, {});
}

policy::PermissionRulesConfig Service::GetPermissionRules() {
  return {policy::LoadPermissionRules(holder_.get())};
}

base::Status Service::SetPermissionRules(const policy::PermissionRulesConfig& config) {
  return policy::SavePermissionRules(holder_.get(), config.rules);
}

// Evaluates the stored rules against a call given as text; the tool itself is not run.
// `danger_verdict` stands for what the danger check would have said about that call.
policy::PermRuleEvalResult Service::TestPermissionRule(const std::string& tool,
                                                       const std::string& args_json,
                                                       const std::string& danger_verdict) {
  // A blank verdict, such as two spaces, counts as "allow"; any other text is passed on untrimmed.
  const std::string verdict =
      base::TrimSpace(danger_verdict).empty() ? std::string("allow") : danger_verdict;
  return policy::EvaluatePermissionRules(policy::LoadPermissionRules(holder_.get()), tool,
                                         args_json, verdict);
}

void ResetAuthzPolicyCacheForTesting() { policy::ResetAuthzPolicyCacheForTesting(); }

}  // namespace fenwyr::agentsvc
