#pragma once

// What the MCP service's tests share: a service over a fresh database whose secrets are sealed
// with a credential key in a home folder of the test's own, and an interface that records the
// status events.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/credstore/credstore.h"
#include "internal/services/mcpsvc/mcpsvc.h"
#include "internal/storage/db.h"
#include "tests/support/support.h"

namespace fenwyr::mcpsvc::testing {

// Records every event; a test waits for the one it needs.
class RecordingApp : public App {
 public:
  struct Event {
    std::string name;
    base::Json data;
  };
  base::Status Emit(std::string_view name, const base::Json& data) override {
    {
      std::unique_lock lock(mu_);
      if (holding_) {
        held_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return !holding_; });
      }
      events_.push_back({std::string(name), data});
    }
    cv_.notify_all();
    return base::Ok();
  }
  // Events wait in Emit, as the service sends them under its lock, until Release.
  void Hold() {
    std::lock_guard lock(mu_);
    holding_ = true;
    held_ = false;
  }
  // Until an event waits; false after `limit`.
  bool WaitHeld(std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return held_; });
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      holding_ = false;
    }
    cv_.notify_all();
  }
  std::vector<Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The states the events of server `id` carried, in order.
  std::vector<std::string> States(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& e : Events()) {
      if (e.name == std::string(kStatusEventPrefix) + id) out.push_back(e.data["state"]);
    }
    return out;
  }
  // Waits until an event satisfies `match`; false after `limit`.
  bool WaitFor(const std::function<bool(const Event&)>& match,
               std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& e : events_) {
        if (match(e)) return true;
      }
      return false;
    });
  }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  bool holding_ = false;
  bool held_ = false;
};

// A service over `<tmp>/fenwyr.db`, with HOME (and so the credential key) under the same folder.
class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    old_home_ = getenv("HOME") ? getenv("HOME") : "";
    ::setenv("HOME", tmp_.path().c_str(), 1);
    credstore::ResetForTesting();
    auto db = storage::Open(DBPath());
    ASSERT_TRUE(db) << db.error().message();
    holder_ = std::make_shared<storage::Holder>(*db);
    svc_ = Service::New(holder_);
    svc_->AttachApp(&app_);
  }
  void TearDown() override {
    if (svc_) {
      svc_->CloseAll(base::Context::Background());
      svc_->AttachApp(nullptr);
    }
    svc_.reset();
    credstore::ResetForTesting();
    ::setenv("HOME", old_home_.c_str(), 1);
  }

  std::string DBPath() const { return tmp_.path() + "/fenwyr.db"; }

  ServerConfig Stdio(std::string name, std::vector<std::string> args) const {
    ServerConfig s;
    s.name = std::move(name);
    s.transport = "stdio";
    s.enabled = true;
    s.command = FENWYR_NODE;
    s.args = std::move(args);
    return s;
  }

  testsupport::TempDir tmp_;
  std::string old_home_;
  std::shared_ptr<storage::Holder> holder_;
  RecordingApp app_;
  std::shared_ptr<Service> svc_;
};

}  // namespace fenwyr::mcpsvc::testing
