#pragma once

// Sealing with an explicit AES-256-GCM key, and the reader of fields that older versions
// sealed with the legacy key in the data directory.
//
// Blob: version byte 0x01, 12-byte nonce, ciphertext with the 16-byte tag last; no associated
// data.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace fenwyr::cryptox {

inline constexpr size_t kKeySize = 32;
inline constexpr uint8_t kBlobVersion = 0x01;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kMinBlobSize = 1 + kNonceSize + kTagSize;

// 32 bytes from the secure random source.
base::Result<std::string> NewKey();
// A fresh nonce for every call, so equal plaintexts give different blobs.
base::Result<std::string> SealWithKey(std::string_view key, std::string_view plaintext);
base::Result<std::string> OpenWithKey(std::string_view key, std::string_view blob);
// Opens a legacy database field (standard Base64 of a blob) with the legacy key, which is loaded
// (or created) at most once per process. Empty text gives empty text.
base::Result<std::string> DecryptString(std::string_view text);

// Forgets the cached legacy key so a test can point the data directory elsewhere.
void ResetLegacyKeyForTesting();

}  // namespace fenwyr::cryptox
