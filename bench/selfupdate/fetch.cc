// Checks for one pinned release and downloads it the way the client does, for
// bench/selfupdate/run.sh:
//
//   fenwyr_selfupdate_fetch BASE_URL PUBLIC_KEY.pem INSTALLED CACHE_DIR CURRENT TARGET OUT
//
// Prints "reused R downloaded D network N" (bytes reused from the installed build and the cache,
// bytes received, bytes the chunks to fetch amount to). Exits 1 on failure, 3 when there is
// nothing to install.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>

#include "internal/base/context.h"
#include "internal/update/selfupdate/selfupdate.h"
#include "internal/utils/filex/filex.h"

int main(int argc, char** argv) {
  using namespace fenwyr;
  if (argc != 8) {
    std::fprintf(stderr,
                 "usage: fenwyr_selfupdate_fetch BASE_URL PUBLIC_KEY.pem INSTALLED CACHE_DIR "
                 "CURRENT TARGET OUT\n");
    return 2;
  }
  auto key = filex::ReadFile(argv[2]);
  if (!key) {
    std::fprintf(stderr, "%s\n", key.error().message().c_str());
    return 1;
  }
  std::atomic<int64_t> reused{0};
  std::atomic<int64_t> downloaded{0};
  std::atomic<int64_t> network{0};
  selfupdate::Options o;
  o.base_url = argv[1];
  o.public_key = *key;
  o.executable = argv[3];
  o.cache_dir = argv[4];
  o.progress = [&](const selfupdate::Progress& p) {
    if (p.stage == "scanning") reused = p.reused_bytes;
    if (p.stage == "downloading") {
      int64_t seen = downloaded.load();
      while (p.downloaded_bytes > seen &&
             !downloaded.compare_exchange_weak(seen, p.downloaded_bytes)) {
      }
      network = p.network_total_bytes;
    }
  };
  auto provider = selfupdate::Provider::New(std::move(o));
  if (!provider) {
    std::fprintf(stderr, "%s\n", provider.error().message().c_str());
    return 1;
  }
  (*provider)->SetTargetVersion(argv[6]);
  auto release = (*provider)->Check(base::Context::Background(), {argv[5], "", ""});
  if (!release) {
    std::fprintf(stderr, "check: %s\n", release.error().message().c_str());
    return 1;
  }
  if (!*release) {
    std::fprintf(stderr, "nothing to install\n");
    return 3;
  }
  if (auto st = (*provider)->Download(base::Context::Background(), **release, argv[7]); !st) {
    std::fprintf(stderr, "download: %s\n", st.error().message().c_str());
    return 1;
  }
  std::printf("reused %lld downloaded %lld network %lld\n", static_cast<long long>(reused.load()),
              static_cast<long long>(downloaded.load()), static_cast<long long>(network.load()));
  return 0;
}
