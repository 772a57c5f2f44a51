/*
 * Decodes and checks the keys, signatures and digests of the self-update on top of OpenSSL.
 * ParsePublicKey reduces a raw, PEM or DER key to the 32 raw bytes that VerifyEd25519 takes, and
 * DecodeSignature yields the 64 raw bytes of a signature from its text. Digests are passed around
 * as raw bytes, and DecodeHash reads them from hexadecimal.
 */
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/base64.h"
#include "internal/base/error.h"
#include "internal/base/ids.h"
#include "internal/base/strings.h"
#include "internal/update/selfupdate/internal.h"

namespace fenwyr::selfupdate {
namespace {

using base::Fail;

constexpr size_t kKeySize = 32;
constexpr size_t kSignatureSize = 64;
constexpr size_t kDigestSize = 32;

// The deleters let unique_ptr free OpenSSL objects on each early return.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct OpenSSLFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};

// The content of the first PEM block in `bytes`, whatever its label; nullopt when there is none.
std::optional<std::string> FirstPEMBlock(std::string_view bytes) {
  if (bytes.find("-----BEGIN ") == std::string_view::npos) return std::nullopt;
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) return std::nullopt;
  // PEM_read_bio allocates all three results, so each gets an owner, including the label and
  // header that go unused.
  std::unique_ptr<char, OpenSSLFree> name_owner(name);
  std::unique_ptr<char, OpenSSLFree> header_owner(header);
  std::unique_ptr<unsigned char, OpenSSLFree> data_owner(data);
  return std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
}

// Strict standard Base64 without padding: the padded decoder over the text with its padding put
// back, refusing a text that brings any of its own.
std::optional<std::string> Base64DecodeRaw(std::string_view text) {
  // A length of 4n+1 leaves a single character of 6 bits, too few for a byte, so no padding could
  // complete it.
  if (text.find('=') != std::string_view::npos || text.size() % 4 == 1) return std::nullopt;
  std::string padded(text);
  while (padded.size() % 4 != 0) padded.push_back('=');
  return base::Base64Decode(padded);
}

}  // namespace

base::Result<std::string> ParsePublicKey(std::string_view bytes) {
  // Exactly 32 bytes are taken as the raw key. A DER-encoded Ed25519 key has 44, so the two forms
  // cannot be confused.
  if (bytes.size() == kKeySize) return std::string(bytes);
  const std::optional<std::string> pem = FirstPEMBlock(bytes);
  const std::string der = pem ? *pem : std::string(bytes);
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<EVP_PKEY, PkeyFree> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!key) return Fail("selfupdate: parse public key: not a DER SubjectPublicKeyInfo");
  // d2i_PUBKEY moves p past what it parsed; a p short of the end means extra bytes.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return Fail("selfupdate: parse public key: trailing data after the SubjectPublicKeyInfo");
  }
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    return Fail("selfupdate: public key is not Ed25519");
  }
  std::string raw(kKeySize, '\0');
  size_t len = raw.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(raw.data()), &len) !=
          1 ||
      len != kKeySize) {
    return Fail("selfupdate: public key is not Ed25519");
  }
  return raw;
}

bool VerifyEd25519(std::string_view public_key, std::string_view message,
                   std::string_view signature) {
  if (public_key.size() != kKeySize || signature.size() != kSignatureSize) return false;
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()),
      public_key.size()));
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // The digest argument stays null because Ed25519 does its own hashing and takes the message in
  // one call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  // Only 1 means a valid signature; 0 and negative results both count as a failure.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

base::Result<std::string> DecodeSignature(std::string_view text) {
  // The length decides between the encodings. A 64-byte signature is 88 characters of padded
  // Base64, 86 without padding, or 128 hexadecimal digits. Those 128 digits are also valid Base64,
  // but decode to 96 bytes, so the loop goes on to the hexadecimal reading.
  for (const auto& decoded :
       {base::Base64Decode(text), Base64DecodeRaw(text), base::HexDecode(text)}) {
    if (decoded && decoded->size() == kSignatureSize) return *decoded;
  }
  return Fail("invalid Ed25519 signature");
}

base::Result<std::string> DecodeHash(std::string_view text) {
  auto decoded = base::HexDecode(base::TrimSpace(text));
  if (!decoded || decoded->size() != kDigestSize) return Fail("invalid SHA256");
  return *decoded;
}

// Returns the 32 raw bytes, not hexadecimal text.
std::string SHA256(std::string_view data) {
  std::string out(kDigestSize, '\0');
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len,
             EVP_sha256(), nullptr);
  return out;
}

}  // namespace fenwyr::selfupdate
