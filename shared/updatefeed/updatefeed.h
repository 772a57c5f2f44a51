#pragma once

// The update feed's documents: the channel index, the release reference and the manifest, their
// JSON form and the strict rules every document must pass before the client uses it.
//
// Decoding (Parse*) and validation (Validate) are separate steps with separate errors, so the
// provider can say which one failed. Neither touches a file or the network. Error texts carry no
// package prefix: they nest ("currentRelease: manifest: digest: must contain ..."), and the caller
// puts its own in front.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace fenwyr::updatefeed {

inline constexpr std::string_view kChannelSchema = "fenwyr.updatefeed/channel/v1";
inline constexpr std::string_view kReleaseSchema = "fenwyr.updatefeed/release/v1";
inline constexpr std::string_view kManifestSchema = "fenwyr.updatefeed/manifest/v1";
inline constexpr std::string_view kChunkingScheme = "fastcdc-v1";

// The platform and architecture words of this build, as the feed names releases.
inline constexpr std::string_view kClientPlatform = "linux";
#if defined(__x86_64__)
inline constexpr std::string_view kClientArch = "amd64";
#elif defined(__aarch64__)
inline constexpr std::string_view kClientArch = "arm64";
#else
#error "unsupported processor architecture"
#endif

// Where a release's manifest lies and what its bytes must hash to.
struct ManifestRef {
  std::string digest;          // "digest": SHA-256 of the manifest document, lower-case hex
  std::string path;            // "path": relative to the feed root
  int64_t size = 0;            // "size": bytes of the manifest document
  std::string signature_path;  // "signaturePath"

  base::Status Validate() const;
};

// A stand-alone installer of the release; validated with it, otherwise unused by the client.
struct Installer {
  std::string file_name;       // "fileName"
  std::string path;            // "path"
  int64_t size = 0;            // "size"
  std::string sha256;          // "sha256"
  std::string signature;       // "signature": Base64 of 64 Ed25519 bytes
  std::string signature_path;  // "signaturePath"

  base::Status Validate() const;
};

// The release reference document, also embedded in the channel index.
struct ReleaseRef {
  std::string schema;         // "schema"
  std::string version;        // "version": canonical SemVer 2.0.0
  std::string platform;       // "platform"
  std::string arch;           // "arch"
  ManifestRef manifest;       // "manifest"
  Installer installer;        // "installer"
  std::string release_notes;  // "releaseNotes": left out of the JSON when empty; not validated

  base::Status Validate() const;
};

// The channel index document.
struct ChannelIndex {
  std::string schema;           // "schema"
  std::string channel;          // "channel"
  uint64_t generation = 0;      // "generation"
  std::string updated_at;       // "updatedAt": canonical RFC 3339
  std::string current_version;  // "currentVersion"
  ReleaseRef current_release;   // "currentRelease"

  base::Status Validate() const;
};

// The executable that the chunks rebuild.
struct Artifact {
  std::string file_name;  // "fileName"
  int64_t size = 0;       // "size"
  std::string sha256;     // "sha256"
  std::string signature;  // "signature"

  base::Status Validate() const;
};

// How the executable was cut; validated, never used to cut anything here.
struct Chunking {
  std::string scheme;         // "scheme"
  int64_t min_size = 0;       // "minSize"
  int64_t avg_size = 0;       // "avgSize"
  int64_t max_size = 0;       // "maxSize"
  int64_t normalization = 0;  // "normalization"

  base::Status Validate() const;
};

struct Chunk {
  int64_t index = 0;           // "index"
  int64_t offset = 0;          // "offset"
  int64_t raw_size = 0;        // "rawSize"
  int64_t encoded_size = 0;    // "encodedSize"
  std::string sha256;          // "sha256": of the raw bytes
  std::string encoded_sha256;  // "encodedSha256": of the published block
  std::string path;            // "path": of the published block

  base::Status Validate() const;
};

// The manifest document.
struct Manifest {
  std::string schema;         // "schema"
  std::string version;        // "version"
  std::string platform;       // "platform"
  std::string arch;           // "arch"
  Artifact artifact;          // "artifact"
  Chunking chunking;          // "chunking"
  std::vector<Chunk> chunks;  // "chunks", in file order

  base::Status Validate() const;
};

// Decoding of a document's exact bytes. Keys not listed above are ignored (their values must
// still be well-formed JSON) and a missing key or a null leaves its field empty; everything else
// that a different reader could take differently is refused: text that is not UTF-8, a byte order
// mark, a key twice in one object, a value of the wrong type, a number that is not an integer of
// the field's range, nesting deeper than 64 levels, anything after the document.
base::Result<ChannelIndex> ParseChannelIndex(std::string_view json);
base::Result<ReleaseRef> ParseReleaseRef(std::string_view json);
base::Result<Manifest> ParseManifest(std::string_view json);

// Compact JSON with the keys in the order of the fields above ("releaseNotes" left out when
// empty), '<', '>' and '&' escaped; what the Parse functions read back unchanged.
std::string ToJSON(const ChannelIndex& doc);
std::string ToJSON(const ReleaseRef& doc);
std::string ToJSON(const Manifest& doc);

// The value rules, each returning the first failure.
base::Status ValidateSemVer(std::string_view version);
base::Status ValidateChannel(std::string_view channel);
base::Status ValidatePlatform(std::string_view platform);
base::Status ValidateArch(std::string_view arch);
base::Status ValidateDigest(std::string_view digest);
base::Status ValidateSignature(std::string_view signature);
base::Status ValidateFileName(std::string_view name);
base::Status ValidateRelativePath(std::string_view path);
// Whether `text` is an RFC 3339 time written exactly as its canonical form: seconds, a fraction
// only when not zero and without trailing zeros, "Z" for a zero offset.
bool IsCanonicalRFC3339(std::string_view text);

}  // namespace fenwyr::updatefeed
