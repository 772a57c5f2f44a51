#pragma once

// What a whole session against the fake service needs around the agent service: an access token
// and an interface that records every event and lets the caller wait for one.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/json.h"
#include "internal/services/agentsvc/agentsvc.h"
#include "internal/services/agentsvc/neighbours.h"
#include "internal/services/authsvc/runtime.h"

namespace fenwyr::agentsvc::testpeer {

class TokenSource : public authsvc::Runtime {
 public:
  explicit TokenSource(std::string token) : token_(std::move(token)) {}
  base::Result<std::string> GetValidAccessToken(const base::Context&) override { return token_; }

 private:
  std::string token_;
};

// Records what reaches the interface and lets the test wait for an event.
class RecordingApp : public App {
 public:
  base::Status Emit(std::string_view name, const base::Json& data) override {
    const std::string text = data.is_string() ? data.get<std::string>() : "";
    {
      std::lock_guard lock(mu_);
      events_.emplace_back(std::string(name), text);
    }
    cv_.notify_all();
    if (on_event) on_event(name, base::ParseJSON(text).value_or(base::Json()));
    return base::Ok();
  }
  // Called with each event after it was recorded (the user answering a prompt, say); set before
  // the session starts.
  std::function<void(std::string_view name, const base::Json& payload)> on_event;
  // Every event of that name, its payload parsed.
  std::vector<base::Json> Named(std::string_view name) {
    std::lock_guard lock(mu_);
    std::vector<base::Json> out;
    for (const auto& [n, text] : events_) {
      if (n == name) out.push_back(base::ParseJSON(text).value_or(base::Json()));
    }
    return out;
  }
  // Waits until `n` events of that name arrived; false after 30 s.
  bool WaitFor(std::string_view name, size_t n = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] {
      size_t count = 0;
      for (const auto& e : events_) count += e.first == name;
      return count >= n;
    });
  }
  // Every event as it reached the interface: its name and its text.
  std::vector<std::pair<std::string, std::string>> All() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Event names in order, the canonical mirror left out.
  std::vector<std::string> Names() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
      if (e.first != "diag:event") out.push_back(e.first);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> events_;
};

}  // namespace fenwyr::agentsvc::testpeer
