// The bound methods of the user's settings; the packages that keep them own the work.

#include "internal/services/agentsvc/user_settings.h"

#include "internal/base/strings.h"
#include "internal/services/agentsvc/agentsvc.h"

namespace fenwyr::agentsvc {

transport::ClientRuntimeConfig UserSettings::GetClientRuntime() {
  return transport::ProcessClientRuntime().Load(holder_.get());
}

// Just the error of the save is passed on. A caller that wants the values as clamped reads them
// back with GetClientRuntime.
base::Status UserSettings::SetClientRuntime(const transport::ClientRuntimeConfig& config) {
  auto saved = transport::ProcessClientRuntime().Save(holder_.get(), config);
  if (!saved) return base::Fail(saved.error());
  return base::Ok();
}

SessionOverrideConfig UserSettings::GetSessionOverrides() { return LoadSessionOverrides(); }

base::Status UserSettings::SetSessionOverrides(const SessionOverrideConfig& config) {
  return agentsvc::SaveSessionOverrides(holder_.get(), config);
}

SessionOverrideConfig UserSettings::LoadSessionOverrides() {
  // The namespace is needed: the bare name would find this member, which takes no arguments, and
  // not the free function.
  return agentsvc::LoadSessionOverrides(holder_.get());
}

policy::AccessPolicyConfig UserSettings::GetAccessPolicy() {
  return policy::LoadAccessPolicy(holder_.get());
}

base::Status UserSettings::SetAccessPolicy(const policy::AccessPolicyConfig& config) {
  return policy::SaveAccessPolicy(holder_.get(), config);
}

base::Status UserSettings::DirectoryPolicyCheck(const std::string& path) {
  // The policy is loaded anew for each check, so a change made through SetAccessPolicy governs the
  // next path without the guard being told.
  return policy::DirectoryPolicyCheck(policy::LoadAccessPolicy(holder_.get()), path);
}

base::Status UserSettings::DirectoryTraversalPolicyCheck(const std::string& path) {
  return policy::DirectoryTraversalPolicyCheck(policy::LoadAccessPolicy(holder_.get()), path);
}

policy::AuthzPolicyConfig UserSettings::GetAuthzPolicy() { return LoadAuthzPolicy(); }

base::Status UserSettings::SetAuthzPolicy(const std::string& mode, const base::Json& overrides) {
  // The interface sends JSON, callers in C++ a map; both end in SaveAuthzPolicy.
  return SaveAuthzPolicy(mode, policy::OverridesFromJson(overrides));
}

policy::AuthzPolicyConfig UserSettings::LoadAuthzPolicy() {
  return policy::LoadAuthzPolicy(holder_.get());
}

base::Status UserSettings::SaveAuthzPolicy(const std::string& mode,
                                           const std::map<std::string, std::string>& overrides) {
  return policy::SaveAuthzPolicy(holder_.get(), mode, overrides);
}

// In spite of its name it writes: the mode is saved with an empty map, which replaces the
// overrides kept so far.
base::Status UserSettings::ReloadAuthzPolicy(const std::string& mode) {
  return SaveAuthzPolicy(mode, {});
}

policy::PermissionRulesConfig UserSettings::GetPermissionRules() {
  // The store keeps the bare list of rules; the braces wrap it in the object the interface
  // expects, and SetPermissionRules unwraps it again.
  return {policy::LoadPermissionRules(holder_.get())};
}

base::Status UserSettings::SetPermissionRules(const policy::PermissionRulesConfig& config) {
  return policy::SavePermissionRules(holder_.get(), config.rules);
}

policy::PermRuleEvalResult UserSettings::TestPermissionRule(const std::string& tool,
                                                            const std::string& args_json,
                                                            const std::string& danger_verdict) {
  // Trimming decides only whether the verdict is blank. A verdict of two spaces becomes "allow",
  // while " deny " is passed on with its spaces.
  const std::string verdict =
      base::TrimSpace(danger_verdict).empty() ? std::string("allow") : danger_verdict;
  // The rules in force are evaluated, so an edited set has to go through SetPermissionRules before
  // it can be tried here.
  return policy::EvaluatePermissionRules(policy::LoadPermissionRules(holder_.get()), tool,
                                         args_json, verdict);
}

// The qualifier matters: without it the function would call itself without end.
void ResetAuthzPolicyCacheForTesting() { policy::ResetAuthzPolicyCacheForTesting(); }

}  // namespace fenwyr::agentsvc
