/*
 * Decides whether a build may update itself and, if so, wires up the updater. InitUpdater tries
 * the updater pointer, the version, the key, the feed provider and the updater's own Init in that
 * order; the first failure logs a warning and returns null. The key checks reduce PEM text, DER
 * and padded DER to one DER test, with 32 raw bytes judged apart. Releases then pass from the feed
 * provider through RequiredSignatureProvider into the updater, which the coordinator drives
 * through the UpdateRuntime adapter.
 */
#include "internal/app/updater_bootstrap.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "internal/base/base64.h"
#include "internal/base/strings.h"
#include "internal/utils/logx/logx.h"

namespace fenwyr::app {
namespace {

logx::Logger Log() { return logx::For("updater"); }

// The cast matters because key bytes may be 0x80 or above: as a negative char they would be
// outside what std::isspace accepts.
bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string_view TrimAll(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kDashes = "-----";
constexpr std::string_view kPublicKeyLabel = "PUBLIC KEY";

// Where a PEM block starts in `t`: at its beginning or right after a line end.
std::optional<size_t> PEMStart(std::string_view t) {
  // A match in the middle of a line is skipped and the search resumes one character on. With "#
  // the release key\n" in front of the block the result is 18, the offset just after the line end.
  for (size_t at = 0; (at = t.find(kBegin, at)) != std::string_view::npos; at++) {
    if (at == 0 || t[at - 1] == '\n' || t[at - 1] == '\r') return at;
  }
  return std::nullopt;
}

// The DER bytes of the public-key block starting at `at`, when the label is right and nothing but
// white space follows the block.
std::optional<std::string> PEMPublicKey(std::string_view t, size_t at) {
  std::string_view rest = t.substr(at + kBegin.size());
  const size_t label_end = rest.find(kDashes);
  if (label_end == std::string_view::npos) return std::nullopt;
  if (rest.substr(0, label_end) != kPublicKeyLabel) return std::nullopt;
  rest.remove_prefix(label_end + kDashes.size());
  const std::string end_line = std::string("-----END ") + std::string(kPublicKeyLabel) + "-----";
  // The first end line closes the block, so a second block counts as trailing text and the key is
  // refused.
  const size_t end = rest.find(end_line);
  if (end == std::string_view::npos) return std::nullopt;
  if (!TrimAll(rest.substr(end + end_line.size())).empty()) return std::nullopt;
  std::string body;
  // Line breaks, CR LF included, are dropped so that only the base64 text reaches the decoder.
  for (char c : rest.substr(0, end)) {
    if (!IsSpace(c)) body.push_back(c);
  }
  return base::Base64Decode(body);
}

}  // namespace

bool UpdaterVersionConfigured(std::string_view version) {
  return updatersvc::IsReleaseVersion(version);
}

// Matches anywhere in the text, so a marker after an otherwise good PEM block refuses the whole
// key.
bool UpdaterPublicKeyPlaceholder(std::string_view key) {
  return key.find("PLACEHOLDER") != std::string_view::npos ||
         key.find("Replace with real key") != std::string_view::npos ||
         key.find("00000000000000000000000000000000") != std::string_view::npos;
}

// Accepts exactly one encoded Ed25519 key that is not all zeros. d2i_PUBKEY moves p past what it
// parsed, so p == end refuses trailing bytes; callers with padding must cut it off first. The
// parsed key is owned here and freed on the one path that leaves after a successful parse.
bool UpdaterPublicKeyDERConfigured(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* const end = p + der.size();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (key == nullptr) return false;
  bool ok = p == end && EVP_PKEY_get_id(key) == EVP_PKEY_ED25519;
  if (ok) {
    std::array<unsigned char, 32> raw{};
    // In and out: the buffer size going in, the key's length coming out.
    size_t len = raw.size();
    ok = EVP_PKEY_get_raw_public_key(key, raw.data(), &len) == 1 && len == raw.size() &&
         std::any_of(raw.begin(), raw.end(), [](unsigned char b) { return b != 0; });
  }
  EVP_PKEY_free(key);
  return ok;
}

namespace {

// A DER key's own last bytes may read as white space, so only the front is trimmed and the key
// must end where its encoding says, with nothing but white space after it.
bool DERWithinSpace(std::string_view key) {
  while (!key.empty() && IsSpace(key.front())) key.remove_prefix(1);
  const auto* start = reinterpret_cast<const unsigned char*>(key.data());
  const unsigned char* p = start;
  EVP_PKEY* parsed = d2i_PUBKEY(nullptr, &p, static_cast<long>(key.size()));
  if (parsed == nullptr) return false;
  EVP_PKEY_free(parsed);
  // The first parse serves only to find the length. For a space, a 44-byte key ending in '\n' and
  // one more '\n', 45 bytes remain after the front trim, used is 44, and the last '\n' is the only
  // padding. Trimming from the back would have taken the key's own last byte too.
  const auto used = static_cast<size_t>(p - start);
  return TrimAll(key.substr(used)).empty() && UpdaterPublicKeyDERConfigured(key.substr(0, used));
}

}  // namespace

// Tries the forms from the most recognisable to the least. Once a PEM start is found the answer is
// final: a bad block is not tried again as raw bytes or DER.
bool UpdaterPublicKeyConfigured(std::string_view key) {
  const std::string_view t = TrimAll(key);
  if (t.empty() || UpdaterPublicKeyPlaceholder(t)) return false;
  if (auto at = PEMStart(t)) {
    auto der = PEMPublicKey(t, *at);
    return der && UpdaterPublicKeyDERConfigured(*der);
  }
  // Uses key and not t, because a raw key may begin or end with a byte that reads as white space
  // and trimming would shorten it.
  if (key.size() == 32) return std::any_of(key.begin(), key.end(), [](char b) { return b != 0; });
  if (UpdaterPublicKeyDERConfigured(key)) return true;
  // When trimming changed nothing, the same bytes have just failed the DER test, so a second parse
  // is pointless.
  return t != key && DERWithinSpace(key);
}

double ProgressPercent(int64_t current, int64_t total) {
  // Converted before dividing, so 1 of 3 gives about 33.3 and not a truncated 33. A negative total
  // counts as no total.
  return total > 0 ? static_cast<double>(current) * 100.0 / static_cast<double>(total) : 0;
}

std::string RequiredSignatureProvider::Name() const {
  return inner_ ? inner_->Name() : "required-signature";
}

// Checks that the digest and signature are present, by algorithm name and size; it does not
// compute or verify either. Inner errors and "no release" pass through unchanged. The digest is
// looked at first, so a release lacking both is reported for its digest.
base::Result<std::optional<updater::Release>> RequiredSignatureProvider::Check(
    const base::Context& ctx, const updater::CheckRequest& request) {
  if (!inner_) return base::Fail("updater: required signature provider is not configured");
  auto found = inner_->Check(ctx, request);
  if (!found || !found->has_value()) return found;
  const auto& v = (*found)->verification;
  if (!v || !base::EqualFoldASCII(v->digest_algorithm, "sha256") || v->digest.size() != 32) {
    return base::Fail("updater: release is missing required SHA256 digest verification");
  }
  if (!base::EqualFoldASCII(v->signature_algorithm, "ed25519") || v->signature.size() != 64) {
    return base::Fail("updater: release is missing required Ed25519 signature verification");
  }
  return found;
}

base::Status RequiredSignatureProvider::Download(const base::Context& ctx,
                                                 const updater::Release& release,
                                                 const std::string& output_path,
                                                 const updater::ByteProgress& on_bytes) {
  if (!inner_) return base::Fail("updater: required signature provider is not configured");
  return inner_->Download(ctx, release, output_path, on_bytes);
}

namespace {

// Adapts the updater to the coordinator's interface. The pointer is borrowed, so the updater must
// outlive this object.
class UpdateRuntime : public updatersvc::UpdateRuntime {
 public:
  explicit UpdateRuntime(updater::Updater* u) : u_(u) {}
  base::Result<std::optional<updatersvc::ReleaseInfo>> Check(const base::Context& ctx) override {
    auto found = u_->Check(ctx);
    if (!found) return base::Fail(found.error());
    // No release is a success with an empty optional, kept apart from a failed check.
    if (!found->has_value()) return std::optional<updatersvc::ReleaseInfo>();
    const updater::Release& r = **found;
    return std::optional<updatersvc::ReleaseInfo>(
        updatersvc::ReleaseInfo{r.version, r.artifact_size, r.provider_data != nullptr});
  }
  std::string CurrentVersion() override { return u_->CurrentVersion(); }
  base::Status DownloadAndInstall(const base::Context& ctx) override {
    return u_->DownloadAndInstall(ctx);
  }
  std::string DownloadedPath() override { return u_->DownloadedPath(); }
  base::Status Restart(const base::Context& ctx) override { return u_->Restart(ctx); }
  void SkipVersion(const std::string& version) override { u_->SkipVersion(version); }
  std::string State() override { return u_->State(); }

