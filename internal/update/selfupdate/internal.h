#pragma once

// The provider's inner pieces, shared by the package's sources and its tests.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/header.h"
#include "internal/base/mutex.h"
#include "internal/connect/curl_handles.h"
#include "internal/update/selfupdate/selfupdate.h"
#include "internal/update/updatechunks/chunks.h"
#include "shared/updatefeed/updatefeed.h"

namespace fenwyr::selfupdate {

// ---- URLs ------------------------------------------------------------------------------------

// A URL or URL reference, split as written. The path keeps its escapes (`path`); DecodedPath()
// is what it names.
struct URL {
  std::string scheme;
  std::string opaque;  // "scheme:opaque" without "//"
  bool has_user = false;
  std::string user;
  std::string host;          // with the port, if any
  std::string path;          // escaped, as written
  bool force_query = false;  // a "?" with nothing after it
  std::string query;
  bool has_fragment = false;
  std::string fragment;

  std::string String() const;
  std::string DecodedPath() const;
};

// Parses a URL reference (absolute or relative). Refused: control characters, malformed
// escapes, a bad host or port, a relative reference whose first segment holds a colon.
base::Result<URL> ParseURL(std::string_view text);
// Standard reference resolution, dot segments removed.
URL ResolveReference(const URL& base, const URL& ref);
// The lexical cleaning of a slash-separated path: duplicate slashes collapsed, "." removed, ".."
// resolved, no trailing slash; "" becomes ".".
std::string CleanPath(std::string_view path);
// The default escaping of a decoded path.
std::string EscapePath(std::string_view decoded);
// Whether the path's escaping differs from the default one for what it decodes to.
bool IsEncodedPathForm(std::string_view escaped_path);

// Same scheme and host (port included), letter case aside, and no user information on either.
bool SameRedirectOrigin(const URL& a, const URL& b);
// The trusted URL rule: `u` on `base`'s origin, neither opaque nor in an encoded form nor with a
// fragment, with a clean path at or below `base`'s path.
base::Status ValidateTrustedUpdateURL(const URL& base, const URL& u);

// ---- HTTP ------------------------------------------------------------------------------------

struct ResponseHead {
  int status = 0;
  base::Header header;
  int64_t content_length = -1;  // -1: not declared
  URL url;                      // the request that produced this response
};
using HeadHandler = std::function<base::Status(const ResponseHead&)>;
using BodyHandler = std::function<base::Status(std::string_view)>;
// Asked before each redirect is followed, with the chain of requests already sent.
using RedirectCheck = std::function<base::Status(const URL& next, const std::vector<URL>& via)>;

struct GetOptions {
  base::Header header;
  std::chrono::milliseconds overall{0};  // the whole request with its redirects; 0: none
  std::chrono::milliseconds stall{0};    // fails when nothing arrives this long; 0: none
  RedirectCheck redirect_check;          // none: redirects are not followed
};

// GET over libcurl, one at a time; its requests reuse its connections. Redirects are followed
// here, not by libcurl, each only after the check agrees. The response body is handed over as it
// arrives, never decoded (no content coding is asked for).
class Fetcher {
 public:
  Fetcher();
  ~Fetcher();
  Fetcher(const Fetcher&) = delete;
  Fetcher& operator=(const Fetcher&) = delete;

  // Errors: a handler's or the redirect check's own; the context's when it finished first; else
  // the transport's ("unexpected EOF" for a body cut short of its declared length).
  base::Status Get(const base::Context& ctx, const URL& url, const GetOptions& options,
                   const HeadHandler& on_head, const BodyHandler& on_body);

 private:
  connect::CurlMulti multi_;
};

// ---- Keys, signatures, digests ----------------------------------------------------------------

// 32 raw bytes as they are, else a SubjectPublicKeyInfo (DER, or the first PEM block) of an
// Ed25519 key; the 32 key bytes.
base::Result<std::string> ParsePublicKey(std::string_view bytes);
// Plain Ed25519 (no pre-hash, no context).
bool VerifyEd25519(std::string_view public_key, std::string_view message,
                   std::string_view signature);
// Base64 with padding, Base64 without, hexadecimal: the first giving 64 bytes.
base::Result<std::string> DecodeSignature(std::string_view text);
// Trimmed hexadecimal of exactly 32 bytes.
base::Result<std::string> DecodeHash(std::string_view text);
std::string SHA256(std::string_view data);

// ---- Versions ----------------------------------------------------------------------------------

// The order of two canonical versions: below 0 when a is older than b, 0 when they are the same
// version, above 0 when a is newer; nullopt when either is not a version. SemVer precedence,
// then build metadata compared like pre-release identifiers, none first, so that the patch
// builds of a version ("+patch.2") follow it and each other.
std::optional<int> CompareVersions(std::string_view a, std::string_view b);

// ---- Chunks
// --------------------------------------------------------------------------------------

inline constexpr int kDownloadWorkers = 4;
inline constexpr int64_t kMaxDocumentBytes = 8388608;
inline constexpr int64_t kMaxSignatureBytes = 4096;

// Shared by the workers of one download.
struct TransferCounters {
  std::atomic<int64_t> downloaded{0};
  int64_t network_total = 0;
};

// The manifest's chunks, checked, with one record per distinct raw hash.
struct ChunkPlan {
  std::vector<updatechunks::Hash> hashes;  // one per manifest chunk, in order
  std::vector<updatefeed::Chunk> unique;   // first record of each hash, in order of first use
};
base::Result<ChunkPlan> DeduplicateChunks(const std::vector<updatefeed::Chunk>& chunks);
bool SameChunkObject(const updatefeed::Chunk& a, const updatefeed::Chunk& b);
// The current version, then its earlier patch builds when the target is one of them.
std::vector<std::string> SignedBasisVersions(std::string_view current, std::string_view target);

base::Status ValidateContentRange(std::string_view header, int64_t offset, int64_t encoded_size);
base::Result<int64_t> ParseDecimal(std::string_view text);
// The size of the part file, 0 when there is none; refused when it is not a regular file.
base::Result<int64_t> ResumablePartSize(const std::string& path);
// Whether the file has `size` bytes whose SHA-256 is the hexadecimal `digest`.
base::Result<bool> FileSHA256Equals(const base::Context& ctx, const std::string& path, int64_t size,
                                    std::string_view digest);

// The kept errors of a search, one per line.
std::string JoinLines(const std::vector<std::string>& lines);

// The rebuilt executable goes to a sink; a file sink publishes it only when told to.
using ChunkSink = std::function<base::Status(std::string_view)>;

class Provider::Impl {
 public:
  Impl() = default;

