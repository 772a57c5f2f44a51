// fenwyr-updatefeed: publishes a build as a signed release in an update feed directory.
//
//   fenwyr-updatefeed --feed DIR --key KEY.pem --artifact BUILD --version 1.2.0
//                     [--platform linux] [--arch amd64] [--file-name NAME]
//                     [--document release|basis-release|platform] [--no-channel]
//                     [--no-installer]
//
//   fenwyr-updatefeed --chunks FILE
//
// The key is a PEM Ed25519 private key (openssl genpkey -algorithm ed25519 -out KEY.pem); the
// client verifies with its public half (openssl pkey -in KEY.pem -pubout). Prints the release's
// chunk count, artifact size and the sum of its distinct encoded blocks. With --chunks, lists the
// chunks the client would cut FILE into and writes nothing.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>
#include <string_view>

#include "internal/update/updatechunks/chunks.h"
#include "tools/updatefeed/feedbuilder.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: fenwyr-updatefeed --feed DIR --key KEY.pem --artifact BUILD --version V\n"
               "       [--platform P] [--arch A] [--file-name NAME]\n"
               "       [--document release|basis-release|platform] [--no-channel]\n"
               "       [--no-installer]\n"
               "       fenwyr-updatefeed --chunks FILE\n");
  return 2;
}

}  // namespace

// --chunks FILE: the chunks the client's scan cuts FILE into, one "offset length sha256" a line.
int ListChunks(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(path);
    return 1;
  }
  auto st = fenwyr::updatechunks::Scan(
      fenwyr::updatechunks::FileReader(fd),
      [](std::string_view, const fenwyr::updatechunks::ScanChunk& c) -> fenwyr::base::Status {
        std::printf("%lld %lld %s\n", static_cast<long long>(c.offset),
                    static_cast<long long>(c.length), c.hash.String().c_str());
        return fenwyr::base::Ok();
      });
  ::close(fd);
  if (!st) {
    std::fprintf(stderr, "fenwyr-updatefeed: %s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}

int main(int argc, char** argv) {
  using fenwyr::feedbuilder::ReleaseDocument;
  if (argc == 3 && std::string_view(argv[1]) == "--chunks") return ListChunks(argv[2]);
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
