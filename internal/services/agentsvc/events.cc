// Events to the interface: every agent event gets an id, is recorded by its live session, is
// emitted under its own name and, until the service's own canonical events take over, is
// mirrored as a redacted canonical record under "diag:event".

#include <nlohmann/json.hpp>

#include "internal/base/ids.h"
#include "internal/base/strings.h"
#include "internal/events/canonical_event.h"
#include "internal/events/registry.h"
#include "internal/services/agentsvc/agentsvc.h"
#include "internal/services/agentsvc/text.h"
#include "internal/utils/logx/logx.h"
#include "shared/errcodes/errcodes.h"

namespace fenwyr::agentsvc {
namespace {

using base::TrimSpace;

logx::Logger Log() { return logx::For("agentsvc"); }

// Keys of the end, error and status events that the mirror keeps; their texts stay private.
constexpr const char* kOutcomeKeys[] = {"phase",       "status", "reason", "error_code",
                                        "error_class", "code",   "class",  "retryable"};

base::Json Without(base::Json obj, std::initializer_list<const char*> keys) {
  for (const char* k : keys) obj.erase(k);
  return obj;
}

}  // namespace

std::string LegacyEventIDFromData(std::string_view text) {
  auto parsed = base::ParseJSON(text);
  if (!parsed || !parsed->is_object()) return "";
  auto it = parsed->find("event_id");
  if (it == parsed->end() || !it->is_string()) return "";
  return std::string(TrimSpace(it->get_ref<const std::string&>()));
}

std::string WithLegacyEventID(std::string_view text, std::string_view id) {
  if (id.empty()) return std::string(text);
  auto parsed = base::ParseJSON(text);
  if (!parsed || !parsed->is_object()) return std::string(text);
  // Re-encoded with its keys in sorted order, as every event object of ours is.
  nlohmann::json obj = *parsed;
  obj["event_id"] = std::string(id);
  return base::WriteJSON(obj);
}

std::string EnsureLegacyEventID(std::string_view text) {
  if (!LegacyEventIDFromData(text).empty()) return std::string(text);
  return WithLegacyEventID(text, base::NewID());
}

base::Json RedactCanonicalObject(std::string_view name, const base::Json& obj) {
  if (name == "diag:tool") {
    return Without(obj, {"args_json", "output_preview", "output", "result", "payload"});
  }
  if (name == "diag:authz") {
    base::Json out = Without(obj, {"summary", "args_json", "arguments", "payload"});
    if (auto it = obj.find("summary"); it != obj.end() && it->is_string()) {
      out["summary_bytes"] = it->get_ref<const std::string&>().size();
    }
    return out;
  }
  if (name == "diag:review") {
    auto it = obj.find("findings");
    size_t count = (it != obj.end() && it->is_array()) ? it->size() : 0;
    return base::Json{{"finding_count", count}};
  }
  if (name == "diag:data_chunk") return Without(obj, {"payload", "data", "content", "raw"});
  if (name == "diag:end" || name == "diag:error" || name == "diag:status" ||
      name == "diag:llm_stream_error") {
    base::Json out = base::Json::object();
    for (const char* k : kOutcomeKeys) {
      if (auto it = obj.find(k); it != obj.end()) out[k] = *it;
    }
    return out;
  }
  return obj;
}

base::Json CanonicalPayload(std::string_view name, std::string_view text) {
  auto parsed = base::ParseJSON(text);
  if (!parsed) return nullptr;
  if (!parsed->is_object()) return *parsed;
  parsed->erase("event_id");
  // Published with sorted keys, like the event objects themselves.
  return base::Json(nlohmann::json(RedactCanonicalObject(name, *parsed)));
}

bool Service::CanonicalServerAuthoritative() {
  base::MutexLock lock(mu_);
  return canonical_authoritative_;
}

void Service::ResetCanonicalEventState() {
  base::MutexLock lock(mu_);
  canonical_authoritative_ = false;
  canonical_seen_.reset();
}

void Service::EmitEvent(std::string_view name, std::string_view data) {
  std::string id = LegacyEventIDFromData(data);
  if (id.empty()) id = base::NewID();
  std::string text = WithLegacyEventID(data, id);
  if (live_session_ != nullptr) text = live_session_->RecordEvent(name, std::move(text));

  App* app = nullptr;
  int32_t round_no = 0;
  {
    base::MutexLock lock(mu_);
    app = app_;
    round_no = current_round_no_;
  }
  if (app == nullptr) return;
  if (auto st = app->Emit(name, base::Json(text)); !st) {
    Log().Warn("emit event failed", {{"event", std::string(name)}, logx::Err(st.error())});
  }
  if (CanonicalServerAuthoritative()) return;

  events::ClientEventDefaults defaults;
  if (live_session_ != nullptr) {
    defaults.server_session_id = live_session_->ServerID();
    defaults.client_session_id = live_session_->ClientID();
  }
  defaults.round_no = round_no;
  CanonicalIdentity ids = CurrentCanonicalIdentity();
  defaults.thread_id = ids.thread_id;
  defaults.branch_id = ids.branch_id;
  defaults.run_id = ids.run_id;
  events::CanonicalEvent event =
      events::NewClientCanonicalEvent(id, name, text, CanonicalPayload(name, text), defaults);
  if (auto st = app->Emit(events::kCanonicalEventName,
                          base::Json(events::MarshalCanonicalEvent(event)));
      !st) {
    Log().Warn("emit canonical event failed", {{"event", std::string(name)}, logx::Err(st.error())});
  }
}

void Service::EmitJSONEvent(std::string_view name, const base::Json& fields) {
  EmitEvent(name, base::WriteJSON(fields));
}

void Service::EmitError(std::string_view code, std::string_view domain, std::string_view message) {
  EmitError(code, domain, message, errcodes::ErrorClassName(errcodes::Code(code).Classify()));
}

void Service::EmitError(std::string_view code, std::string_view domain, std::string_view message,
                        std::string_view class_name) {
  const bool retryable = class_name == errcodes::ErrorClassName(errcodes::ErrorClass::kRetryable);
  std::string text = "{\"code\":\"" + EscapeJSON(code) + "\",\"domain\":\"" + EscapeJSON(domain) +
                     "\",\"message\":\"" + EscapeJSON(message) + "\",\"class\":\"" +
                     EscapeJSON(class_name) + "\",\"retryable\":" + (retryable ? "true" : "false") +
                     "}";
  EmitEvent("diag:error", text);
}

}  // namespace fenwyr::agentsvc
