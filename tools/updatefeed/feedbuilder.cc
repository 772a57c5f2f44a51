#include "tools/updatefeed/feedbuilder.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "internal/base/base64.h"
#include "internal/base/error.h"
#include "internal/base/ids.h"
#include "internal/base/timeutil.h"
#include "internal/update/updatechunks/chunks.h"
#include "internal/utils/filex/filex.h"

namespace fenwyr::feedbuilder {
namespace {

namespace fs = std::filesystem;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::string Digest(std::string_view data) {
  unsigned char out[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(out), len);
}

// A feed for tests is thrown away, never recovered after a crash: nothing is flushed to disk.
Status Write(const std::string& feed_root, const std::string& rel, std::string_view bytes) {
  const fs::path path = fs::path(feed_root) / rel;
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return Fail("feedbuilder: create " + path.parent_path().string() + ": " + ec.message());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) return Fail("feedbuilder: write " + path.string());
  return Ok();
}

std::string ReleaseDir(std::string_view version, std::string_view platform, std::string_view arch) {
  return "releases/" + std::string(version) + "/" + std::string(platform) + "/" + std::string(arch);
}

}  // namespace

Result<std::string> Sign(const std::string& key_file, std::string_view message) {
  FILE* f = std::fopen(key_file.c_str(), "r");
  if (f == nullptr) return Fail(base::ErrnoError("feedbuilder: open " + key_file, errno));
  std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    return Fail("feedbuilder: " + key_file + " holds no Ed25519 private key");
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::string sig(64, '\0');
  size_t len = sig.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      len != 64) {
    return Fail("feedbuilder: signing failed");
  }
  return sig;
}

Result<std::string> SignDigestOf(const std::string& key_file, std::string_view data) {
  return Sign(key_file, Digest(data));
}

Status WriteSigned(const std::string& feed_root, const std::string& key_file,
                   const std::string& rel, std::string_view bytes) {
  auto sig = SignDigestOf(key_file, bytes);
  if (!sig) return Fail(sig.error());
  if (auto st = Write(feed_root, rel, bytes); !st) return st;
  return Write(feed_root, rel + ".sig", base::Base64Encode(*sig) + "\n");
}

std::string ReleaseDocumentPath(std::string_view version, ReleaseDocument document,
                                std::string_view platform, std::string_view arch) {
  const std::string dir = "releases/" + std::string(version) + "/";
  switch (document) {
    case ReleaseDocument::kRelease:
      return dir + "release.json";
    case ReleaseDocument::kBasisRelease:
      return dir + "basis-release.json";
    case ReleaseDocument::kPlatform:
      break;
  }
  return dir + std::string(platform) + "/" + std::string(arch) + ".json";
}

Status WriteDocuments(const std::string& feed_root, const std::string& key_file,
                      Published* published, bool set_channel) {
  const std::string manifest = updatefeed::ToJSON(published->manifest);
  if (auto st = WriteSigned(feed_root, key_file, published->manifest_path, manifest); !st)
    return st;
  updatefeed::ManifestRef& ref = published->release.manifest;
  ref.digest = base::HexEncode(Digest(manifest));
  ref.size = static_cast<int64_t>(manifest.size());
  ref.path = published->manifest_path;
  ref.signature_path = published->manifest_path + ".sig";
  if (auto st = WriteSigned(feed_root, key_file, published->release_path,
                            updatefeed::ToJSON(published->release));
      !st) {
    return st;
  }
  if (!set_channel) return Ok();
  updatefeed::ChannelIndex index;
  index.schema = std::string(updatefeed::kChannelSchema);
  index.channel = "stable";
  const auto now = std::chrono::system_clock::now();
  index.generation = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
  index.updated_at = base::FormatRFC3339UTC(std::chrono::floor<std::chrono::seconds>(now));
  index.current_version = published->release.version;
  index.current_release = published->release;
  return WriteSigned(feed_root, key_file, published->index_path, updatefeed::ToJSON(index));
}

Result<Published> PublishRelease(const ReleaseOptions& o) {
  auto artifact = filex::ReadFile(o.artifact);
  if (!artifact) return Fail(artifact.error());
  const std::string file_name =
      o.file_name.empty() ? fs::path(o.artifact).filename().string() : o.file_name;
  const std::string dir = ReleaseDir(o.version, o.platform, o.arch);

  Published out;
  out.manifest_path = dir + "/manifest.json";
  out.release_path = ReleaseDocumentPath(o.version, o.document, o.platform, o.arch);
  out.index_path = "channels/stable/" + o.platform + "/" + o.arch + ".json";

  updatefeed::Manifest& m = out.manifest;
  m.schema = std::string(updatefeed::kManifestSchema);
  m.version = o.version;
  m.platform = o.platform;
  m.arch = o.arch;
  auto artifact_sig = SignDigestOf(o.key_file, *artifact);
  if (!artifact_sig) return Fail(artifact_sig.error());
  m.artifact = {file_name, static_cast<int64_t>(artifact->size()),
                base::HexEncode(Digest(*artifact)), base::Base64Encode(*artifact_sig)};
  m.chunking = {std::string(updatefeed::kChunkingScheme),
                static_cast<int64_t>(updatechunks::kScanMinSize),
                static_cast<int64_t>(updatechunks::kScanAvgSize),
                static_cast<int64_t>(updatechunks::kScanMaxSize), updatechunks::kScanNormalization};
  size_t pos = 0;
  const std::string& bytes = *artifact;
  std::set<std::string> written;
  auto scanned = updatechunks::Scan(
      [&](char* buf, size_t len) -> Result<size_t> {
        const size_t n = std::min(len, bytes.size() - pos);
        std::copy_n(bytes.data() + pos, n, buf);
        pos += n;
        return n;
      },
      [&](std::string_view raw, const updatechunks::ScanChunk& c) -> Status {
        auto encoded = updatechunks::EncodeBlock(raw);
        if (!encoded) return Fail(encoded.error());
        const std::string hex = c.hash.String();
        const std::string path = "chunks/" + hex.substr(0, 2) + "/" + hex.substr(2) + ".zst";
        if (written.insert(path).second) {
          if (auto st = Write(o.feed_root, path, *encoded); !st) return st;
        }
        m.chunks.push_back({static_cast<int64_t>(m.chunks.size()), c.offset, c.length,
                            static_cast<int64_t>(encoded->size()), hex,
                            base::HexEncode(Digest(*encoded)), path});
        return Ok();
      });
  if (!scanned) return Fail(scanned.error());

  const std::string installer_path = dir + "/" + file_name;
  if (o.write_installer) {
    if (auto st = Write(o.feed_root, installer_path, bytes); !st) return Fail(st.error());
    if (auto st = Write(o.feed_root, installer_path + ".sig", m.artifact.signature + "\n"); !st) {
      return Fail(st.error());
    }
  }
  updatefeed::ReleaseRef& r = out.release;
  r.schema = std::string(updatefeed::kReleaseSchema);
  r.version = o.version;
  r.platform = o.platform;
  r.arch = o.arch;
  r.installer = {file_name,         installer_path,       m.artifact.size,
                 m.artifact.sha256, m.artifact.signature, installer_path + ".sig"};
  if (auto st = WriteDocuments(o.feed_root, o.key_file, &out, o.set_channel); !st) {
    return Fail(st.error());
  }
  return out;
}

}  // namespace fenwyr::feedbuilder
