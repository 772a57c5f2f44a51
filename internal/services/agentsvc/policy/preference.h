#pragma once

// The user's policies live in preference rows holding JSON documents.

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/storage/db.h"

namespace fenwyr::agentsvc::policy {

// The row's value when there is a holder, a database, a row and a value that is not blank; any
// read error counts as no row.
std::optional<std::string> ReadPolicyRow(storage::Holder* holder, std::string_view key);
// Inserts or replaces the row; without a holder nothing is written and nothing fails.
base::Status WritePolicyRow(storage::Holder* holder, std::string_view key, std::string_view value);

}  // namespace fenwyr::agentsvc::policy
