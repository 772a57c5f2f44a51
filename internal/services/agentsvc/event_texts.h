#pragma once

// The texts of the agent's events: system envelopes, canonical ids and event ids.

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/json.h"
#include "internal/services/agentsvc/neighbours.h"

namespace fenwyr::agentsvc {

struct ToolReportMeta;

// A system text's envelope: the event it names and its data as JSON text.
struct SystemEnvelope {
  std::string name;
  std::string data;
};
std::optional<SystemEnvelope> NormalizeLegacySystemEnvelope(std::string_view content);
// In a forked session a status event carries the fork's session id.
std::string NormalizeForkSystemEventSessionID(std::string_view name, std::string data,
                                              const ToolReportMeta* report);

// Canonical ids: 1 to 36 of [0-9A-Za-z._:-] after trimming.
bool ValidCanonicalID(std::string_view id);
// The trimmed id when valid, else a new one.
std::string SanitizeGeneratedCanonicalID(std::string_view id);
CanonicalIdentity NewRootCanonicalRunIdentity();
// "thread_id", "branch_id" or "run_id": the first present but invalid id; empty when none.
std::string InvalidCanonicalIdentityField(std::string_view thread_id, std::string_view branch_id,
                                          std::string_view run_id);

// Event ids inside an event's JSON text.
std::string LegacyEventIDFromData(std::string_view text);
std::string WithLegacyEventID(std::string_view text, std::string_view id);
std::string EnsureLegacyEventID(std::string_view text);
// What the canonical mirror publishes of an event: secrets and free texts left out.
base::Json RedactCanonicalObject(std::string_view name, const base::Json& obj);
base::Json CanonicalPayload(std::string_view name, std::string_view text);
// `text`, the object `obj` as written, without its top-level "event_id" member; nothing when
// that cannot be told from the text alone.
std::optional<std::string> TextWithoutEventID(std::string_view text, const nlohmann::json& obj);

}  // namespace fenwyr::agentsvc
