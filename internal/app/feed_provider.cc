#include "internal/app/updater_bootstrap.h"

namespace fenwyr::app {

base::Result<FeedProvider> NewFeedProvider(const FeedProviderOptions&) {
  return base::Fail("the update feed provider is not part of this build");
}

}  // namespace fenwyr::app
