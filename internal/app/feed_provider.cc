/*
 * Puts the self-update feed behind the interfaces of the updater and the update coordinator.
 * NewFeedProvider builds the inner provider from the options and hands out one adapter for both
 * roles. Check translates a found release and attaches the feed's own record, which Download needs
 * back, so a release has to pass from the one to the other intact. Progress travels the opposite
 * way and is converted before it reaches the caller's callback.
 */
#include <memory>
#include <utility>

#include "internal/app/updater_bootstrap.h"
#include "internal/update/selfupdate/selfupdate.h"

namespace fenwyr::app {
namespace {

// The feed provider as the updater calls it; the feed's own release record rides along to
// Download unchanged.
class FeedAdapter : public updater::Provider, public updatersvc::ProviderControl {
 public:
  explicit FeedAdapter(std::unique_ptr<selfupdate::Provider> inner) : inner_(std::move(inner)) {}

  std::string Name() const override { return inner_->Name(); }

  base::Result<std::optional<updater::Release>> Check(
      const base::Context& ctx, const updater::CheckRequest& request) override {
    auto found = inner_->Check(ctx, {request.current_version, request.platform, request.arch});
    if (!found) return base::Fail(found.error());
    // An empty optional is a successful check that found no release; only a failed check is an
    // error.
    if (!found->has_value()) return std::optional<updater::Release>();
    // The release is moved out of found here, so everything below reads from feed.
    auto feed = std::make_shared<const selfupdate::Release>(std::move(**found));
    updater::Release r;
    r.version = feed->version;
    r.artifact_size = feed->artifact.size;
    r.verification = updater::Release::Verification{
        feed->verification.digest_algorithm, feed->verification.digest,
        feed->verification.signature_algorithm, feed->verification.signature};
    // Shared ownership keeps the feed's record alive for as long as a copy of this release exists,
    // even after Check returns.
    r.provider_data = feed;
    return std::optional<updater::Release>(std::move(r));
  }

  base::Status Download(const base::Context& ctx, const updater::Release& release,
                        const std::string& output_path,
                        const updater::ByteProgress& on_bytes) override {
    // The pointer carries no type, so provider_data must be the record Check stored. A release
    // without one is refused before it is dereferenced.
    const auto* feed = static_cast<const selfupdate::Release*>(release.provider_data.get());
    if (feed == nullptr) return base::Fail("updater: release was not found by the update feed");
    return inner_->Download(ctx, *feed, output_path, on_bytes);
  }

  void Installed() override { inner_->Installed(); }

  void SetTargetVersion(std::string_view version) override { inner_->SetTargetVersion(version); }

 private:
  const std::unique_ptr<selfupdate::Provider> inner_;
};

updatersvc::Progress ToCoordinatorProgress(const selfupdate::Progress& p) {
  return {.stage = p.stage,
          .percent = ProgressPercent(p.current, p.total),
          .current = p.current,
          .total = p.total,
          .reused_bytes = p.reused_bytes,
          .downloaded_bytes = p.downloaded_bytes,
          .network_total_bytes = p.network_total_bytes,
          .payload_written_bytes = p.payload_written_bytes,
          .payload_total_bytes = p.payload_total_bytes,
          .resumable = p.resumable};
}

}  // namespace

base::Result<FeedProvider> NewFeedProvider(const FeedProviderOptions& options) {
  selfupdate::Options o;
  o.base_url = options.base_url;
  o.public_key = options.public_key;
  o.executable = options.executable;
  o.cache_dir = options.cache_dir;
  o.request_timeout = std::chrono::seconds(30);
  if (options.progress) {
    // Copies the callback, since options is only a reference and reports come after this function
    // returns. Without a callback o.progress stays unset, so no empty function gets called.
    o.progress = [fn = options.progress](const selfupdate::Progress& p) {
      fn(ToCoordinatorProgress(p));
    };
  }
  auto inner = selfupdate::Provider::New(std::move(o));
  if (!inner) return base::Fail(inner.error());
  auto adapter = std::make_shared<FeedAdapter>(std::move(*inner));
  // Both roles share one object, so a target version set through the control reaches the same
  // inner provider that checks and downloads.
  return FeedProvider{adapter, adapter};
}

}  // namespace fenwyr::app
