#pragma once

#include <gtest/gtest.h>

#include <string>

#include "internal/services/authsvc/runtime.h"
#include "tests/fakeservice/fake_service.h"

namespace fenwyr {

// Hands out one fixed token, or one fixed error.
class FixedTokens : public authsvc::Runtime {
 public:
  base::Result<std::string> GetValidAccessToken(const base::Context&) override {
    if (!err.empty()) return base::Fail(err);
    return token;
  }
  std::string token;
  std::string err;
};

// A test suite over one fake service, started before its first test and stopped after its last.
class PeerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto svc = testsupport::FakeService::Start();
    ASSERT_TRUE(svc) << svc.error().message();
    peer_ = svc->release();
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  void TearDown() override {
    if (peer_) (void)peer_->Release();  // a call a test left held
  }

  static inline testsupport::FakeService* peer_ = nullptr;
};

}  // namespace fenwyr
