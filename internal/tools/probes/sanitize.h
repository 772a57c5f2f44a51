#pragma once

// The aggregate's second layer of privacy: every probe output is read back and every field whose
// name looks like an identifier, and every string fragment that looks like a path, an address or
// a network name, is removed before the output enters the aggregate's document. The probes do
// not write such things in the first place; this catches what a mistake would let through.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"

namespace fenwyr::probes {

// A probe's output text read back for the aggregate: nothing for an empty text; the decoded value
// sanitized; for text that is not JSON (a failed probe's message) the string
// "[SNAPSHOT_OUTPUT_UNPARSEABLE]". Objects come back with their keys in ascending byte order.
std::optional<nlohmann::json> ParseSnapshotOutputForAggregate(
    std::string_view text, const std::vector<std::string>& private_roots = {});

// The value without forbidden or secret-bearing keys (at any depth) and with every string passed
// through SanitizeAggregateStringValue. Keys that stay are kept as the probe wrote them.
nlohmann::json SanitizeAggregateDecodedValue(const base::Json& value,
                                             const std::vector<std::string>& private_roots = {});

// Secrets masked, then network names, paths, addresses and registry paths replaced by
// "[REDACTED_IDENTIFIER]", "[REDACTED_PATH]", "[REDACTED_IP]" and "[REDACTED_MAC]". Paths count
// under the system's user and mount folders, the user's home folder ($HOME, wherever it lies) and
// `private_roots` (the project's root).
std::string SanitizeAggregateStringValue(std::string_view text,
                                         const std::vector<std::string>& private_roots = {});

// Whether a key is dropped for looking like an identifier: its normalised name is in the deny
// set, or it is not in the allow set and holds an identifier word as a whole word.
bool IsAggregateForbiddenFieldName(std::string_view name);

// Trimmed, "deviceId" split to "device_Id", "-", "." and " " read as "_", lower-cased.
std::string NormalizeAggregateFieldName(std::string_view name);

inline constexpr std::string_view kSnapshotOutputUnparseable = "[SNAPSHOT_OUTPUT_UNPARSEABLE]";

}  // namespace fenwyr::probes