 private:
  updater::Updater* u_;
};

}  // namespace

// A null updater gives a null runtime, which CoordinatorApp::Updater then returns as it is.
std::unique_ptr<updatersvc::UpdateRuntime> NewUpdateRuntime(updater::Updater* updater) {
  if (updater == nullptr) return nullptr;
  return std::make_unique<UpdateRuntime>(updater);
}

std::shared_ptr<updatersvc::ProviderControl> InitUpdater(
    updater::Updater* updater, std::string_view build_version, std::string_view server_url,
    std::string_view public_key, std::function<void(const updatersvc::Progress&)> progress,
    const FeedProviderFactory& factory) {
  auto log = Log();
  if (updater == nullptr) {
    log.Warn("app is nil, skipping updater init");
    return nullptr;
  }
  if (!UpdaterVersionConfigured(build_version)) {
    log.Warn("buildVersion is not a release version, skipping updater init");
    return nullptr;
  }
  // Comes before the factory call, so no provider is built for a build without a usable key.
  if (!UpdaterPublicKeyConfigured(public_key)) {
    log.Warn("UpdaterPubKey is missing, placeholder, or invalid");
    return nullptr;
  }
  FeedProviderOptions feed_options;
  feed_options.base_url = std::string(server_url);
  // Handed on untrimmed, since trimming could damage a raw or DER key.
  feed_options.public_key = std::string(public_key);
  feed_options.progress = std::move(progress);
  auto feed = factory(feed_options);
  if (!feed) {
    log.Warn("self-update provider configuration failed", {logx::Err(feed.error())});
    return nullptr;
  }
  updater::InitOptions init;
  init.current_version = std::string(build_version);
  // The updater is given only the wrapped provider, so the releases it checks for pass the
  // signature requirement.
  init.provider = std::make_shared<RequiredSignatureProvider>(feed->provider);
  if (auto st = updater->Init(std::move(init)); !st) {
    log.Warn("updater init failed", {logx::Err(st.error())});
    return nullptr;
  }
  log.Info("updater initialized",
           {{"version", std::string(build_version)}, {"server_url", std::string(server_url)}});
  // Reached only after Init succeeded, so a non-null control means an initialised updater.
  return feed->control;
}

}  // namespace fenwyr::app
