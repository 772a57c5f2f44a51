/*
 * Builds, checks and writes canonical events. A server envelope goes through
 * CanonicalEventFromServerEnvelope, which returns an error at the first rule it breaks. A client
 * event goes through one of the two NewClientCanonicalEvent functions, which report no errors and
 * fall back to the caller's defaults where the JSON has no usable value. Output has two routes,
 * to_json and MarshalCanonicalEvent, that must stay in step: a field added or a rule for leaving
 * one out has to change in both. No state is kept between calls.
 */
#include "internal/events/canonical_event.h"

#include <cmath>
#include <limits>
#include <optional>

#include "internal/base/strings.h"
#include "shared/protocolconst/protocolconst.h"

namespace fenwyr::events {

namespace {

using base::TrimSpace;

// Spelled out as ASCII ranges, so the result does not depend on the locale and the bytes of
// non-ASCII UTF-8 characters are refused.
bool IDChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' ||
         c == '_' || c == ':' || c == '-';
}

// A trimmed, non-blank text under `key` of `obj`.
template <typename J>
std::optional<std::string> TextKey(const J& obj, const char* key) {
  auto it = obj.find(key);
  // A value of another type counts as missing, as does a blank one below, so the caller moves on
  // to its next key or default.
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  std::string_view v = TrimSpace(it->template get_ref<const std::string&>());
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

// A JSON number truncated towards zero and held within the target's range.
template <typename Int, typename J>
Int ToInt(const J& v) {
  // Tested first because is_number_integer is also true for unsigned values, and one above the
  // int64_t maximum would be misread as signed. The comparison is made in uint64_t, before
  // narrowing: 3,000,000,000 as int32_t gives 2,147,483,647.
  if (v.is_number_unsigned()) {
    uint64_t u = v.template get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<Int>::max())
               ? std::numeric_limits<Int>::max()
               : static_cast<Int>(u);
  }
  if (v.is_number_integer()) {
    int64_t i = v.template get<int64_t>();
    // The lower bound is 0 even for a signed target: -5 as int32_t gives 0.
    if (i < 0) return 0;
    return static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<Int>::max())
               ? std::numeric_limits<Int>::max()
               : static_cast<Int>(i);
  }
  // The range is checked before the cast, because casting a double that does not fit is undefined.
  // The test is >= since the uint64_t maximum rounds up to 2^64 as a double, which is itself too
  // large. 2.9 gives 2. The value must be a number, as get<double> throws on other types; callers
  // in this file check that first.
  double d = std::trunc(v.template get<double>());
  if (d <= 0) return 0;
  if (d >= static_cast<double>(std::numeric_limits<Int>::max())) {
    return std::numeric_limits<Int>::max();
  }
  return static_cast<Int>(d);
}

// Judges the value before truncation, so -0.5 is refused although ToInt would make it 0. Integers
// are compared as integers, and a NaN fails the last comparison.
template <typename J>
bool NonNegativeNumber(const J& v) {
  if (!v.is_number()) return false;
  if (v.is_number_unsigned()) return true;
  if (v.is_number_integer()) return v.template get<int64_t>() >= 0;
  return v.template get<double>() >= 0;
}

// Also judged before truncation: 0.4 passes, and ToInt then makes it 0.
template <typename J>
bool PositiveNumber(const J& v) {
  if (!v.is_number()) return false;
  if (v.is_number_unsigned()) return v.template get<uint64_t>() > 0;
  if (v.is_number_integer()) return v.template get<int64_t>() > 0;
  return v.template get<double>() > 0;
}

}  // namespace

// Optional fields are left out when empty, zero or false, so a reader cannot tell a sequence of 0
// from none. The others are written even when empty; a payload that was never set appears as null.
void to_json(base::Json& j, const CanonicalEvent& e) {
  j = base::Json::object();
  j["schema_version"] = e.schema_version;
  j["event_id"] = e.event_id;
  j["session_id"] = e.session_id;
  j["client_session_id"] = e.client_session_id;
  if (!e.thread_id.empty()) j["thread_id"] = e.thread_id;
  if (!e.branch_id.empty()) j["branch_id"] = e.branch_id;
  if (!e.run_id.empty()) j["run_id"] = e.run_id;
  j["round_no"] = e.round_no;
  if (e.sequence != 0) j["sequence"] = e.sequence;
  j["source"] = e.source;
  j["category"] = e.category;
  j["name"] = e.name;
  j["payload"] = e.payload;
  if (!e.metadata.empty()) {
    base::Json metadata = base::Json::object();
    for (const auto& [k, v] : e.metadata) metadata[k] = v;  // sorted keys
    j["metadata"] = std::move(metadata);
  }
  if (e.sensitive) j["sensitive"] = true;
  if (!e.correlation_id.empty()) j["correlation_id"] = e.correlation_id;
}

// Written field by field in to_json's order and with its rules, without copying the payload
// into an intermediate object.
std::string MarshalCanonicalEvent(const CanonicalEvent& e) {
  return MarshalCanonicalEvent(e, base::WriteJSON(e.payload));
}

