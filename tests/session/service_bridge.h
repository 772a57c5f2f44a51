#pragma once

// What the application hands the agent for its hooks: the hooks service itself.

#include <string>
#include <utility>

#include "internal/base/json.h"
#include "internal/services/agentsvc/hook_bridge.h"
#include "internal/services/hooksvc/hooksvc.h"

namespace fenwyr::agentsvc::testpeer {

class ServiceBridge : public HookBridge {
 public:
  explicit ServiceBridge(hooksvc::Service* svc) : svc_(svc) {}
  void Dispatch(const std::string& event_name, base::Json data) override {
    svc_->Dispatch(event_name, std::move(data));
  }

 private:
  hooksvc::Service* svc_;
};

}  // namespace fenwyr::agentsvc::testpeer
