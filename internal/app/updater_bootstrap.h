#pragma once

// Whether this build can update itself, and if so the update provider behind the updater: a
// release build (its version a release version) with a usable update-signing key built in. A
// build that is neither declines with a warning and the coordinator stays "disabled".

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"
#include "internal/events/update_status.h"
#include "internal/services/updatersvc/updatersvc.h"
#include "internal/update/updater/updater.h"

namespace fenwyr::app {

// The build version is a release version.
bool UpdaterVersionConfigured(std::string_view version);
// The key is usable: a PEM public-key block, a DER SubjectPublicKeyInfo or 32 raw bytes of a
// non-zero Ed25519 key, and no placeholder.
bool UpdaterPublicKeyConfigured(std::string_view key);
bool UpdaterPublicKeyDERConfigured(std::string_view der);
bool UpdaterPublicKeyPlaceholder(std::string_view key);

// current × 100 ÷ total, 0 without a total; not capped.
double ProgressPercent(int64_t current, int64_t total);

// Lets a release through only when it carries a SHA-256 digest and an Ed25519 signature.
class RequiredSignatureProvider : public updater::Provider {
 public:
  explicit RequiredSignatureProvider(std::shared_ptr<updater::Provider> inner)
      : inner_(std::move(inner)) {}
  std::string Name() const override;
  base::Result<std::optional<updater::Release>> Check(
      const base::Context& ctx, const updater::CheckRequest& request) override;
  base::Status Download(const base::Context& ctx, const updater::Release& release,
                        const std::string& output_path,
                        const updater::ByteProgress& on_bytes) override;
  void Installed() override {
    if (inner_) inner_->Installed();
  }

 private:
  std::shared_ptr<updater::Provider> inner_;
};

// The update provider the bootstrap builds over the service's feed.
struct FeedProvider {
  std::shared_ptr<updater::Provider> provider;
  std::shared_ptr<updatersvc::ProviderControl> control;
};
struct FeedProviderOptions {
  std::string base_url;
  std::string public_key;  // as built in, not trimmed
  // Empty: this process's executable, and the cache beside it.
  std::string executable;
  std::string cache_dir;
  // The coordinator's progress handler, or none (reports are dropped).
  std::function<void(const updatersvc::Progress&)> progress;
};
using FeedProviderFactory = std::function<base::Result<FeedProvider>(const FeedProviderOptions&)>;

// The provider over the signed feed below the base URL (internal/update/selfupdate).
base::Result<FeedProvider> NewFeedProvider(const FeedProviderOptions& options);

// The updater as the coordinator drives it.
std::unique_ptr<updatersvc::UpdateRuntime> NewUpdateRuntime(updater::Updater* updater);

// The application as the coordinator sees it: the updater (initialised or not) and the status
// event.
class CoordinatorApp : public updatersvc::App {
 public:
  CoordinatorApp(updater::Updater* updater, std::function<void(const events::UpdateStatus&)> emit)
      : runtime_(NewUpdateRuntime(updater)), emit_(std::move(emit)) {}
  updatersvc::UpdateRuntime* Updater() override { return runtime_.get(); }
  void EmitStatus(const events::UpdateStatus& status) override {
    if (emit_) emit_(status);
  }

 private:
  const std::unique_ptr<updatersvc::UpdateRuntime> runtime_;
  const std::function<void(const events::UpdateStatus&)> emit_;
};

// Initialises `updater` with a provider from `factory` when the build can update itself;
// returns the provider's control, or null when it declined (each refusal is one warning of the
// "updater" logger).
std::shared_ptr<updatersvc::ProviderControl> InitUpdater(
    updater::Updater* updater, std::string_view build_version, std::string_view server_url,
    std::string_view public_key, std::function<void(const updatersvc::Progress&)> progress,
    const FeedProviderFactory& factory = NewFeedProvider);

}  // namespace fenwyr::app