// `payload_json` is used in place of e.payload, which is not read here. It is inserted unchecked
// and unescaped, so it must be exactly one complete JSON value; empty text would leave the key
// without a value and the output unparsable.
std::string MarshalCanonicalEvent(const CanonicalEvent& e, std::string_view payload_json) {
  std::string out;
  // Room for the keys, numbers and escapes besides the texts: one allocation for the usual event.
  out.reserve(256 + payload_json.size() + e.event_id.size() + e.session_id.size() +
              e.client_session_id.size() + e.thread_id.size() + e.branch_id.size() +
              e.run_id.size() + e.source.size() + e.category.size() + e.name.size() +
              e.correlation_id.size());
  // The keys are plain ASCII that JSON writes unescaped.
  auto key = [&out](std::string_view k) {
    // `out` is empty only before the first key, which therefore opens the object; later keys put a
    // comma in front. This works because schema_version is written unconditionally and first.
    out += out.empty() ? '{' : ',';
    out += '"';
    out += k;
    out += "\":";
  };
  auto text = [&](std::string_view k, std::string_view v) {
    key(k);
    base::AppendJSONString(out, v);
  };
  key("schema_version");
  out += std::to_string(e.schema_version);
  text("event_id", e.event_id);
  text("session_id", e.session_id);
  text("client_session_id", e.client_session_id);
  if (!e.thread_id.empty()) text("thread_id", e.thread_id);
  if (!e.branch_id.empty()) text("branch_id", e.branch_id);
  if (!e.run_id.empty()) text("run_id", e.run_id);
  key("round_no");
  out += std::to_string(e.round_no);
  if (e.sequence != 0) {
    key("sequence");
    out += std::to_string(e.sequence);
  }
  text("source", e.source);
  text("category", e.category);
  text("name", e.name);
  key("payload");
  out += payload_json;
  if (!e.metadata.empty()) {
    key("metadata");
    // `out` is no longer empty here, so the nested object keeps its own flag to choose between
    // brace and comma, as in {"a":"1","b":"2"}. At least one entry exists in this branch, so the
    // closing brace below has its opening one.
    bool first = true;
    for (const auto& [k, v] : e.metadata) {
      out += first ? '{' : ',';
      first = false;
      base::AppendJSONString(out, k);
      out += ':';
      base::AppendJSONString(out, v);
    }
    out += '}';
  }
  if (e.sensitive) {
    key("sensitive");
    out += "true";
  }
  if (!e.correlation_id.empty()) text("correlation_id", e.correlation_id);
  out += '}';
  return out;
}

bool ValidCanonicalID(std::string_view id) {
  // Surrounding space is ignored, so " ab " is valid while "a b" is not. A caller that stores the
  // id has to trim it itself, as CanonicalEventFromServerEnvelope does.
  id = TrimSpace(id);
  // The limit of 36 bytes is just enough for a UUID in its usual text form with hyphens.
  if (id.empty() || id.size() > 36) return false;
  for (char c : id) {
    if (!IDChar(c)) return false;
  }
  return true;
}

std::string_view InvalidCanonicalIdentityField(std::string_view thread_id,
                                               std::string_view branch_id,
                                               std::string_view run_id) {
  const std::pair<std::string_view, std::string_view> fields[] = {
      {"thread_id", thread_id}, {"branch_id", branch_id}, {"run_id", run_id}};
  for (const auto& [field, id] : fields) {
    // The three ids are optional: a blank one passes here, although ValidCanonicalID alone would
    // refuse it. The returned name views a string literal, so it stays valid after the call, and
    // an empty result means no field is bad.
    if (!TrimSpace(id).empty() && !ValidCanonicalID(id)) return field;
  }
  return {};
}

