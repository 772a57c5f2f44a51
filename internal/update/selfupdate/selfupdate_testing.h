#pragma once

// The package's test rig: a signing key made by openssl, a feed directory filled by the feed
// builder, and the node feed server (testdata/feed-server.mjs) publishing it on loopback, with
// its fault switches and request log.

#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/update/selfupdate/selfupdate.h"
#include "internal/update/updatechunks/chunks_testing.h"
#include "internal/utils/filex/filex.h"
#include "tests/support/support.h"
#include "tools/updatefeed/feedbuilder.h"

namespace fenwyr::selfupdate::testing {

using updatechunks::testing::Pseudorandom;
using updatechunks::testing::Text;
using updatechunks::testing::WriteFile;

inline constexpr size_t kKiB = 1024;
inline constexpr size_t kMiB = 1024 * 1024;

// Runs a program and fails the test's expectation with its output when it does not exit 0.
inline std::string MustRun(const std::vector<std::string>& argv) {
  auto run = testsupport::RunProgram(argv);
  if (!run) return "cannot run " + argv[0] + ": " + run.error().message();
  if (run->exit_status != 0) return argv[0] + " failed: " + run->err + run->out;
  return "";
}

class FeedPeer {
 public:
  // Makes the key pair and the feed directory and starts the server; `error` says why not.
  explicit FeedPeer(std::string prefix = "/update/v1/") : prefix_(std::move(prefix)) {
    key_file = tmp_.path() + "/update-key.pem";
    public_file = tmp_.path() + "/update-key.pub.pem";
    feed_root = tmp_.path() + "/feed";
    std::filesystem::create_directories(feed_root);
    error = MustRun({"openssl", "genpkey", "-algorithm", "ed25519", "-out", key_file});
    if (error.empty()) {
      error = MustRun({"openssl", "pkey", "-in", key_file, "-pubout", "-out", public_file});
    }
    if (!error.empty()) return;
    auto pem = filex::ReadFile(public_file);
    if (!pem) {
      error = pem.error().message();
      return;
    }
    public_pem = *pem;
    auto server = testsupport::NodeProcess::Start(
        std::string(FENWYR_SELFUPDATE_TESTDATA) + "/feed-server.mjs", {feed_root, prefix_});
    if (!server) {
      error = server.error().message();
      return;
    }
    server_ = std::move(*server);
    control_ = std::make_unique<httplib::Client>("127.0.0.1", server_->Port());
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }
  int port() const { return server_->Port(); }
  // The URL path of a file below the feed root.
  std::string Path(std::string_view rel) const { return prefix_ + std::string(rel); }
  std::string File(std::string_view rel) const { return feed_root + "/" + std::string(rel); }
  const std::string& dir() const { return tmp_.path(); }

  // Publishes `bytes` as release `version`.
  base::Result<feedbuilder::Published> Publish(
      const std::string& version, std::string_view bytes,
      feedbuilder::ReleaseDocument document = feedbuilder::ReleaseDocument::kRelease,
      bool set_channel = true) {
    const std::string artifact = tmp_.path() + "/fenwyr-" + version;
    WriteFile(artifact, bytes);
    feedbuilder::ReleaseOptions o;
    o.feed_root = feed_root;
    o.key_file = key_file;
    o.artifact = artifact;
    o.version = version;
    o.file_name = "fenwyr";
    o.document = document;
    o.set_channel = set_channel;
    return feedbuilder::PublishRelease(o);
  }

  // An installed executable holding `bytes`.
  std::string Install(const std::string& name, std::string_view bytes) const {
    std::string path = tmp_.path() + "/" + name;
    WriteFile(path, bytes);
    return path;
  }

  std::unique_ptr<Provider> NewProvider(const std::string& executable, ProgressFunc progress = {},
                                        std::string cache_dir = "",
                                        std::chrono::milliseconds stall_timeout = {}) const {
    Options o;
    if (stall_timeout.count() > 0) o.stall_timeout = stall_timeout;
    o.base_url = base_url();
    o.public_key = public_pem;
    o.executable = executable;
    o.cache_dir = std::move(cache_dir);
    o.progress = std::move(progress);
    auto p = Provider::New(std::move(o));
    return p ? std::move(*p) : nullptr;
  }

  // An empty feed, no faults, an empty log, and no file of an earlier case (the key stays).
  bool Clear() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(tmp_.path())) {
      if (e.path() != key_file && e.path() != public_file)
        std::filesystem::remove_all(e.path(), ec);
    }
    std::filesystem::create_directories(feed_root, ec);
    return !ec && Reset();
  }

  bool SetFaults(const nlohmann::json& faults) {
    auto r = control_->Post("/__control/faults", faults.dump(), "application/json");
    return r && r->status == 200;
  }
  bool Reset() {
    auto r = control_->Post("/__control/reset", "", "text/plain");
    return r && r->status == 200;
  }
  nlohmann::json Log() {
    auto r = control_->Get("/__control/log");
    if (!r || r->status != 200) return nlohmann::json::object();
    return nlohmann::json::parse(r->body);
  }
  // Every request since the last Reset, in order.
  std::vector<nlohmann::json> Requests() {
    const nlohmann::json log = Log();
    std::vector<nlohmann::json> out;
    if (log.contains("requests")) {
      for (const auto& r : log["requests"]) out.push_back(r);
    }
    return out;
  }
  // The requests for one path, in order.
  std::vector<nlohmann::json> RequestsFor(const std::string& path) {
    std::vector<nlohmann::json> out;
    for (const auto& r : Requests()) {
      if (r["path"] == path) out.push_back(r);
    }
    return out;
  }

  std::string error;
  std::string key_file;
  std::string public_file;
  std::string public_pem;
  std::string feed_root;

 private:
  std::string prefix_;
  testsupport::TempDir tmp_;
  std::unique_ptr<testsupport::NodeProcess> server_;
  std::unique_ptr<httplib::Client> control_;
};

// Records every progress report; safe for the download's workers.
class ProgressLog {
 public:
  ProgressFunc Func() {
    return [this](const Progress& p) {
      std::lock_guard lock(mu_);
      reports_.push_back(p);
    };
  }
  std::vector<Progress> Reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }
  // The stages in order, repeats of the same stage folded.
  std::vector<std::string> Stages() {
    std::vector<std::string> out;
    for (const Progress& p : Reports()) {
      if (out.empty() || out.back() != p.stage) out.push_back(p.stage);
    }
    return out;
  }
  std::optional<Progress> Last(std::string_view stage) {
    std::optional<Progress> out;
    for (const Progress& p : Reports()) {
      if (p.stage == stage) out = p;
    }
    return out;
  }
  int64_t MaxDownloaded() {
    int64_t m = 0;
    for (const Progress& p : Reports()) {
      if (p.stage == "downloading") m = std::max(m, p.downloaded_bytes);
    }
    return m;
  }

 private:
  std::mutex mu_;
  std::vector<Progress> reports_;
};

// The sum of the encoded sizes of the distinct chunks of `m` that `have` lacks.
inline int64_t EncodedBytesMissing(const updatefeed::Manifest& m,
                                   const updatefeed::Manifest* have = nullptr) {
  std::set<std::string> present;
  if (have != nullptr) {
    for (const auto& c : have->chunks) present.insert(c.sha256);
  }
  int64_t total = 0;
  for (const auto& c : m.chunks) {
    if (present.insert(c.sha256).second) total += c.encoded_size;
  }
  return total;
}

}  // namespace fenwyr::selfupdate::testing
