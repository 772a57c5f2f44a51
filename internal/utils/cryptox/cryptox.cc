/*
 * Seals and opens byte strings with AES-256-GCM, in a blob laid out as a version byte, the nonce,
 * the ciphertext and the tag. Opening checks the blob's shape first and then lets the tag decide,
 * so a malformed blob, altered data and a wrong key of the right size give the same error.
 * DecryptString takes Base64 text instead and uses a key file in the application data folder,
 * loaded or created on first need and then cached for the process under a mutex.
 */
#include "internal/utils/cryptox/cryptox.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/base/base64.h"
#include "internal/base/env.h"
#include "internal/base/ids.h"
#include "internal/base/mutex.h"
#include "internal/utils/filex/filex.h"

namespace fenwyr::cryptox {
namespace {

base::Error InvalidCiphertext() { return base::Error::New("cryptox: invalid ciphertext"); }

base::Error KeySizeError(size_t got) {
  return base::Error::New("cryptox: key must be " + std::to_string(kKeySize) + " bytes, got " +
                          std::to_string(got));
}

bool RandomBytes(std::string& out, size_t n) {
  out.assign(n, '\0');
  return base::SecureRandom(out.data(), n);
}

base::Error RandomFailure() { return base::Error::New("secure random source failed"); }

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* U(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Decrypts a blob whose shape was already checked. Any failure reads as a foreign ciphertext.
base::Result<std::string> Decrypt(std::string_view key, std::string_view blob) {
  if (key.size() != kKeySize) return base::Fail(KeySizeError(key.size()));
  // The blob must have passed WellFormed: below kMinBlobSize the body length would wrap around. A
  // blob of kMinBlobSize + 5 bytes has a 5-byte body.
  std::string_view nonce = blob.substr(1, kNonceSize);
  std::string_view body = blob.substr(1 + kNonceSize, blob.size() - kMinBlobSize);
  std::string_view tag = blob.substr(blob.size() - kTagSize);
  std::string plain(body.size(), '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0, final_len = 0;
  // The cipher is set first without a key, so that the nonce length is in place before the nonce
  // is read. The tag must be set before the final call, which is the one that compares it.
  bool ok = ctx && EVP_DecryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) &&
            EVP_DecryptInit_ex2(ctx.get(), nullptr, U(key), U(nonce), nullptr) &&
            EVP_DecryptUpdate(ctx.get(), U(plain), &len, U(body), static_cast<int>(body.size())) &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize,
                                const_cast<char*>(tag.data())) &&
            EVP_DecryptFinal_ex(ctx.get(), U(plain) + len, &final_len) == 1;
  if (!ok) {
    // The update step has already written plaintext that the tag did not confirm, so it is wiped
    // before it is dropped.
    OPENSSL_cleanse(plain.data(), plain.size());
    return base::Fail(InvalidCiphertext());
  }
  plain.resize(static_cast<size_t>(len) + static_cast<size_t>(final_len));
  return plain;
}

bool WellFormed(std::string_view blob) {
  // The size test comes first, so an empty blob is never indexed.
  return blob.size() >= kMinBlobSize && static_cast<uint8_t>(blob[0]) == kBlobVersion;
}

// Reads a whole small file without following a final symlink; nullopt when it cannot be read.
std::optional<std::string> ReadSmallFile(const std::string& path) {
  // A symlink here fails the open and reads like a missing file; WriteKeyFile then refuses the
  // same link, so no key is written through it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string data;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
  ::close(fd);
  if (n < 0) return std::nullopt;
  return data;
}

base::Status WriteKeyFile(const std::string& path, std::string_view key) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(base::ErrnoError(path, errno));
  // An existing file keeps its mode through O_CREAT; the key is owner-only whatever it was.
  int err = ::fchmod(fd, 0600) == 0 ? 0 : errno;
  // A short write counts as a failure too, and EIO keeps err nonzero when errno is 0.
  if (err == 0 && ::write(fd, key.data(), key.size()) != static_cast<ssize_t>(key.size())) {
    err = errno ? errno : EIO;
  }
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return base::Fail(base::ErrnoError(path, err));
  return base::Ok();
}

// A missing, unreadable or wrongly sized file leads to a new key that replaces it, after which
// blobs sealed under the earlier key no longer open. The key is returned only once it is stored.
base::Result<std::string> LoadOrCreateLegacyKey() {
  auto dir = base::AppDataDir();
  if (!dir) return base::Fail(dir.error());
  if (auto st = filex::EnsureDir(*dir); !st) {
    return base::Fail(base::Error::Wrap("cryptox: ensure dir", st.error()));
  }
  const std::string path = *dir + "/.master.key";
  if (auto existing = ReadSmallFile(path); existing && existing->size() == kKeySize) {
    return *existing;
  }
  auto key = NewKey();
  if (!key) return key;
  if (auto st = WriteKeyFile(path, *key); !st) {
    return base::Fail(base::Error::Wrap("cryptox: persist key", st.error()));
  }
  return key;
}

base::Mutex g_legacy_mu;
// Empty until the first load; a failed load is kept as well and returned to later callers.
std::optional<base::Result<std::string>> g_legacy_key GUARDED_BY(g_legacy_mu);

base::Result<std::string> LegacyKey() {
  // Held across the load, so two threads cannot each create a key and overwrite the other's.
  base::MutexLock lock(g_legacy_mu);
  if (!g_legacy_key) g_legacy_key = LoadOrCreateLegacyKey();
  return *g_legacy_key;
}

}  // namespace

