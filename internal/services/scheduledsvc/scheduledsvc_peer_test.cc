// The poller's calls against the npm Connect fake service of tests/peer.
#include <gtest/gtest.h>

#include <string>

#include "internal/services/scheduledsvc/scheduledsvc.h"
#include "tests/account/fixed_tokens.h"
#include "tests/fakeservice/peer_suite.h"

namespace fenwyr::scheduledsvc {

struct ServiceTestAccess {
  static base::Result<std::vector<ClaimedRun>> Claim(Service& s, int32_t max) {
    return s.ClaimRPC(base::Context::Background(), max);
  }
};

namespace {

class ScheduledPeerTest : public PeerSuite {
 protected:
  void SetUp() override {
    ASSERT_NE(peer_, nullptr);
    auto session = peer_->MintSession();
    ASSERT_TRUE(session) << session.error().message();
    tokens_->token = (*session)["access_jwt"];
  }
  void TearDown() override {
    ASSERT_TRUE(peer_->Configure({{"scheduledClaimFlood", 0}}));
    PeerSuite::TearDown();
  }

  std::shared_ptr<FixedTokens> tokens_ = std::make_shared<FixedTokens>();
};

// An answer of empty runs costs two bytes a run on the wire and far more once parsed: past its
// bound the claim is refused before the answer is parsed; up to it, the runs come back.
TEST_F(ScheduledPeerTest, AClaimAnsweredWithTooManyRunsFailsNamingTheLimit) {
  Service svc(tokens_, peer_->URL());
  ASSERT_TRUE(peer_->Configure({{"scheduledClaimFlood", kMaxAnsweredRuns}}));
  auto taken = ServiceTestAccess::Claim(svc, kMaxClaim);
  ASSERT_TRUE(taken) << taken.error().message();
  ASSERT_EQ(taken->size(), kMaxAnsweredRuns);
  EXPECT_EQ(taken->back().run_id, "flood-" + std::to_string(kMaxAnsweredRuns - 1));

  ASSERT_TRUE(peer_->Configure({{"scheduledClaimFlood", kMaxAnsweredRuns + 1}}));
  auto refused = ServiceTestAccess::Claim(svc, kMaxClaim);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "scheduledsvc: claim due runs: resource_exhausted: response has more than the "
            "configured max of " +
                std::to_string(kMaxAnsweredRuns) +
                " entries in field 1 of fenwyr.v1.ClaimDueRunsResponse");
}

}  // namespace
}  // namespace fenwyr::scheduledsvc
