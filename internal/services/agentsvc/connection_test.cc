// The record's connection manager as the record wires it.

#include "internal/services/agentsvc/transport/connection.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include "internal/services/agentsvc/agentsvc_testing.h"
#include "internal/services/agentsvc/user_settings.h"
#include "internal/storage/models.h"
#include "internal/storage/storage_testing.h"

namespace fenwyr::agentsvc {
namespace {

using std::chrono::seconds;
using transport::ClientRuntimeConfig;
using transport::ConnectionManager;
using transport::ConnectionState;
using transport::kClientRuntimeKey;

// The record's settings bindings and its connection manager, which reports through the record's
// events.
TEST(ServiceConnectionTest, SettingsAndConnectionEventsGoThroughTheRecord) {
  storage::testing::TempDir dir;
  auto db = storage::Open(dir.Join("a.db"));
  ASSERT_TRUE(db) << db.error().message();
  auto holder = std::make_shared<storage::Holder>(*db);
  // Declared before the record: its connection manager may still report while it is destroyed.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> names;  // guarded by mu; in the order they were emitted
  FakeApp app;
  auto svc = Service::New("http://127.0.0.1:1", holder);
  svc->AttachApp(&app);

  ClientRuntimeConfig wanted;
  wanted.handshake_timeout_sec = 1;
  wanted.reconnect_max_retries = 0;
  ASSERT_TRUE(svc->Settings().SetClientRuntime(wanted));
  EXPECT_EQ(svc->Settings().GetClientRuntime().handshake_timeout_sec, 3);
  auto row = storage::GetPreference(holder->Current()->conn(), kClientRuntimeKey);
  ASSERT_TRUE(row && row->has_value());
  EXPECT_NE((*row)->find(R"("handshake_timeout_sec":3)"), std::string::npos) << **row;

  ConnectionManager* cm = ServiceTestAccess::Connection(*svc);
  ASSERT_NE(cm, nullptr);
  size_t mirrored = 0;  // guarded by mu
  app.on_emit = [&](std::string_view name) {
    // Notified under the lock: once the test sees the last emission, the reconnect task touches
    // nothing of this callback again (the task may outlive the record when it is the last owner).
    std::lock_guard lock(mu);
    // The canonical mirror is not ours to check; it only tells that an emission is complete.
    if (name.rfind("connection:", 0) == 0) {
      names.emplace_back(name);
    } else {
      ++mirrored;
    }
    cv.notify_all();
  };
  ServiceTestAccess::NoteConnectionGood(*svc);  // already connected: nothing to say
  cm->OnConnectionLost();                       // no retries allowed: offline at once
  {
    // Both emissions complete, the cycle's task one included: the app must not go away under it.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, seconds(30),
                            [&] { return names.size() >= 2 && mirrored >= names.size(); }));
  }
  EXPECT_EQ(cm->state(), ConnectionState::kOffline);
  ServiceTestAccess::NoteConnectionGood(*svc);
  EXPECT_EQ(cm->state(), ConnectionState::kConnected);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(names, (std::vector<std::string>{"connection:state", "connection:state",
                                               "connection:state", "connection:restored"}));
  }
  std::multiset<std::string> states;
  for (const auto& e : app.Named("connection:state")) states.insert(e.text);
  EXPECT_EQ(states, (std::multiset<std::string>{"reconnecting", "offline", "connected"}));
  auto restored = app.Named("connection:restored");
  ASSERT_EQ(restored.size(), 1u);
  auto doc = base::ParseJSON(restored[0].text);
  ASSERT_TRUE(doc && doc->is_object()) << restored[0].text;
  EXPECT_TRUE(doc->contains("event_id")) << restored[0].text;
}

}  // namespace
}  // namespace fenwyr::agentsvc
