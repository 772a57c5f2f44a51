/*
 * Starts each test signed in to the fake service: the peer is set to answer, HOME moves to a
 * temporary directory, and a minted session's token goes into a shared token source. HOME is
 * process-wide, so TearDown puts it back. Credential state is reset on both sides of the test.
 */
#pragma once

#include <stdlib.h>

#include <memory>
#include <string>

#include "internal/credstore/credstore.h"
#include "internal/storage/storage_testing.h"
#include "tests/account/fixed_tokens.h"
#include "tests/fakeservice/peer_suite.h"

namespace fenwyr {

// A fake service per suite, a fresh home (no stored credentials) and a token the service takes.
class SignedInPeerTest : public PeerSuite {
 protected:
  void SetUp() override {
    ASSERT_NE(peer_, nullptr);
    ASSERT_TRUE(peer_->Configure({{"knowledge", "ok"}, {"routines", "ok"}, {"refresh", "ok"}}));
    old_home_ = getenv("HOME") ? getenv("HOME") : "";
    ::setenv("HOME", home_.path().c_str(), 1);
    credstore::ResetForTesting();
    auto session = peer_->MintSession();
    ASSERT_TRUE(session) << session.error().message();
    tokens_->token = (*session)["access_jwt"];
  }
  void TearDown() override {
    PeerSuite::TearDown();
    credstore::ResetForTesting();
    ::setenv("HOME", old_home_.c_str(), 1);
  }

  storage::testing::TempDir home_;
  std::string old_home_;
  // Clients built from this pointer share the object.
  std::shared_ptr<FixedTokens> tokens_ = std::make_shared<FixedTokens>();
};

}  // namespace fenwyr
