#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace fenwyr::events {

// One of the thirteen category words (protocolconst::kCanonicalCategories).
using CanonicalCategory = std::string;

inline constexpr int kCanonicalSchemaVersion = 1;
inline constexpr std::string_view kSourceClient = "client.agentsvc";
inline constexpr std::string_view kSourceServer = "server.orchestrator";
inline constexpr size_t kMaxCanonicalPayloadBytes = 262144;

// The canonical form of an agent event, sent to the interface under "diag:event".
// A null Json is made without throwing; clang-tidy sees only the general constructor that
// the null one delegates to.
// NOLINTNEXTLINE(bugprone-exception-escape)
struct CanonicalEvent {
  int schema_version = kCanonicalSchemaVersion;
  std::string event_id;
  std::string session_id;
  std::string client_session_id;
  std::string thread_id;  // left out when empty, as are branch and run
  std::string branch_id;
  std::string run_id;
  int32_t round_no = 0;
  uint64_t sequence = 0;  // left out when 0
  std::string source;
  CanonicalCategory category;
  std::string name;
  base::Json payload;                           // null when there is nothing to publish
  std::map<std::string, std::string> metadata;  // left out when empty
  bool sensitive = false;                       // left out when false
  std::string correlation_id;                   // left out when empty
};

// The record as a JSON object, keys in their fixed order, optional ones left out.
void to_json(base::Json& j, const CanonicalEvent& event);
std::string MarshalCanonicalEvent(const CanonicalEvent& event);
// The same with the payload already written (`event.payload` is not read).
std::string MarshalCanonicalEvent(const CanonicalEvent& event, std::string_view payload_json);

// A canonical id: 1 to 36 of [0-9A-Za-z._:-] after trimming.
bool ValidCanonicalID(std::string_view id);

// "thread_id", "branch_id" or "run_id": the first id that is present (non-blank) but not a
// valid canonical id; empty when all are acceptable.
std::string_view InvalidCanonicalIdentityField(std::string_view thread_id,
                                               std::string_view branch_id, std::string_view run_id);

// The fields of a canonical event envelope as the service sends it.
struct ServerEventEnvelope {
  uint32_t schema_version = 0;
  std::string event_id;
  std::string session_id;
  int32_t round_no = 0;
  uint64_t sequence = 0;
  std::string source;
  std::string category;
  std::string name;
  std::string payload_json;
  std::map<std::string, std::string> metadata;
  bool sensitive = false;
  std::string correlation_id;
  std::string thread_id;
  std::string branch_id;
  std::string run_id;
};

// Checks a service envelope against the record's invariants and builds the record: texts
// trimmed, `client_session_id` that of the live session, the payload parsed (null when empty or
// sensitive), metadata copied. Reducing the payload and the metadata is the agent service's.
// A missing envelope (null) is refused too.
base::Result<CanonicalEvent> CanonicalEventFromServerEnvelope(const ServerEventEnvelope* envelope,
                                                              std::string_view client_session_id);

// What the client knows about its session when it mirrors one of its own events.
struct ClientEventDefaults {
  std::string server_session_id;  // the live session's server id
  std::string client_session_id;  // the live session's client id
  int32_t round_no = 0;           // the service's current round
  std::string thread_id;          // the current canonical identity
  std::string branch_id;
  std::string run_id;
};

// The canonical mirror of the client's own event `name` with JSON text `text`: ids, round,
// sequence and correlation id come from the text where it has them, else from `defaults`.
// `payload` is what the caller publishes of the event (null when the text is not JSON).
CanonicalEvent NewClientCanonicalEvent(std::string_view event_id, std::string_view name,
                                       std::string_view text, base::Json payload,
                                       const ClientEventDefaults& defaults);
// The same for an event already built as an object (what its text would parse to).
CanonicalEvent NewClientCanonicalEventFromObject(std::string_view event_id, std::string_view name,
                                                 const nlohmann::json& obj, base::Json payload,
                                                 const ClientEventDefaults& defaults);

}  // namespace fenwyr::events
