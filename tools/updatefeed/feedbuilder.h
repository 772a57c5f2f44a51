#pragma once

// Builds an update feed on disk for tests and benchmarks: cuts a build into content-defined
// chunks, encodes and stores each block, and writes the manifest, the release document and the
// stable channel index, each with a detached Ed25519 signature (over the SHA-256 of the
// document's bytes) made with a PEM private key such as `openssl genpkey -algorithm ed25519`
// writes. The directory it fills is what a server publishes as <base URL>/update/v1/.
//
// Layout below the feed root:
//   channels/stable/<platform>/<arch>.json                 the channel index
//   releases/<version>/release.json                        the release document (or, as asked,
//   releases/<version>/basis-release.json                  under one of the other two names)
//   releases/<version>/<platform>/<arch>.json
//   releases/<version>/<platform>/<arch>/manifest.json     the manifest
//   releases/<version>/<platform>/<arch>/<file name>       the whole build, as the installer
//   chunks/<2 hex digits>/<62 hex digits>.zst              blocks, named by their raw SHA-256
// and beside each document and the installer its signature, the same name + ".sig" (Base64).

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "shared/updatefeed/updatefeed.h"

namespace fenwyr::feedbuilder {

// The Ed25519 signature of `message` (64 bytes) with the PEM private key in `key_file`.
base::Result<std::string> Sign(const std::string& key_file, std::string_view message);
// The signature of the SHA-256 digest of `data`: how documents and artifacts are signed.
base::Result<std::string> SignDigestOf(const std::string& key_file, std::string_view data);

enum class ReleaseDocument { kRelease, kBasisRelease, kPlatform };

struct ReleaseOptions {
  std::string feed_root;  // the directory served as the feed root
  std::string key_file;   // PEM Ed25519 private key
  std::string artifact;   // the build to publish
  std::string version;
  std::string platform = std::string(updatefeed::kClientPlatform);
  std::string arch = std::string(updatefeed::kClientArch);
  std::string file_name;  // empty: the artifact's own
  ReleaseDocument document = ReleaseDocument::kRelease;
  bool set_channel = true;  // point the stable channel at this release
  // Also publish the whole build as the release's installer (the client never fetches it; a
  // benchmark leaves it out to save the disk).
  bool write_installer = true;
};

// What was published; change it and write it again with WriteDocuments to make feeds that differ
// from what the build says (a test's wrong digest, say).
struct Published {
  updatefeed::ReleaseRef release;
  updatefeed::Manifest manifest;
  std::string release_path;  // relative to the feed root
  std::string index_path;
  std::string manifest_path;
};

base::Result<Published> PublishRelease(const ReleaseOptions& options);

// Writes the manifest, then the release document with the manifest's digest and size, then (when
// asked) the channel index, each signed.
base::Status WriteDocuments(const std::string& feed_root, const std::string& key_file,
                            Published* published, bool set_channel);

// Writes `bytes` at `rel` below the feed root and its Base64 signature at `rel` + ".sig".
base::Status WriteSigned(const std::string& feed_root, const std::string& key_file,
                         const std::string& rel, std::string_view bytes);

// Where a release document of `version` lies under each name.
std::string ReleaseDocumentPath(std::string_view version, ReleaseDocument document,
                                std::string_view platform, std::string_view arch);

}  // namespace fenwyr::feedbuilder
