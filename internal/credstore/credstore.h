#pragma once

// The sealed credentials of the one local user: ~/.fenwyr/credentials.bin, sealed with the
// AES-256 key in ~/.fenwyr/credstore.key. The folder is owner-only and both files are refused
// when another user owns them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace fenwyr::credstore {

struct Credentials {
  std::string user_id;              // "user_id"
  std::string email;                // "email"
  std::string role;                 // "role"
  std::string server_url;           // "server_url"
  std::string access_jwt;           // "access_jwt"
  std::string refresh_token;        // "refresh_token"
  std::string device_id;            // "device_id"
  std::string trust_level;          // "trust_level"
  int64_t last_verified = 0;        // "last_verified_at", Unix ms
  int64_t last_server_contact = 0;  // "last_server_contact_at", Unix ms
  int64_t updated_at = 0;           // "updated_at", Unix ms

  bool operator==(const Credentials&) const = default;
};

// "credstore: no credentials stored"; compare with base::Is.
extern const base::Error ErrNoCredentials;

// The home directory's ".fenwyr" folder; creates nothing.
base::Result<std::string> Dir();
// True when the credentials file can be examined; takes no lock.
bool Exists();
base::Result<Credentials> Load();
// Seals the record afresh and replaces the file atomically.
base::Status Save(const Credentials& creds);
// Load, change and save under one lock; a missing file starts from an empty record.
base::Result<Credentials> Update(const std::function<void(Credentials&)>& change);
// Like Update, but only for a stored record: a missing file gives ErrNoCredentials and writes
// nothing, and so does a `change` that returns an error (that error is returned). For writers
// that must not bring back credentials that were cleared meanwhile.
base::Result<Credentials> UpdateExisting(const std::function<base::Status(Credentials&)>& change);
// Stamps LastServerContact and UpdatedAt unless the last contact is younger than
// `min_interval` (when positive). The file is rewritten either way, but never created: without
// stored credentials this does nothing.
base::Status TouchServerContact(std::chrono::milliseconds min_interval);
// Removes the credentials file; an absent file counts as removed. The key stays.
base::Status Clear();
// Removes the credentials file only when the stored record `matches`, under the store's lock;
// true when it was removed. A caller acting on an old record cannot clear a newer sign-in.
base::Result<bool> ClearIf(const std::function<bool(const Credentials&)>& matches);

// Seals another secret of this user, kept elsewhere, with the store's key (a cryptox blob).
base::Result<std::string> SealSecret(std::string_view plain);
// Opens what SealSecret made: nullopt when it does not open with the store's key (damaged, or
// sealed with a key since replaced); an error only when the key cannot be had.
base::Result<std::optional<std::string>> OpenSecret(std::string_view blob);

// The JSON form of the record: all eleven keys, always, in the order above.
std::string EncodeJSON(const Credentials& creds);

// Forgets the cached store key so a test can point the home directory elsewhere.
void ResetForTesting();

}  // namespace fenwyr::credstore
