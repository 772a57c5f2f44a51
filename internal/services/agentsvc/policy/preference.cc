/*
 * Reads and writes one policy document through the storage holder, asking it for the current
 * database on each call, so a database swapped in later is used by the next call.
 */
#include "internal/services/agentsvc/policy/preference.h"

#include "internal/base/strings.h"
#include "internal/storage/models.h"

namespace fenwyr::agentsvc::policy {

base::Result<std::optional<std::string>> ReadPolicyRow(storage::Holder* holder,
                                                       std::string_view key) {
  if (holder == nullptr) return std::optional<std::string>();
  auto db = holder->Current();
  if (db == nullptr) {
    return base::Fail("agentsvc: read " + std::string(key) + ": database not open");
  }
  auto value = storage::GetPreference(db->conn(), key);
  if (!value) return base::Fail(value.error());
  // The trim serves the blank test alone: a row of spaces counts as no value, while " {} " is
  // returned with its spaces.
  if (!value->has_value() || base::TrimSpace(**value).empty()) return std::optional<std::string>();
  return std::move(*value);
}

base::Status WritePolicyRow(storage::Holder* holder, std::string_view key, std::string_view value) {
  if (holder == nullptr) return base::Ok();
  auto db = holder->Current();
  if (db == nullptr)
    return base::Fail("agentsvc: save " + std::string(key) + ": database not open");
  return storage::UpsertPreference(db->conn(), key, value);
}

}  // namespace fenwyr::agentsvc::policy
