// The whole update path on loopback: a client at 0.9.0 whose service directs it to 1.0.0 finds
// the release in a feed signed with a key made by openssl, downloads it over its own executable
// as the basis, and restarts into it once the user is idle; the new version then starts on trial
// with the old files kept.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "internal/app/updater_bootstrap.h"
#include "internal/storage/db.h"
#include "internal/update/selfupdate/selfupdate_testing.h"

namespace fenwyr::app {
namespace {

using selfupdate::testing::FeedPeer;
using selfupdate::testing::kMiB;
using selfupdate::testing::Pseudorandom;

class Directs : public updatersvc::DirectiveClient {
 public:
  base::Result<updatersvc::Directive> Fetch(const base::Context&, const std::string&,
                                            const std::string&, const std::string&) override {
    updatersvc::Directive d;
    d.enabled = d.update_available = d.auto_download = d.auto_restart_when_idle = true;
    d.target_version = "1.0.0";
    d.revision_unix_ms = 1;
    d.release_notes = "Faster start.";
    return d;
  }
};

// Real time and waits; moved on, the user's last activity lies well past the idle delay.
class LaterClock : public updatersvc::Clock {
 public:
  std::chrono::system_clock::time_point Now() override {
    return real_->Now() + std::chrono::hours(later_.load() ? 1 : 0);
  }
  void MoveOn() { later_ = true; }
  bool Sleep(const base::Context& ctx, std::chrono::nanoseconds d) override {
    return real_->Sleep(ctx, d);
  }

 private:
  std::shared_ptr<updatersvc::Clock> real_ = updatersvc::RealClock();
  std::atomic<bool> later_{false};
};

std::string ReadOr(const std::string& path) { return filex::ReadFile(path).value_or("(none)"); }

TEST(UpdatePath, ACheckDownloadsWithTheBasisAndRestartsIntoTheNewVersionWhenIdle) {
  FeedPeer peer;
  ASSERT_EQ(peer.error, "");
  // Each version a script that says which it is and whether it saw the relaunch marker, its
  // bulk the same but for one block.
  const std::string seen = peer.dir() + "/seen";
  auto version = [&](const std::string& v, uint64_t seed) {
    return "#!/bin/sh\n[ \"$1\" = --version ] && { echo 'fenwyr " + v + "'; exit 0; }\necho \"" +
           v + " $FENWYR_UPDATE_RELAUNCHED\" > '" + seen + "'\nexit 0\n" +
           Pseudorandom(8 * kMiB, 1).replace(4 * kMiB, 4096, Pseudorandom(4096, seed));
  };
  const std::string v090 = version("0.9.0", 2), v100 = version("1.0.0", 3);
  ASSERT_TRUE(peer.Publish("0.9.0", v090));
  ASSERT_TRUE(peer.Publish("1.0.0", v100));
  const std::string exe = peer.Install("fenwyr", v090);

  std::mutex mu;
  std::condition_variable cv;
  bool quit = false;
  std::vector<std::string> states;
  int64_t reused = 0;
  updater::Updater self({.install = {exe, ""}, .quit = [&] {
                           std::lock_guard lock(mu);
                           quit = true;
                           cv.notify_all();
                         }});

  auto db = storage::Open(peer.dir() + "/fenwyr.db");
  ASSERT_TRUE(db);
  updatersvc::Options o;
  o.holder = std::make_shared<storage::Holder>(*db);
  o.build_version = "0.9.0";
  o.directives = std::make_shared<Directs>();
  auto clock = std::make_shared<LaterClock>();
  o.clock = clock;
  o.preflight = [&] {
    auto w = updater::InstallWritable(self.install());
    return updatersvc::PreflightResult{w.ok, w.reason};
  };
  o.busy.system_idle_for = [] { return updatersvc::IdleTime{std::chrono::hours(1), true}; };
  o.busy.restart_gate = std::make_shared<restartgate::Gate>();
  updatersvc::Service coordinator(std::move(o));
  clock->MoveOn();
  CoordinatorApp app(&self, [&](const events::UpdateStatus& s) {
    std::lock_guard lock(mu);
    if (states.empty() || states.back() != s.state) states.push_back(s.state);
    if (s.progress_stage == "scanning") reused = std::max(reused, s.reused_bytes);
  });
  coordinator.AttachApp(&app);
  auto factory = [&](const FeedProviderOptions& fo) {
    FeedProviderOptions with = fo;
    with.executable = exe;
    with.cache_dir = peer.dir() + "/cache";
    return NewFeedProvider(with);
  };
  auto control = InitUpdater(&self, "0.9.0", peer.base_url(), peer.public_pem,
                             coordinator.ProgressCallback(), factory);
  ASSERT_NE(control, nullptr);
  coordinator.AttachProvider(control.get());
  ASSERT_TRUE(coordinator.Start());
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return quit; }))
        << "states: " << ::testing::PrintToString(states) << "; "
        << coordinator.GetStatus().auto_apply_blocked_reason;
  }
  coordinator.Stop();

  EXPECT_EQ(ReadOr(exe), v100);
  EXPECT_EQ(ReadOr(exe + ".old"), v090) << "kept for one rollback";
  int64_t fetched = 0;
  for (const auto& req : peer.Requests()) {
    if (req["path"].get<std::string>().starts_with(peer.Path("chunks/"))) {
      fetched += req["bytes"].get<int64_t>();
    }
  }
  EXPECT_GT(fetched, 0);
  EXPECT_LT(fetched, static_cast<int64_t>(v100.size()) / 2)
      << "the installed executable is the basis";
  EXPECT_GT(reused, 0);
  const auto status = coordinator.GetStatus();
  EXPECT_EQ(status.state, "restarting");
  EXPECT_EQ(status.release_notes, "Faster start.");
  for (const char* s : {"idle", "checking-directive", "downloading", "ready", "restarting"}) {
    EXPECT_NE(std::find(states.begin(), states.end(), s), states.end()) << s;
  }
  // The relaunch runs the new version in the process's place, with the marker.
  ASSERT_TRUE(updater::RelaunchPending());
  const pid_t child = ::fork();
  if (child == 0) {
    auto st = updater::RelaunchIfPending();
    ::_exit(st ? 0 : 42);
  }
  int wstatus = 0;
  ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << wstatus;
  EXPECT_EQ(ReadOr(seen), "1.0.0 1\n");
  EXPECT_EQ(std::getenv("FENWYR_UPDATE_RELAUNCHED"), nullptr)
      << "this process's own stays as it was";

  // The relaunched process's entry: this start of 1.0.0 is on trial until it commits.
  char arg0[] = "fenwyr";
  char* argv[] = {arg0, nullptr};
  const auto entry = updater::AtProcessEntryFor(exe, 1, argv);
  EXPECT_TRUE(entry.trial);
  EXPECT_EQ(entry.from_version, "0.9.0");
  EXPECT_EQ(entry.to_version, "1.0.0");
  updater::CommitStart();
  EXPECT_EQ(ReadOr(exe + ".old"), v090);
}

}  // namespace
}  // namespace fenwyr::app
