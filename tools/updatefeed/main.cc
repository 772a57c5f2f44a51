// fenwyr-updatefeed: publishes a build as a signed release in an update feed directory.
//
//   fenwyr-updatefeed --feed DIR --key KEY.pem --artifact BUILD --version 1.2.0
//                     [--platform linux] [--arch amd64] [--file-name NAME]
//                     [--document release|basis-release|platform] [--no-channel]
//                     [--no-installer]
//
// The key is a PEM Ed25519 private key (openssl genpkey -algorithm ed25519 -out KEY.pem); the
// client verifies with its public half (openssl pkey -in KEY.pem -pubout). Prints the release's
// chunk count, artifact size and the sum of its distinct encoded blocks.

#include <cstdio>
#include <set>
#include <string>
#include <string_view>

#include "tools/updatefeed/feedbuilder.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: fenwyr-updatefeed --feed DIR --key KEY.pem --artifact BUILD --version V\n"
               "       [--platform P] [--arch A] [--file-name NAME]\n"
               "       [--document release|basis-release|platform] [--no-channel]\n"
               "       [--no-installer]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using fenwyr::feedbuilder::ReleaseDocument;
  fenwyr::feedbuilder::ReleaseOptions o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--no-channel") {
      o.set_channel = false;
      continue;
    }
    if (arg == "--no-installer") {
      o.write_installer = false;
      continue;
    }
    if (i + 1 >= argc) return Usage();
    const std::string value = argv[++i];
    if (arg == "--feed") {
      o.feed_root = value;
    } else if (arg == "--key") {
      o.key_file = value;
    } else if (arg == "--artifact") {
      o.artifact = value;
    } else if (arg == "--version") {
      o.version = value;
    } else if (arg == "--platform") {
      o.platform = value;
    } else if (arg == "--arch") {
      o.arch = value;
    } else if (arg == "--file-name") {
      o.file_name = value;
    } else if (arg == "--document") {
      if (value == "release") {
        o.document = ReleaseDocument::kRelease;
      } else if (value == "basis-release") {
        o.document = ReleaseDocument::kBasisRelease;
      } else if (value == "platform") {
        o.document = ReleaseDocument::kPlatform;
      } else {
        return Usage();
      }
    } else {
      return Usage();
    }
  }
  if (o.feed_root.empty() || o.key_file.empty() || o.artifact.empty() || o.version.empty()) {
    return Usage();
  }
  auto published = fenwyr::feedbuilder::PublishRelease(o);
  if (!published) {
    std::fprintf(stderr, "fenwyr-updatefeed: %s\n", published.error().message().c_str());
    return 1;
  }
  int64_t encoded = 0;
  std::set<std::string> distinct;
  for (const auto& c : published->manifest.chunks) {
    if (distinct.insert(c.sha256).second) encoded += c.encoded_size;
  }
  std::printf("chunks %zu size %lld encoded %lld\n", published->manifest.chunks.size(),
              static_cast<long long>(published->manifest.artifact.size),
              static_cast<long long>(encoded));
  return 0;
}
