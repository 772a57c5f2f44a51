#pragma once

// The update provider: finds the release to install in the signed update feed below the service's
// base URL (Check) and rebuilds its executable from content-defined chunks (Download), taking
// every chunk it can from the installed executable and fetching the rest, resumably.
//
// Nothing is trusted that the update-signing key did not sign: every feed document comes with a
// detached Ed25519 signature over the SHA-256 of its exact bytes, every chunk is checked against
// the digests of the signed manifest, and the rebuilt executable against the manifest's artifact
// digest and signature before it appears under its name. No URL is followed that leaves the feed
// root (the base URL's path + "/update/v1/") on the base URL's origin, redirects included.
//
// Versions are never rolled back on the server's word: a release older than the running version
// (or the same version under another name) is accepted only when the user chose it
// (AllowOlderRelease); SetTargetVersion, which the server's update directive drives, cannot.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "shared/updatefeed/updatefeed.h"

namespace fenwyr::selfupdate {

// One progress report. Stages, in the order they occur: "checking" (start of every Check);
// "verifying-basis" (the installed executable proved to be a signed release, before it is cut
// into chunks); "scanning" (after the cache lookup: Current = reused bytes of Total = artifact
// size); "downloading" (after every block received, from any of the download's workers, not
// necessarily in order: Current = downloaded bytes of Total = bytes to fetch; Resumable when the
// transfer continues an earlier partial one); "reconstructing" (once at 0, then after every chunk
// written); "complete" (the artifact verified and in place).
struct Progress {
  std::string stage;
  int64_t current = 0;
  int64_t total = 0;
  int64_t reused_bytes = 0;
  int64_t downloaded_bytes = 0;
  int64_t network_total_bytes = 0;
  int64_t payload_written_bytes = 0;
  int64_t payload_total_bytes = 0;
  bool resumable = false;
};
// Called on the caller's thread during Check, and from up to four threads at once during
// Download: it must be safe for that.
using ProgressFunc = std::function<void(const Progress&)>;
// Bytes of the executable written so far, and its size; after every chunk written.
using ByteProgressFunc = std::function<void(int64_t written, int64_t total)>;

struct Options {
  // The service's base URL; the feed root is its path + "/update/v1/".
  std::string base_url;
  // The update-signing key: 32 raw Ed25519 bytes, or a SubjectPublicKeyInfo in DER or PEM.
  std::string public_key;
  // Root of the chunk cache; empty: the executable's path + ".update-cas".
  std::string cache_dir;
  // The installed executable that is to be replaced; empty: this process's own.
  std::string executable;
  // Empty: "linux", the only platform this build serves. Empty arch: this machine's.
  std::string platform;
  std::string arch;
  ProgressFunc progress;
  // A feed document's whole request, redirects included.
  std::chrono::milliseconds request_timeout{30000};
  // A chunk transfer fails when nothing arrives for this long, and when it takes longer than this
  // plus its size at kMinimumChunkRate (a whole chunk may take longer than request_timeout on a
  // slow line; what arrived is kept for the next attempt).
  std::chrono::milliseconds stall_timeout{30000};
};

// The slowest a chunk may arrive, in bytes a second: a server that keeps a chunk trickling in
// does not hold a download, nor the client's quit, for longer than that allows.
inline constexpr int64_t kMinimumChunkRate = 8192;

// What Check is asked about: the running client's version. Platform and architecture are the
// provider's own; the fields are there for the updater's record and ignored.
struct CheckRequest {
  std::string current_version;
  std::string platform;
  std::string arch;
};

// A release Check found, handed back unchanged to Download.
struct Release {
  std::string version;             // as the release document writes it
  std::string channel = "stable";  // also when a target version is pinned
  struct Artifact {
    std::string file_name;
    int64_t size = 0;
    std::string platform;
    std::string arch;
  } artifact;
  struct Verification {
    std::string digest_algorithm;     // "sha256"
    std::string digest;               // 32 bytes
    std::string signature_algorithm;  // "ed25519"
    std::string signature;            // 64 bytes
  } verification;
  // The hand-off from Check to Download.
  struct Metadata {
    std::optional<updatefeed::ReleaseRef> release;  // the verified release document
    std::optional<updatefeed::Manifest> manifest;   // the verified manifest
    std::string manifest_url;
    std::string current_version;  // canonical form of the version Check was asked about
  } metadata;
};

// Trimmed, one leading lower-case "v" removed: the form every version comparison uses.
std::string CanonicalVersion(std::string_view version);

class Provider {
 public:
  static base::Result<std::unique_ptr<Provider>> New(Options options);
  ~Provider();
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  // "fenwyr".
  std::string Name() const;

  // The version the next Check must deliver exactly (the server directive's target); empty
  // follows the stable channel. It never allows an older release.
  void SetTargetVersion(std::string_view version);
  // The user's explicit choice of an older release (a downgrade they asked for in the
  // interface): that exact version is accepted by Check and Download although it is not newer
  // than the running one. Empty withdraws the choice. Never call it on the server's word.
  void AllowOlderRelease(std::string_view version);

  // The release to install, or nullopt when there is nothing newer (or the installed executable
  // already is the release). Every document on the way is verified. A pinned target that is not
  // newer than the running version is refused with an error unless the user chose it; a stable
  // channel that is not ahead of this build has nothing to install.
  base::Result<std::optional<Release>> Check(const base::Context& ctx, const CheckRequest& request);

  // Rebuilds the release's executable at `output_path`: chunks of the installed executable (when
  // it proves to be a signed release) and of the cache are reused, the rest fetched by four
  // workers, resumably, each verified. The file appears (mode 0755, flushed to disk) only once
  // its size, digest and signature are verified; on any failure nothing is left at
  // `output_path` that was not there before, and no temporary file stays behind.
  base::Status Download(const base::Context& ctx, const Release& release,
                        const std::string& output_path, const ByteProgressFunc& on_bytes = nullptr);

  // The running release is installed for good: its blocks in the cache go (the installed
  // executable is the next download's basis), the parts of an unfinished download stay.
  void Installed();

  const std::string& cache_dir() const;
  const std::string& executable() const;
  const std::string& platform() const;
  const std::string& arch() const;
  // The feed root, "scheme://host/.../update/v1/".
  std::string FeedRoot() const;

  // The internals, for the package's own files and tests.
  class Impl;
  Impl& impl() { return *impl_; }

 private:
  explicit Provider(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace fenwyr::selfupdate