base::Result<std::string> NewKey() {
  std::string key;
  if (!RandomBytes(key, kKeySize)) {
    return base::Fail(base::Error::Wrap("cryptox: generate key", RandomFailure()));
  }
  return key;
}

base::Result<std::string> SealWithKey(std::string_view key, std::string_view plaintext) {
  if (key.size() != kKeySize) return base::Fail(KeySizeError(key.size()));
  std::string nonce;
  // Drawn anew for each call, because GCM loses its protection when a nonce repeats under one key.
  if (!RandomBytes(nonce, kNonceSize)) {
    return base::Fail(base::Error::Wrap("cryptox: nonce", RandomFailure()));
  }
  std::string blob(kMinBlobSize + plaintext.size(), '\0');
  blob[0] = static_cast<char>(kBlobVersion);
  blob.replace(1, kNonceSize, nonce);
  // The blob already has its final size, so this pointer stays valid. The tag, available only
  // after the final call, goes right behind the ciphertext, where Decrypt looks for it.
  unsigned char* out = U(blob) + 1 + kNonceSize;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0, final_len = 0;
  bool ok =
      ctx && EVP_EncryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) &&
      EVP_EncryptInit_ex2(ctx.get(), nullptr, U(key), U(nonce), nullptr) &&
      EVP_EncryptUpdate(ctx.get(), out, &len, U(plaintext), static_cast<int>(plaintext.size())) &&
      EVP_EncryptFinal_ex(ctx.get(), out + len, &final_len) &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out + plaintext.size()) == 1;
  if (!ok) return base::Fail("cryptox: seal: aes-256-gcm failed");
  return blob;
}

base::Result<std::string> OpenWithKey(std::string_view key, std::string_view blob) {
  if (!WellFormed(blob)) return base::Fail(InvalidCiphertext());
  return Decrypt(key, blob);
}

base::Result<std::string> DecryptString(std::string_view text) {
  if (text.empty()) return std::string();
  auto blob = base::Base64Decode(text);
  // Checked before the key is asked for, so malformed text never creates a key file.
  if (!blob || !WellFormed(*blob)) return base::Fail(InvalidCiphertext());
  auto key = LegacyKey();
  if (!key) return base::Fail(key.error());
  return Decrypt(*key, *blob);
}

void ResetLegacyKeyForTesting() {
  base::MutexLock lock(g_legacy_mu);
  // Wipes the cached copy only; the file stays, and the next LegacyKey call reads it again.
  if (g_legacy_key && *g_legacy_key)
    OPENSSL_cleanse((*g_legacy_key)->data(), (*g_legacy_key)->size());
  g_legacy_key.reset();
}

}  // namespace fenwyr::cryptox