  // Construction and the fields fixed by it.
  URL base;
  std::string public_key;  // 32 bytes
  std::string cache_dir;
  std::string executable;
  std::string platform;
  std::string arch;
  ProgressFunc progress;
  std::chrono::milliseconds request_timeout{30000};
  std::chrono::milliseconds stall_timeout{30000};

  void Report(const Progress& p) const {
    if (progress) progress(p);
  }

  // Feed access.
  // Options of a request to the feed: redirects followed after CheckRedirect.
  GetOptions FeedRequest() const;
  base::Status CheckRedirect(const URL& next, const std::vector<URL>& via) const;
  base::Result<URL> SameOriginURL(std::string_view reference) const;
  base::Status ValidateResponseURL(const URL& final_url) const;
  URL Endpoint(const std::vector<std::string>& elements) const;
  std::vector<URL> ReleaseCandidateURLs(std::string_view version) const;
  base::Result<std::string> Get(const base::Context& ctx, Fetcher& fetcher, const URL& url,
                                int64_t limit) const;
  base::Result<std::string> FetchSigned(const base::Context& ctx, Fetcher& fetcher,
                                        const URL& document, std::string_view signature_ref) const;
  struct ManifestAt {
    URL url;
    updatefeed::Manifest manifest;
  };
  base::Result<ManifestAt> FetchManifest(const base::Context& ctx, Fetcher& fetcher,
                                         const updatefeed::ManifestRef& ref) const;
  struct ReleaseAt {
    updatefeed::ReleaseRef release;
    updatefeed::Manifest manifest;
    URL manifest_url;
  };
  base::Result<ReleaseAt> FetchReleaseAt(const base::Context& ctx, Fetcher& fetcher,
                                         std::string_view version, const URL& url) const;
  base::Result<ReleaseAt> FetchReleaseCandidate(const base::Context& ctx, Fetcher& fetcher,
                                                std::string_view version) const;
  base::Status VerifyArtifactSignature(const updatefeed::Artifact& artifact) const;

  // Whether a release of `version` may replace the running `current`, both canonical.
  base::Status AllowedOver(std::string_view version, std::string_view current,
                           std::string_view allowed_older) const;

  // Chunk transfer.
  base::Status DownloadChunk(const base::Context& ctx, Fetcher& fetcher, TransferCounters* counters,
                             const updatefeed::Chunk& chunk) const;
  base::Result<URL> ChunkURL(const updatefeed::Chunk& chunk) const;
  // True: the server refused the range and the part must start over.
  base::Result<bool> FetchChunkPart(const base::Context& ctx, Fetcher& fetcher, const URL& url,
                                    const std::string& part_path, int64_t offset,
                                    TransferCounters* counters,
                                    const updatefeed::Chunk& chunk) const;
  base::Status PublishChunkPart(const std::string& part_path, const updatechunks::Hash& hash,
                                const updatefeed::Chunk& chunk) const;

  // Download.
  base::Status PrepareBasis(const base::Context& ctx, const Release& release, const ChunkPlan& plan,
                            bool* used) const;
  base::Result<bool> SignedBasisMatches(const base::Context& ctx, Fetcher& fetcher,
                                        std::string_view version) const;
  base::Status DownloadMissing(const base::Context& ctx,
                               const std::vector<updatefeed::Chunk>& missing) const;
  // Steps up to the reconstruction, then every chunk in order into `sink`: the SHA-256 of what
  // it wrote (which matched the manifest's) and the bytes it reused.
  struct Rebuilt {
    std::string digest;
    int64_t reused = 0;
  };
  base::Result<Rebuilt> Rebuild(const base::Context& ctx, const Release& release,
                                const ChunkSink& sink, const ByteProgressFunc& on_bytes) const;

  mutable base::SharedMutex mu;
  std::string target_version GUARDED_BY(mu);
  std::string allowed_older GUARDED_BY(mu);
};

}  // namespace fenwyr::selfupdate
