#pragma once

// A suite whose tests run whole sessions of one agent service against the fake service: a signed-in
// service over a fresh store with one registered project, and an interface that records events.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "internal/base/ids.h"
#include "internal/services/agentsvc/agentsvc.h"
#include "internal/services/agentsvc/session_overrides.h"
#include "internal/services/agentsvc/user_settings.h"
#include "internal/storage/db.h"
#include "internal/storage/models.h"
#include "internal/storage/storage_testing.h"
#include "tests/fakeservice/peer_suite.h"
#include "tests/session/recording_app.h"

namespace fenwyr::agentsvc::testpeer {

class AgentSuite : public PeerSuite {
 protected:
  void SetUp() override {
    ASSERT_NE(peer_, nullptr);
    ASSERT_TRUE(peer_->Configure({{"handshake", "ok"}}));
    ResetAuthzPolicyCacheForTesting();
    ResetSessionOverridesCacheForTesting();
    auto session = peer_->MintSession();
    ASSERT_TRUE(session) << session.error().message();
    project_ = tmp_.Join("project");
    ASSERT_TRUE(std::filesystem::create_directories(project_));
    ASSERT_TRUE(std::filesystem::create_directories(tmp_.Join("data")));
    auto db = storage::Open(tmp_.Join("data/fenwyr.db"));
    ASSERT_TRUE(db) << db.error().message();
    holder_ = std::make_shared<storage::Holder>(*db);
    // Sessions run only in registered projects.
    storage::Project row{.id = base::NewID(), .name = "p", .path = project_};
    ASSERT_TRUE(storage::Insert((*db)->conn(), row));
    agent_ = Service::New(peer_->URL(), holder_);
    InjectAuthService(agent_.get(),
                      std::make_shared<TokenSource>((*session)["access_jwt"].get<std::string>()));
    agent_->AttachApp(&app_);
  }
  void TearDown() override {
    if (agent_) agent_->AttachApp(nullptr);
    PeerSuite::TearDown();
  }

  storage::testing::TempDir tmp_;
  storage::testing::ScopedAppData app_data_{tmp_.Join("appdata")};
  std::string project_;
  std::shared_ptr<storage::Holder> holder_;
  RecordingApp app_;
  std::shared_ptr<Service> agent_;
};

}  // namespace fenwyr::agentsvc::testpeer
