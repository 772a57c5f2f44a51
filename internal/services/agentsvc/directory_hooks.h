#pragma once

// The path guard's directory hooks over the agent service's access policy, as the application
// installs them at start-up (and the grep benchmark, to measure what sessions pay).

#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/services/agentsvc/agentsvc.h"
#include "internal/services/agentsvc/policy/access_policy.h"
#include "internal/services/agentsvc/user_settings.h"
#include "internal/tools/pathguard/pathguard.h"

namespace fenwyr::agentsvc {

// Once the service is gone every path is refused.
inline void InstallDirectoryPolicies(const std::shared_ptr<Service>& agent) {
  std::weak_ptr<Service> weak = agent;
  auto gone = [] {
    return base::Fail(base::Error::WithCause("agentsvc: directory policy is unavailable",
                                             policy::DirectoryDenied()));
  };
  pathguard::SetDirectoryPolicy([weak, gone](const std::string& path) -> base::Status {
    auto svc = weak.lock();
    return svc ? svc->Settings().DirectoryPolicyCheck(path) : gone();
  });
  pathguard::SetDirectoryTraversalPolicy([weak, gone](const std::string& path) -> base::Status {
    auto svc = weak.lock();
    return svc ? svc->Settings().DirectoryTraversalPolicyCheck(path) : gone();
  });
}

}  // namespace fenwyr::agentsvc
