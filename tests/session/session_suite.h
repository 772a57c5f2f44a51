#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/utils/httpx/httpx.h"
#include "fenwyr/v1/fenwyrv1connect/diagnosis.connect.h"
#include "tests/fakeservice/peer_suite.h"

namespace fenwyr::agentsvc::testpeer {

// A suite over one fake service whose tests open session streams of their own: each test mints a
// session and holds a diagnosis client to the fake.
class SessionSuite : public PeerSuite {
 protected:
  void Connect() {
    ASSERT_NE(peer_, nullptr);
    auto session = peer_->MintSession();
    ASSERT_TRUE(session) << session.error().message();
    token_ = (*session)["access_jwt"].get<std::string>();
    auto http = httpx::ConnectRPCClient(peer_->URL());
    ASSERT_TRUE(http) << http.error().message();
    client_ = std::make_shared<v1::fenwyrv1connect::DiagnosisServiceClient>(
        v1::fenwyrv1connect::NewDiagnosisServiceClient(*http, peer_->URL()));
  }

  std::string token_;
  std::shared_ptr<v1::fenwyrv1connect::DiagnosisServiceClient> client_;
};

}  // namespace fenwyr::agentsvc::testpeer
