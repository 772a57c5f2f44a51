#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/json.h"
#include "tests/fakeservice/fake_service.h"

namespace fenwyr {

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

  // Every stream the fake has logged, in order.
  static base::Json Streams() {
    auto log = peer_->SessionLog();
    EXPECT_TRUE(log) << log.error().message();
    return log ? (*log)["streams"] : base::Json::array();
  }
  static base::Json LastStream() {
    base::Json all = Streams();
    return all.empty() ? base::Json() : all.back();
  }
  // The kinds of a logged stream's client frames, in order.
  static std::vector<std::string> Kinds(const base::Json& stream) {
    std::vector<std::string> out;
    for (const auto& f : stream["frames"]) out.push_back(f["kind"].get<std::string>());
    return out;
  }

  static inline testsupport::FakeService* peer_ = nullptr;
};

}  // namespace fenwyr
