#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/ids.h"
#include "internal/base/strings.h"
#include "internal/update/selfupdate/internal.h"
#include "shared/updatefeed/updatefeed.h"

namespace fenwyr::selfupdate {
namespace {

using base::Error;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

constexpr size_t kReadBlock = 65536;
constexpr size_t kRawSignatureSize = 64;

Status Wrapped(std::string_view prefix, const Status& st) {
  if (st) return Ok();
  return Fail(Error::Wrap(prefix, st.error()));
}

Result<std::string> OwnExecutable() {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return Fail(base::ErrnoError("selfupdate: executable", errno));
  if (static_cast<size_t>(n) == buf.size()) return Fail("selfupdate: executable: path too long");
  buf.resize(static_cast<size_t>(n));
  return buf;
}

}  // namespace

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

// ---- URLs of the feed ---------------------------------------------------------------------------

GetOptions Provider::Impl::FeedRequest() const {
  GetOptions options;
  options.redirect_check = [this](const URL& next, const std::vector<URL>& via) {
    return CheckRedirect(next, via);
  };
  return options;
}

Status Provider::Impl::CheckRedirect(const URL& next, const std::vector<URL>& via) const {
  if (via.empty()) return Fail("selfupdate: redirect chain missing origin request");
  const URL& previous = via.back();
  if (!SameRedirectOrigin(previous, next)) {
    return Fail("selfupdate: redirect rejected: origin changed from " + previous.String() + " to " +
                next.String());
  }
  if (auto st = ValidateTrustedUpdateURL(base, next); !st) {
    return Fail(Error::Wrap("selfupdate: redirect rejected", st.error()));
  }
  if (via.size() >= 10) return Fail("stopped after 10 redirects");
  return Ok();
}

Result<URL> Provider::Impl::SameOriginURL(std::string_view reference) const {
  auto ref = ParseURL(base::TrimSpace(reference));
  if (!ref) return Fail(ref.error());
  URL u = ResolveReference(base, *ref);
  if (auto st = ValidateTrustedUpdateURL(base, u); !st) {
    return Fail(Error::Wrap("selfupdate: update URL rejected", st.error()));
  }
  return u;
}

Status Provider::Impl::ValidateResponseURL(const URL& final_url) const {
  if (final_url.host.empty() && final_url.scheme.empty()) {
    return Fail("selfupdate: response missing final request URL");
  }
  return Wrapped("selfupdate: final response URL rejected",
                 ValidateTrustedUpdateURL(base, final_url));
}

URL Provider::Impl::Endpoint(const std::vector<std::string>& elements) const {
  std::string joined = base.DecodedPath();
  for (const std::string& e : elements) joined += "/" + e;
  URL u = base;
  u.path = EscapePath(CleanPath(joined));
  return u;
}

std::vector<URL> Provider::Impl::ReleaseCandidateURLs(std::string_view version) const {
  const std::string v(version);
  return {Endpoint({"releases", v, "release.json"}),
          Endpoint({"releases", v, "basis-release.json"}),
          Endpoint({"releases", v, platform, arch + ".json"})};
}

// ---- Fetching
// -------------------------------------------------------------------------------------

Result<std::string> Provider::Impl::Get(const base::Context& ctx, Fetcher& fetcher, const URL& url,
                                        int64_t limit) const {
  if (auto st = ValidateTrustedUpdateURL(base, url); !st) {
    return Fail(Error::Wrap("selfupdate: request URL rejected", st.error()));
  }
  GetOptions options = FeedRequest();
  options.overall = request_timeout;
  std::string body;
  auto st = fetcher.Get(
      ctx, url, options,
      [&](const ResponseHead& head) -> Status {
        if (auto v = ValidateResponseURL(head.url); !v) return v;
        if (head.status < 200 || head.status > 299) {
          return Fail("selfupdate: GET " + url.DecodedPath() + ": HTTP " +
                      std::to_string(head.status));
        }
        if (head.content_length > limit) return Fail("selfupdate: response too large");
        return Ok();
      },
      [&](std::string_view piece) -> Status {
        if (static_cast<int64_t>(body.size() + piece.size()) > limit) {
          return Fail("selfupdate: response too large");
        }
        body.append(piece);
        return Ok();
      });
  if (!st) return Fail(st.error());
  return body;
}

Result<std::string> Provider::Impl::FetchSigned(const base::Context& ctx, Fetcher& fetcher,
                                                const URL& document,
                                                std::string_view signature_ref) const {
  auto doc = Get(ctx, fetcher, document, kMaxDocumentBytes);
  if (!doc) return Fail(doc.error());
  auto sig_url = SameOriginURL(signature_ref);
  if (!sig_url) return Fail(sig_url.error());
  auto sig_body = Get(ctx, fetcher, *sig_url, kMaxSignatureBytes);
  if (!sig_body) return Fail(sig_body.error());
  std::string signature;
  if (sig_body->size() == kRawSignatureSize) {
    signature = std::move(*sig_body);
  } else {
    auto decoded = DecodeSignature(base::TrimSpace(*sig_body));
    if (!decoded) return Fail(decoded.error());
    signature = std::move(*decoded);
  }
  if (!VerifyEd25519(public_key, SHA256(*doc), signature)) {
    return Fail("selfupdate: signed metadata verification failed");
  }
  return doc;
}

Result<Provider::Impl::ManifestAt> Provider::Impl::FetchManifest(
    const base::Context& ctx, Fetcher& fetcher, const updatefeed::ManifestRef& ref) const {
  auto url = SameOriginURL(ref.path);
  if (!url) return Fail(url.error());
  auto sig_url = SameOriginURL(ref.signature_path);
  if (!sig_url) return Fail(sig_url.error());
  auto bytes = FetchSigned(ctx, fetcher, *url, sig_url->String());
  if (!bytes) return Fail(bytes.error());
  if (static_cast<int64_t>(bytes->size()) != ref.size) {
    return Fail("selfupdate: manifest size mismatch");
  }
  auto digest = DecodeHash(ref.digest);
  if (!digest) return Fail(digest.error());
  if (*digest != SHA256(*bytes)) return Fail("selfupdate: manifest digest mismatch");
  auto manifest = updatefeed::ParseManifest(*bytes);
  if (!manifest) return Fail(Error::Wrap("selfupdate: decode manifest", manifest.error()));
  if (auto st = manifest->Validate(); !st) {
    return Fail(Error::Wrap("selfupdate: invalid manifest", st.error()));
  }
  return ManifestAt{std::move(*url), std::move(*manifest)};
}

Status Provider::Impl::VerifyArtifactSignature(const updatefeed::Artifact& artifact) const {
  auto digest = DecodeHash(artifact.sha256);
  if (!digest) return Fail(digest.error());
  auto signature = DecodeSignature(artifact.signature);
  if (!signature) return Fail(signature.error());
  if (!VerifyEd25519(public_key, *digest, *signature)) return Fail("signature invalid");
  return Ok();
}

Result<Provider::Impl::ReleaseAt> Provider::Impl::FetchReleaseAt(const base::Context& ctx,
                                                                 Fetcher& fetcher,
                                                                 std::string_view version,
                                                                 const URL& url) const {
  auto bytes = FetchSigned(ctx, fetcher, url, url.String() + ".sig");
  if (!bytes) return Fail(bytes.error());
  auto release = updatefeed::ParseReleaseRef(*bytes);
  if (!release) return Fail(Error::Wrap("selfupdate: decode signed JSON", release.error()));
  if (auto st = release->Validate(); !st) return Fail(Error::Wrap("invalid release", st.error()));
  if (CanonicalVersion(release->version) != version || release->platform != platform ||
      release->arch != arch) {
    return Fail("release identity mismatch");
  }
  auto manifest = FetchManifest(ctx, fetcher, release->manifest);
  if (!manifest) return Fail(Error::Wrap("manifest", manifest.error()));
  const updatefeed::Manifest& m = manifest->manifest;
  if (CanonicalVersion(m.version) != version || m.platform != platform || m.arch != arch) {
    return Fail("manifest identity mismatch");
  }
  if (auto st = VerifyArtifactSignature(m.artifact); !st) {
    return Fail(Error::Wrap("artifact", st.error()));
  }
  return ReleaseAt{std::move(*release), std::move(manifest->manifest), std::move(manifest->url)};
}

Result<Provider::Impl::ReleaseAt> Provider::Impl::FetchReleaseCandidate(
    const base::Context& ctx, Fetcher& fetcher, std::string_view target) const {
  const std::string v = CanonicalVersion(target);
  std::vector<std::string> failures;
  for (const URL& url : ReleaseCandidateURLs(v)) {
    auto found = FetchReleaseAt(ctx, fetcher, v, url);
    if (found) return found;
    if (ctx.Done()) return Fail(ctx.Err());
    failures.push_back(url.DecodedPath() + ": " + found.error().message());
  }
  return Fail("selfupdate: no acceptable signed release candidate for " + v + ": " +
              JoinLines(failures));
}

Status Provider::Impl::AllowedOver(std::string_view version, std::string_view current,
                                   std::string_view allowed) const {
  const std::optional<int> order = CompareVersions(version, current);
  if (!order) {
    return Fail("selfupdate: cannot order release " + base::Quote(version) +
                " against the running version " + base::Quote(current));
  }
  if (*order > 0 || (!allowed.empty() && version == allowed)) return Ok();
  return Fail("selfupdate: release " + std::string(version) +
              " is not newer than the running version " + std::string(current) +
              " (an older release is installed only when chosen by the user)");
}

Result<bool> FileSHA256Equals(const base::Context& ctx, const std::string& path, int64_t size,
                              std::string_view digest) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Fail(Error::Wrap("selfupdate: open executable", base::ErrnoError(path, errno)));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(base::ErrnoError("selfupdate: stat " + path, errno));
  if (st.st_size != size) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (md == nullptr || EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(md);
    return Fail("selfupdate: cannot hash " + path);
  }
  struct MdFree {
    EVP_MD_CTX* md;
    ~MdFree() { EVP_MD_CTX_free(md); }
  } md_free{md};
  std::string buf(kReadBlock, '\0');
  for (;;) {
    if (ctx.Done()) return Fail(ctx.Err());
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(base::ErrnoError("selfupdate: read " + path, errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md, buf.data(), static_cast<size_t>(n));
  }
  unsigned char out[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, out, &len);
  return base::EqualFoldASCII(base::HexEncode(out, len), digest);
}

// ---- The provider
// -----------------------------------------------------------------------------------

Provider::Provider(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Provider::~Provider() = default;

Result<std::unique_ptr<Provider>> Provider::New(Options options) {
  auto impl = std::make_unique<Impl>();

  std::string_view base_text = base::TrimSpace(options.base_url);
  while (base_text.ends_with('/')) base_text.remove_suffix(1);
  auto base = ParseURL(base_text);
  if (!base || base->scheme.empty() || base->host.empty() || !base->opaque.empty()) {
    return Fail("selfupdate: BaseURL must be an absolute URL");
  }
  std::string path = base->DecodedPath();
  while (path.ends_with('/')) path.pop_back();
  base->path = EscapePath(path + "/update/v1/");
  base->query.clear();
  base->force_query = false;
  base->fragment.clear();
  base->has_fragment = false;
  impl->base = std::move(*base);

  auto key = ParsePublicKey(options.public_key);
  if (!key) return Fail(key.error());
  impl->public_key = std::move(*key);

  if (!options.executable.empty()) {
    impl->executable = options.executable;
  } else {
    auto own = OwnExecutable();
    if (!own) return Fail(own.error());
    impl->executable = std::move(*own);
  }
  impl->cache_dir =
      options.cache_dir.empty() ? impl->executable + ".update-cas" : options.cache_dir;

  impl->platform =
      options.platform.empty() ? std::string(updatefeed::kClientPlatform) : options.platform;
  if (impl->platform != updatefeed::kClientPlatform) {
    return Fail("selfupdate: unsupported platform " + base::Quote(impl->platform));
  }
  impl->arch = options.arch.empty() ? std::string(updatefeed::kClientArch) : options.arch;
  impl->progress = std::move(options.progress);
  impl->request_timeout = options.request_timeout;
  impl->stall_timeout = options.stall_timeout;
  return std::unique_ptr<Provider>(new Provider(std::move(impl)));
}

std::string Provider::Name() const { return "fenwyr"; }

void Provider::SetTargetVersion(std::string_view version) {
  base::WriterMutexLock lock(impl_->mu);
  impl_->target_version = CanonicalVersion(version);
}

void Provider::AllowOlderRelease(std::string_view version) {
  base::WriterMutexLock lock(impl_->mu);
  impl_->allowed_older = CanonicalVersion(version);
}

const std::string& Provider::cache_dir() const { return impl_->cache_dir; }
const std::string& Provider::executable() const { return impl_->executable; }
const std::string& Provider::platform() const { return impl_->platform; }
const std::string& Provider::arch() const { return impl_->arch; }
std::string Provider::FeedRoot() const { return impl_->base.String(); }

Result<std::optional<Release>> Provider::Check(const base::Context& ctx,
                                               const CheckRequest& request) {
  const Impl& p = *impl_;
  p.Report(Progress{.stage = "checking"});
  std::string target;
  std::string allowed;
  {
    base::ReaderMutexLock lock(impl_->mu);
    target = impl_->target_version;
    allowed = impl_->allowed_older;
  }
  Fetcher fetcher;
  updatefeed::ReleaseRef release;
  std::optional<updatefeed::Manifest> manifest;
  URL manifest_url;
  if (!target.empty()) {
    auto found = p.FetchReleaseCandidate(ctx, fetcher, target);
    if (!found) return Fail(found.error());
    release = std::move(found->release);
    manifest = std::move(found->manifest);
    manifest_url = std::move(found->manifest_url);
  } else {
    const URL index_url = p.Endpoint({"channels", "stable", p.platform, p.arch + ".json"});
    auto bytes = p.FetchSigned(ctx, fetcher, index_url, index_url.String() + ".sig");
    if (!bytes) return Fail(bytes.error());
    auto index = updatefeed::ParseChannelIndex(*bytes);
    if (!index) return Fail(Error::Wrap("selfupdate: decode signed JSON", index.error()));
    if (auto st = index->Validate(); !st) {
      return Fail(Error::Wrap("selfupdate: invalid stable channel", st.error()));
    }
    release = std::move(index->current_release);
  }
  if (auto st = release.Validate(); !st) {
    return Fail(Error::Wrap("selfupdate: invalid release", st.error()));
  }
  const std::string version = CanonicalVersion(release.version);
  if (!target.empty() && version != target)
    return Fail("selfupdate: exact target version mismatch");
  if (release.platform != p.platform || release.arch != p.arch) {
    return Fail("selfupdate: release platform mismatch");
  }
  const std::string current = CanonicalVersion(request.current_version);
  if (version == current) return std::optional<Release>();
  // The channel may lag behind this build (or be replayed from an older day): that is nothing to
  // install. A pinned target that is not newer was asked for; saying no is an answer it gets.
  if (auto st = p.AllowedOver(version, current, allowed); !st) {
    if (target.empty()) return std::optional<Release>();
    return Fail(st.error());
  }
  if (!manifest) {
    auto found = p.FetchManifest(ctx, fetcher, release.manifest);
    if (!found) return Fail(found.error());
    manifest = std::move(found->manifest);
    manifest_url = std::move(found->url);
  }
  if (CanonicalVersion(manifest->version) != version || manifest->platform != p.platform ||
      manifest->arch != p.arch) {
    return Fail("selfupdate: release manifest identity mismatch");
  }
  auto digest = DecodeHash(manifest->artifact.sha256);
  if (!digest) return Fail(Error::Wrap("selfupdate: artifact sha256", digest.error()));
  auto signature = DecodeSignature(manifest->artifact.signature);
  if (!signature) return Fail(Error::Wrap("selfupdate: artifact signature", signature.error()));
  if (!VerifyEd25519(p.public_key, *digest, *signature)) {
    return Fail("selfupdate: target artifact signature invalid");
  }
  auto same =
      FileSHA256Equals(ctx, p.executable, manifest->artifact.size, manifest->artifact.sha256);
  if (!same) return Fail(same.error());
  if (*same) return std::optional<Release>();

  Release out;
  out.version = release.version;
  out.artifact = {manifest->artifact.file_name, manifest->artifact.size, manifest->platform,
                  manifest->arch};
  out.verification = {"sha256", std::move(*digest), "ed25519", std::move(*signature)};
  out.metadata.release = std::move(release);
  out.metadata.manifest = std::move(*manifest);
  out.metadata.manifest_url = manifest_url.String();
  out.metadata.current_version = current;
  return std::optional<Release>(std::move(out));
}

}  // namespace fenwyr::selfupdate
