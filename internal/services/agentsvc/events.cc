// Events to the interface: every agent event gets an id, is recorded by its live session, is
// emitted under its own name and, until the service's own canonical events take over, is
// mirrored as a redacted canonical record under "diag:event".

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

#include "internal/base/ids.h"
#include "internal/base/strings.h"
#include "internal/events/canonical_event.h"
#include "internal/events/registry.h"
#include "internal/services/agentsvc/agentsvc.h"
#include "internal/services/agentsvc/canonical_events.h"
#include "internal/services/agentsvc/emitter.h"
#include "internal/services/agentsvc/event_texts.h"
#include "internal/services/agentsvc/links.h"
#include "internal/services/agentsvc/live/session.h"
#include "internal/services/agentsvc/log.h"
#include "internal/services/agentsvc/record_state.h"
#include "internal/services/agentsvc/run_identity.h"
#include "internal/services/agentsvc/text.h"
#include "internal/services/agentsvc/transport/transport.h"
#include "internal/utils/logx/logx.h"
#include "shared/errcodes/errcodes.h"
#include "shared/protocolconst/protocolconst.h"

namespace fenwyr::agentsvc {
namespace {

using base::TrimSpace;

// Keys of the end, error and status events that the mirror keeps; their texts stay private.
constexpr const char* kOutcomeKeys[] = {"phase",       "status", "reason", "error_code",
                                        "error_class", "code",   "class",  "retryable"};

// The kept members are copied one by one: the dropped ones, often the largest, not at all.
template <typename J>
J Without(const J& obj, std::initializer_list<const char*> keys) {
  if (!obj.is_object()) {
    J out = obj;
    for (const char* k : keys) out.erase(k);
    return out;
  }
  J out = J::object();
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    if (std::none_of(keys.begin(), keys.end(), [&k](const char* d) { return k == d; })) {
      out[k] = it.value();
    }
  }
  return out;
}

// What the mirror publishes of an event object, or nothing when it publishes the object whole.
template <typename J>
std::optional<J> Redact(std::string_view name, const J& obj) {
  if (name == "diag:tool") {
    return Without(obj, {"args_json", "output_preview", "output", "result", "payload"});
  }
  if (name == "diag:authz") {
    J out = Without(obj, {"summary", "args_json", "arguments", "payload", "view"});
    if (auto it = obj.find("summary"); it != obj.end() && it->is_string()) {
      out["summary_bytes"] = it->template get_ref<const std::string&>().size();
    }
    return out;
  }
  if (name == "diag:review") {
    auto it = obj.find("findings");
    size_t count = (it != obj.end() && it->is_array()) ? it->size() : 0;
    return J{{"finding_count", count}};
  }
  if (name == "diag:data_chunk") return Without(obj, {"payload", "data", "content", "raw"});
  if (name == "diag:end" || name == "diag:error" || name == "diag:status" ||
      name == "diag:llm_stream_error") {
    J out = J::object();
    for (const char* k : kOutcomeKeys) {
      if (auto it = obj.find(k); it != obj.end()) out[k] = *it;
    }
    return out;
  }
  return std::nullopt;
}

// `s` without its leading and trailing white space, its buffer reused.
std::string Trimmed(std::string s) {
  const std::string_view t = TrimSpace(s);
  if (t.size() == s.size()) return s;
  return std::string(t);
}

std::string ValidText(const std::string& s) {
  return base::IsValidUTF8(s) ? s : base::ToValidUTF8(s);
}

// The event as its written text would parse: keys in lexical order at every level, texts with
// their invalid bytes already U+FFFD.
nlohmann::json EventObject(const base::Json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      nlohmann::json out = nlohmann::json::object();
      for (auto it = v.begin(); it != v.end(); ++it) out[ValidText(it.key())] = EventObject(*it);
      return out;
    }
    case nlohmann::json::value_t::array: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& e : v) out.push_back(EventObject(e));
      return out;
    }
    case nlohmann::json::value_t::string:
      return ValidText(v.get_ref<const std::string&>());
    default:
      return nlohmann::json(v);
  }
}

void EmitTo(App* app, std::string_view name, std::string text) {
  if (auto st = app->Emit(name, base::Json(std::move(text))); !st) {
    Log().Warn("emit event failed", {{"event", std::string(name)}, logx::Err(st.error())});
  }
}

void EmitMirror(App* app, std::string_view name, const events::CanonicalEvent& event,
                std::string_view payload_json) {
  if (auto st = app->Emit(events::kCanonicalEventName,
                          base::Json(events::MarshalCanonicalEvent(event, payload_json)));
      !st) {
    Log().Warn("emit canonical event failed",
               {{"event", std::string(name)}, logx::Err(st.error())});
  }
}

