#pragma once

// The user's settings for sessions, bound to the interface: the client runtime, the session
// overrides, the access and authorization policies and the permission rules. Each is a preference
// read through the record's store and cached once per process by the package that owns it, under
// that package's own lock; this owner holds only the store and takes no lock of the record.

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/services/agentsvc/policy/access_policy.h"
#include "internal/services/agentsvc/policy/authz_policy.h"
#include "internal/services/agentsvc/policy/permission_rules.h"
#include "internal/services/agentsvc/session_overrides.h"
#include "internal/services/agentsvc/transport/runtime_config.h"

namespace fenwyr::agentsvc {

class UserSettings {
 public:
  // `holder` may be null: every value then lives in its process-wide cache only.
  explicit UserSettings(std::shared_ptr<storage::Holder> holder) : holder_(std::move(holder)) {}

  // The client runtime settings, loaded on first use; Set clamps, caches and stores them.
  transport::ClientRuntimeConfig GetClientRuntime();
  base::Status SetClientRuntime(const transport::ClientRuntimeConfig& config);

  // Session overrides, read once per process from the preference "session_overrides"; Set
  // normalises and keeps them even when the write fails, whose error it returns.
  SessionOverrideConfig GetSessionOverrides();
  base::Status SetSessionOverrides(const SessionOverrideConfig& config);
  // The session overrides a start request carries.
  SessionOverrideConfig LoadSessionOverrides();

  // The user's policies and rules, one process-wide value each; Set normalises, keeps the new
  // value even when the write fails, and returns the write's error.
  policy::AccessPolicyConfig GetAccessPolicy();
  base::Status SetAccessPolicy(const policy::AccessPolicyConfig& config);
  policy::AuthzPolicyConfig GetAuthzPolicy();
  // A null or missing map of overrides counts as empty.
  base::Status SetAuthzPolicy(const std::string& mode, const base::Json& overrides);
  // The mode alone, its overrides dropped.
  base::Status ReloadAuthzPolicy(const std::string& mode);
  // Authorization policy: the mode and per-tool overrides, cached for the process.
  policy::AuthzPolicyConfig LoadAuthzPolicy();
  base::Status SaveAuthzPolicy(const std::string& mode,
                               const std::map<std::string, std::string>& overrides);
  policy::PermissionRulesConfig GetPermissionRules();
  base::Status SetPermissionRules(const policy::PermissionRulesConfig& config);

  // The current rules on a sample call; a blank danger verdict counts as "allow".
  policy::PermRuleEvalResult TestPermissionRule(const std::string& tool,
                                                const std::string& args_json,
                                                const std::string& danger_verdict);

  // The path guard's hooks: a refusal Is(policy::DirectoryDenied()) and carries the reason.
  base::Status DirectoryPolicyCheck(const std::string& path);
  base::Status DirectoryTraversalPolicyCheck(const std::string& path);

 private:
  const std::shared_ptr<storage::Holder> holder_;
};

// Forgets the process-wide authorization policy so a test starts from the store.
void ResetAuthzPolicyCacheForTesting();

}  // namespace fenwyr::agentsvc