base::Result<CanonicalEvent> CanonicalEventFromServerEnvelope(const ServerEventEnvelope* envelope,
                                                              std::string_view client_session_id) {
  if (envelope == nullptr) return base::Fail("canonical server event is nil");
  const ServerEventEnvelope& env = *envelope;
  if (env.schema_version != kCanonicalSchemaVersion) {
    return base::Fail("unsupported canonical server event schema_version " +
                      std::to_string(env.schema_version));
  }
  std::string_view event_id = TrimSpace(env.event_id);
  std::string_view name = TrimSpace(env.name);
  std::string_view source = TrimSpace(env.source);
  std::string_view category = TrimSpace(env.category);
  // The session id is not among the required fields; a blank one ends up as an empty session_id in
  // the event.
  if (event_id.empty() || name.empty() || source.empty() || category.empty()) {
    return base::Fail("canonical server event event_id, name, source and category are required");
  }
  std::string_view bad = InvalidCanonicalIdentityField(env.thread_id, env.branch_id, env.run_id);
  if (!bad.empty()) return base::Fail("canonical server event invalid " + std::string(bad));
  if (source != kSourceServer) {
    return base::Fail("unexpected canonical server event source " + base::Quote(source));
  }
  if (!protocolconst::IsCanonicalCategory(category)) {
    return base::Fail("unsupported canonical server event category " + base::Quote(category));
  }
  // A name with a category of its own must arrive with that category. For a name the lookup does
  // not know, whichever canonical category the envelope states is accepted.
  std::string_view expected = protocolconst::CanonicalEventCategoryForName(name);
  if (expected != protocolconst::kCategoryUnknown && expected != category) {
    return base::Fail("canonical server event category " + base::Quote(category) +
                      " does not match " + base::Quote(name) + " (" + base::Quote(expected) + ")");
  }
  base::Json payload;  // an empty payload is null
  if (!env.payload_json.empty()) {
    // Checked before parsing, so an oversized text costs no parse. A payload of exactly the limit
    // is allowed.
    if (env.payload_json.size() > kMaxCanonicalPayloadBytes) {
      return base::Fail("canonical server event payload exceeds " +
                        std::to_string(kMaxCanonicalPayloadBytes) + " bytes");
    }
    auto parsed = base::ParseJSON(env.payload_json);
    if (!parsed) return base::Fail("canonical server event payload_json is invalid");
    // A sensitive payload still has to be valid JSON, but its content is dropped: the event
    // carries a null payload and the sensitive flag.
    if (!env.sensitive) payload = std::move(*parsed);
  }

  CanonicalEvent event;
  event.schema_version = kCanonicalSchemaVersion;
  event.event_id = event_id;
  event.session_id = TrimSpace(env.session_id);
  event.client_session_id = TrimSpace(client_session_id);
  event.thread_id = TrimSpace(env.thread_id);
  event.branch_id = TrimSpace(env.branch_id);
  event.run_id = TrimSpace(env.run_id);
  event.round_no = env.round_no;
  event.sequence = env.sequence;
  event.source = source;
  event.category = category;
  event.name = name;
  event.payload = std::move(payload);
  event.metadata = env.metadata;
  event.sensitive = env.sensitive;
  event.correlation_id = TrimSpace(env.correlation_id);
  return event;
}

namespace {

// A template because the object may be a base::Json or a nlohmann::json. Usable values in `obj`
// win over the defaults for the session ids and the round, but thread, branch and run ids come
// from the defaults alone. `event_id` and `name` are stored as given, without trimming.
template <typename J>
CanonicalEvent FromClientObject(std::string_view event_id, std::string_view name, const J& obj,
                                base::Json payload, const ClientEventDefaults& defaults) {
  CanonicalEvent event;
  event.event_id = event_id;
  if (auto id = TextKey(obj, "session_id")) {
    event.session_id = *id;
  } else if (auto server_id = TextKey(obj, "server_session_id")) {
    event.session_id = *server_id;
  } else {
    event.session_id = TrimSpace(defaults.server_session_id);
  }
  if (auto id = TextKey(obj, "client_session_id")) {
    event.client_session_id = *id;
  } else {
    event.client_session_id = TrimSpace(defaults.client_session_id);
  }
  event.thread_id = TrimSpace(defaults.thread_id);
  event.branch_id = TrimSpace(defaults.branch_id);
  event.run_id = TrimSpace(defaults.run_id);
  event.round_no = defaults.round_no;
  // The first key with a usable value wins. {"round_no": -1, "turn": 4} gives 4, because the
  // negative number is passed over, while {"round_no": 0, "turn": 4} gives 0.
  for (const char* key : {"round_no", "roundNo", "turn"}) {
    auto it = obj.find(key);
    if (it != obj.end() && NonNegativeNumber(*it)) {
      event.round_no = ToInt<int32_t>(*it);
      break;
    }
  }
  if (auto it = obj.find("sequence"); it != obj.end() && PositiveNumber(*it)) {
    event.sequence = ToInt<uint64_t>(*it);
  }
  event.source = kSourceClient;
  // Looked up from the name; a category inside `obj` is ignored.
  event.category = protocolconst::CanonicalEventCategoryForName(name);
  event.name = name;
  event.payload = std::move(payload);
  if (auto id = TextKey(obj, "correlation_id")) event.correlation_id = *id;
  return event;
}

}  // namespace

CanonicalEvent NewClientCanonicalEvent(std::string_view event_id, std::string_view name,
                                       std::string_view text, base::Json payload,
                                       const ClientEventDefaults& defaults) {
  // Text that is not a JSON object has no keys to offer.
  base::Json obj = base::Json::object();
  // After a failed parse, or for an array or bare value, `obj` stays empty and the defaults fill
  // the event. The payload is passed separately and is not affected.
  if (auto parsed = base::ParseJSON(text); parsed && parsed->is_object()) obj = std::move(*parsed);
  return FromClientObject(event_id, name, obj, std::move(payload), defaults);
}

// Spares a caller that already holds the parsed object a second parse. If `obj` is not an object,
// find returns end() for each key, so it acts like an empty one.
CanonicalEvent NewClientCanonicalEventFromObject(std::string_view event_id, std::string_view name,
                                                 const nlohmann::json& obj, base::Json payload,
                                                 const ClientEventDefaults& defaults) {
  return FromClientObject(event_id, name, obj, std::move(payload), defaults);
}

}  // namespace fenwyr::events
