// System texts: notices the service sends as a "system" text whose content is a small JSON
// envelope naming an interface event. On the way the client adopts the service's session id and
// canonical identity from status events and stores generated titles.

#include <nlohmann/json.hpp>

#include "internal/base/strings.h"
#include "internal/base/timeutil.h"
#include "internal/services/agentsvc/agentsvc.h"
#include "internal/services/agentsvc/emitter.h"
#include "internal/services/agentsvc/event_texts.h"
#include "internal/services/agentsvc/log.h"
#include "internal/utils/logx/logx.h"

namespace fenwyr::agentsvc {
namespace {

using base::TrimSpace;

// Data objects are re-encoded with sorted keys, like every event object of ours.
using Object = nlohmann::json;

// Turns the JSON envelope of a system text into a named event and applies its side effects before
// emitting it. EmitSystemEvent drives the sequence: normalize the envelope, put a fork's own
// session id into the status data, adopt the ids, hand titles and statuses to their keepers, then
// emit. The steps share the data as JSON text and the caller's report, whose session id is read by
// the fork step and rewritten by the adoption step. Text that is not an object, or lacks a usable
// event name, is turned down before any side effect.
std::optional<Object> ParseObject(std::string_view text) {
  auto parsed = base::ParseJSON(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return Object(*parsed);
}

std::string TrimmedText(const Object& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return std::string(TrimSpace(it->get_ref<const std::string&>()));
}

// The unsigned test must come first, because nlohmann's is_number_integer is also true for
// unsigned values, and a number above the int64_t range could then read as negative.
bool PositiveNumber(const Object& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>() > 0;
  if (v.is_number_integer()) return v.get<int64_t>() > 0;
  return v.is_number_float() && v.get<double>() > 0;
}

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Copy one key of the envelope into the data unless the data has it already.
void CopyStringLegacyEnvelopeField(const Object& envelope, Object& data, const char* key) {
  // Presence alone decides: a null or empty value already in the data still blocks the copy.
  if (data.contains(key)) return;
  auto it = envelope.find(key);
  if (it == envelope.end() || !it->is_string()) return;
  std::string_view v = TrimSpace(it->get_ref<const std::string&>());
  if (!v.empty()) data[key] = std::string(v);
}

// Zero and negative numbers are dropped, so "sequence":12 is copied while 0 and -2 leave the key
// absent.
void CopyNumberLegacyEnvelopeField(const Object& envelope, Object& data, const char* key) {
  if (data.contains(key)) return;
  auto it = envelope.find(key);
  if (it != envelope.end() && it->is_number() && PositiveNumber(*it)) data[key] = *it;
}

void CopyBoolLegacyEnvelopeField(const Object& envelope, Object& data, const char* key) {
  if (data.contains(key)) return;
  auto it = envelope.find(key);
  // Unlike the number copy, false is kept as a value of its own.
  if (it != envelope.end() && it->is_boolean()) data[key] = *it;
}

}  // namespace

std::optional<SystemEnvelope> NormalizeLegacySystemEnvelope(std::string_view content) {
  auto envelope = ParseObject(content);
  if (!envelope) return std::nullopt;
  auto ev = envelope->find("event");
  if (ev == envelope->end() || !ev->is_string()) return std::nullopt;
  SystemEnvelope out;
  out.name = TrimSpace(ev->get_ref<const std::string&>());
  if (out.name.empty()) return std::nullopt;

  // Starting from an empty object makes absent data come out as {}, whereas an explicit null is
  // not an object and becomes {"payload":null}.
  Object raw = Object::object();
  if (auto it = envelope->find("data"); it != envelope->end()) raw = *it;
  Object data;
  if (raw.is_object()) {
    data = raw;
  } else {
    data = Object{{"payload", raw}};
  }
  CopyStringLegacyEnvelopeField(*envelope, data, "event_id");
  CopyNumberLegacyEnvelopeField(*envelope, data, "sequence");
  for (const char* key :
       {"session_id", "client_session_id", "thread_id", "branch_id", "run_id", "correlation_id"}) {
    CopyStringLegacyEnvelopeField(*envelope, data, key);
  }
  CopyBoolLegacyEnvelopeField(*envelope, data, "journaled");
  out.data = base::WriteJSON(data);
  return out;
}

// For a fork, the id in the report replaces the one in the status data. With report id " fork-2 "
// and data id "parent-1", the result carries "fork-2". Other events, blank fork ids and data that
// is not an object come back unchanged.
std::string NormalizeForkSystemEventSessionID(std::string_view name, std::string data,
                                              const ToolReportMeta* report) {
  if (name != "diag:status" || report == nullptr || !report->is_fork) return data;
  std::string_view fork_id = TrimSpace(report->session_id);
  if (fork_id.empty()) return data;
  auto obj = ParseObject(data);
  if (!obj) return data;
  (*obj)["session_id"] = std::string(fork_id);
  return base::WriteJSON(*obj);
}

// A status without a session id changes nothing, not even the thread, branch or run identity,
// because the check comes before the first adoption.
void EventEmitter::CaptureSessionIDFromSystemEvent(std::string_view name, std::string_view data,
                                                   ToolReportMeta* report) {
  if (name != "diag:status" || data.empty()) return;
  auto status = ParseObject(data);
  if (!status) return;
  const std::string session_id = TrimmedText(*status, "session_id");
  if (session_id.empty()) return;
  const std::string run_id = TrimmedText(*status, "run_id");
  host_->AdoptIdentity(TrimmedText(*status, "thread_id"), TrimmedText(*status, "branch_id"),
                       run_id);

  std::string client_id;
  if (LiveSession* live = host_->Live(); live != nullptr) {
    // The client's id is read before the live session takes the server's id, so the host receives
    // the id held at entry. Without a live session it stays empty.
    client_id = live->ClientID();
    live->AdoptServerSessionID(session_id);
  }
  host_->AdoptSessionID(session_id, client_id, run_id);
  if (report != nullptr) {
    report->session_id = session_id;
    // The start time is set once; later statuses keep the first value.
    if (report->started_at == 0) report->started_at = NowMillis();
  }
}

// A recorder takes precedence: it gets the title as it came, even blank, and the history is not
// written here. Without one, the title goes to the session named in the data, or else to the
// host's current session. With no history neither path runs.
void EventEmitter::PersistTitleFromSystemEvent(std::string_view name, std::string_view data,
                                               TranscriptRecorder* recorder) {
  HistoryService* history = host_->History();
  if (name != "diag:title" || data.empty() || history == nullptr) return;
  auto title_data = ParseObject(data);
  if (!title_data) return;
  auto it = title_data->find("title");
  const std::string title =
      (it != title_data->end() && it->is_string()) ? it->get<std::string>() : std::string();
  if (recorder != nullptr) {
    recorder->UpdateGeneratedTitle(title);
    return;
  }
  std::string session_id = TrimmedText(*title_data, "session_id");
  if (session_id.empty()) session_id = host_->SessionID();
  // Trimming only decides whether the title is blank; the stored title keeps its spaces.
  if (session_id.empty() || TrimSpace(title).empty()) return;
  if (auto st = history->UpdateSessionTitle(base::Context::Background(), session_id, title); !st) {
    Log().Warn("update local generated title failed",
               {{"session_id", session_id}, logx::Err(st.error())});
  }
}

// Returns false only when the content is no envelope; a failed title update is logged and the
// event still goes out. The fork step must precede the adoption, or the service would adopt the
// parent's session id.
bool EventEmitter::EmitSystemEvent(std::string_view content, TranscriptRecorder* recorder,
                                   ToolReportMeta* report) {
  auto envelope = NormalizeLegacySystemEnvelope(content);
  if (!envelope) return false;
  const std::string& name = envelope->name;
  std::string data = NormalizeForkSystemEventSessionID(name, std::move(envelope->data), report);
  CaptureSessionIDFromSystemEvent(name, data, report);
  // This runs after the capture, so the recorder gets the trimmed id just written to the report.
  // Its result is dropped, and a failure does not hold back the event.
  if (name == "diag:status" && recorder != nullptr && report != nullptr) {
    (void)recorder->AdoptServerSessionID(report->session_id);
  }
  PersistTitleFromSystemEvent(name, data, recorder);
  if (name == "diag:status" && recorder != nullptr) {
    if (auto status = base::ParseJSON(data)) recorder->RecordStatus(*status);
    // A summary found in the status is emitted ahead of the status event itself.
    if (auto summary = recorder->RecordContextSummary(data)) {
      EmitJSONEvent("diag:context_summary", base::Json(*summary));
    }
  }
  EmitEvent(name, data.empty() ? std::string_view("{}") : std::string_view(data));
  return true;
}

}  // namespace fenwyr::agentsvc