events::ClientEventDefaults MirrorDefaults(LiveSession* live, int32_t round_no,
                                           const CanonicalIdentity& ids) {
  events::ClientEventDefaults defaults;
  if (live != nullptr) {
    defaults.server_session_id = live->ServerID();
    defaults.client_session_id = live->ClientID();
  }
  defaults.round_no = round_no;
  defaults.thread_id = ids.thread_id;
  defaults.branch_id = ids.branch_id;
  defaults.run_id = ids.run_id;
  return defaults;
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

std::optional<std::string> TextWithoutEventID(std::string_view text, const nlohmann::json& obj) {
  auto id = obj.find("event_id");
  if (id == obj.end() || !id->is_string()) return std::nullopt;
  // Keys sort before it: a member that nests could hold a key of the same name.
  for (auto it = obj.begin(); it != id; ++it) {
    if (it->is_structured()) return std::nullopt;
  }
  // Only a key starts with a bare quote (one inside a text is escaped).
  std::string member = "\"event_id\":";
  base::AppendJSONString(member, id->get_ref<const std::string&>());
  const size_t at = text.find(member);
  const size_t end = at + member.size();
  if (at == std::string_view::npos || at == 0 || end >= text.size() ||
      (text[end] != ',' && text[end] != '}')) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(text.size() - member.size());
  if (text[at - 1] == ',') {
    out.append(text.substr(0, at - 1)).append(text.substr(end));
  } else if (text[at - 1] == '{') {
    out.append(text.substr(0, at)).append(text.substr(text[end] == ',' ? end + 1 : end));
  } else {
    return std::nullopt;
  }
  return out;
}

base::Json RedactCanonicalObject(std::string_view name, const base::Json& obj) {
  auto redacted = Redact(name, obj);
  if (redacted) return std::move(*redacted);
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

bool EventEmitter::CanonicalServerAuthoritative() {
  base::MutexLock lock(mu_);
  return canonical_authoritative_;
}

void EventEmitter::SetCanonicalServerAuthoritative() {
  base::MutexLock lock(mu_);
  canonical_authoritative_ = true;
}

void EventEmitter::ResetSequences() {
  text_seq_.store(0);
  canonical_event_seq_.store(0);
  canonical_client_event_announced_.store(0);
}

void EventEmitter::ResetCanonicalEventState() {
  base::MutexLock lock(mu_);
  canonical_authoritative_ = false;
  canonical_seen_.reset();
}

void EventEmitter::EmitEvent(std::string_view name, std::string_view data) {
  LiveSession* session = host_->Live();
  auto parsed = base::ParseJSON(data);
  if (parsed && parsed->is_object()) return EmitJSONEvent(name, *parsed);

  // Not an object: the text passes unchanged under a new id, and the mirror publishes the value
  // itself (null when the text is not JSON).
  const std::string id = base::NewID();
  std::string text(data);
  if (session != nullptr) text = session->RecordEvent(name, std::move(text));
  auto [app, round_no] = host_->AppAndRoundNo();
  if (app == nullptr) return;
  EmitTo(app, name, std::move(text));
  if (CanonicalServerAuthoritative()) return;
  const events::CanonicalEvent event = events::NewClientCanonicalEventFromObject(
      id, name, nlohmann::json::object(), base::Json(),
      MirrorDefaults(session, round_no, host_->CurrentIdentity()));
  EmitMirror(app, name, event, parsed ? base::WriteJSON(*parsed) : "null");
}

void EventEmitter::EmitJSONEvent(std::string_view name, const base::Json& fields) {
  if (!fields.is_object()) return EmitEvent(name, base::WriteJSON(fields));
  // Built once, as the text would parse, and written once for each destination.
  EmitEventObject(name, EventObject(fields));
}

void EventEmitter::EmitEventObject(std::string_view name, nlohmann::json obj) {
  LiveSession* session = host_->Live();
  std::string id;
  if (auto it = obj.find("event_id"); it != obj.end() && it->is_string()) {
    id = TrimSpace(it->get_ref<const std::string&>());
  }
  if (id.empty()) id = base::NewID();
  obj["event_id"] = id;
  // The session may add keys; the mirror is made of what it recorded.
  std::string text =
      session != nullptr ? session->RecordEventObject(name, obj) : base::WriteJSON(obj);
  auto [app, round_no] = host_->AppAndRoundNo();
  if (app == nullptr) return;
  std::optional<std::string> whole = TextWithoutEventID(text, obj);
  EmitTo(app, name, std::move(text));
  if (CanonicalServerAuthoritative()) return;

  obj.erase("event_id");
  const events::CanonicalEvent event = events::NewClientCanonicalEventFromObject(
      id, name, obj, base::Json(), MirrorDefaults(session, round_no, host_->CurrentIdentity()));
  // Written straight from the object, with its sorted keys, as the event itself was.
  auto redacted = Redact(name, obj);
  EmitMirror(app, name, event,
             redacted ? base::WriteJSON(*redacted)
             : whole  ? *whole
                      : base::WriteJSON(obj));
}

void EventEmitter::EmitTextDelta(const live::TextDelta& d) {
  LiveSession* session = host_->Live();
  constexpr std::string_view kName = "diag:text";
  std::string id = base::NewID();
  live::RecordedText recorded;
  // The direct writer publishes the event whole, as the mirror does for events of this name.
  static const nlohmann::json kNoFields = nlohmann::json::object();
  if (session == nullptr || Redact(kName, kNoFields) ||
      !session->RecordTextDelta(d, id, &recorded)) {
    auto text = [](std::string_view s) {
      return base::IsValidUTF8(s) ? nlohmann::json(s) : nlohmann::json(base::ToValidUTF8(s));
    };
    nlohmann::json obj = nlohmann::json::object();
    obj["block_id"] = text(d.block_id);
    obj["content"] = text(d.content);
    obj["event_id"] = id;
    obj["kind"] = text(d.kind);
    obj["round_no"] = d.round_no;
    obj["seq"] = d.seq;
    return EmitEventObject(kName, std::move(obj));
  }
  auto [app, round_no] = host_->AppAndRoundNo();
  if (app == nullptr) return;
  EmitTo(app, kName, std::move(recorded.text));
  if (CanonicalServerAuthoritative()) return;

  // What NewClientCanonicalEventFromObject takes from the recorded object, the ids falling back
  // on the session session's own (the same ones when it recorded none). The texts are moved, not
  // copied: nothing uses them after this.
  CanonicalIdentity ids = host_->CurrentIdentity();
  events::CanonicalEvent event;
  event.event_id = std::move(id);
  event.session_id = Trimmed(std::move(recorded.server_session_id));
  event.client_session_id = Trimmed(std::move(recorded.client_session_id));
  if (event.session_id.empty()) event.session_id = TrimSpace(session->ServerID());
  if (event.client_session_id.empty()) {
    event.client_session_id = TrimSpace(session->ClientID());
  }
  event.thread_id = std::move(ids.thread_id);
  event.branch_id = std::move(ids.branch_id);
  event.run_id = std::move(ids.run_id);
  event.round_no = d.round_no >= 0 ? d.round_no : round_no;
  event.source = events::kSourceClient;
  event.category = protocolconst::CanonicalEventCategoryForName(kName);
  event.name = kName;
  EmitMirror(app, kName, event, recorded.payload);
}

void EventEmitter::EmitError(std::string_view code, std::string_view domain,
                             std::string_view message) {
  EmitError(code, domain, message, errcodes::ErrorClassName(errcodes::Code(code).Classify()));
}

void EventEmitter::EmitError(std::string_view code, std::string_view domain,
                             std::string_view message, std::string_view class_name) {
  const bool retryable = class_name == errcodes::ErrorClassName(errcodes::ErrorClass::kRetryable);
  EmitJSONEvent("diag:error", base::Json{{"code", std::string(code)},
                                         {"domain", std::string(domain)},
                                         {"message", std::string(message)},
                                         {"class", std::string(class_name)},
                                         {"retryable", retryable}});
  DispatchHook(
      "error",
      base::Json{{"code", code}, {"domain", domain}, {"message", message}, {"class", class_name}});
}

}  // namespace fenwyr::agentsvc

namespace fenwyr::agentsvc {

class Service::Links::EventsLink : public EventHost {
 public:
  explicit EventsLink(Service* svc) : svc_(svc) {}
  std::pair<App*, int32_t> AppAndRoundNo() override {
    base::MutexLock lock(svc_->mu_);
    return {svc_->app_, svc_->run_->round_no};
  }
  LiveSession* Live() override { return svc_->live_session_.get(); }
  CanonicalIdentity CurrentIdentity() override { return RunIdentity(*svc_).Current(); }
  void AdoptIdentity(std::string_view thread_id, std::string_view branch_id,
                     std::string_view run_id) override {
    RunIdentity(*svc_).Adopt(thread_id, branch_id, run_id);
  }
  HookBridge* Hooks() override { return svc_->bridges_->hooks.get(); }
  std::string SessionID() override {
    base::MutexLock lock(svc_->mu_);
    return svc_->run_->session_id;
  }
  void AdoptSessionID(const std::string& session_id, const std::string& client_id,
                      const std::string& run_id) override {
    std::shared_ptr<checkpoint::SnapshotManager> snapshots;
    {
      base::MutexLock lock(svc_->mu_);
      svc_->run_->session_id = session_id;
      snapshots = svc_->checkpoints_.mgr;
    }
    svc_->transport_->UpdateReattachIdentity(session_id, client_id, run_id);
    if (snapshots == nullptr || client_id.empty()) return;
    if (auto st = snapshots->AdoptServerSessionID(client_id, session_id); !st) {
      Log().Warn(
          "adopt snapshot meta session id failed",
          {{"client_session_id", client_id}, {"session_id", session_id}, logx::Err(st.error())});
    }
  }
  HistoryService* History() override { return svc_->bridges_->history.get(); }

 private:
  Service* svc_;
};

std::unique_ptr<EventEmitter> Service::Links::NewEmitter(Service* svc) {
  return std::make_unique<EventEmitter>(std::make_unique<EventsLink>(svc));
}

}  // namespace fenwyr::agentsvc
