/*
 * Turns a stream of named events into the current state of one session, and renders that state as
 * JSON. An event that parses as an object first gets the session's ids, is then written out as
 * text, folded into status, errors, pending requests and views, and last stored in the ring; other
 * data goes to the ring alone. Text deltas take a shorter path that must yield the same text. The
 * record sits behind one mutex: methods ending in Locked expect it held, and the public ones take
 * it and hand out copies. Finish closes the record and then has the manager prune ended sessions.
 */
#include "internal/services/agentsvc/live/session.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>

#include "internal/base/ids.h"
#include "internal/base/strings.h"
#include "internal/base/timeutil.h"
#include "internal/services/agentsvc/live/manager.h"
#include "shared/protocolconst/protocolconst.h"

namespace fenwyr::agentsvc::live {
namespace {

using base::TrimSpace;
using nlohmann::json;

std::optional<json> ParseObject(std::string_view text) {
  // With exceptions switched off, malformed text yields a discarded value, so bad input becomes
  // nullopt here instead of a throw in the middle of recording.
  auto parsed = json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

// A missing key and a value of another type both read as empty, so the callers need just one test
// for "not given".
std::string FieldString(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

double FieldNumber(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_number() ? it->get<double>() : 0;
}

// Numbers are read as doubles and cut towards zero; values out of range saturate.
template <typename T>
T Cut(double v) {
  // Infinity gives 0 like NaN does; saturation applies to finite values alone. Cut<int32_t>(-2.7)
  // is -2, and Cut<uint64_t>(-5) is 0.
  if (!std::isfinite(v)) return 0;
  v = std::trunc(v);
  if (v <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  // The limits are tested before the cast because converting an out-of-range double to an integer
  // is undefined. The largest int64_t rounds up to 2^63 as a double, so ">=" is needed: with ">"
  // the value 2^63 itself would reach the cast.
  if (v >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(v);
}

bool FieldBool(const json& obj, const char* key, bool def) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() ? it->get<bool>() : def;
}

std::string PendingKey(const json& obj) {
  // The first id that is not blank wins, in this order. ApplyServerSnapshot picks its keys in the
  // same order, so a request keeps its key whether it came by event or by snapshot; change both
  // together.
  for (const char* key : {"interaction_id", "authz_request_id", "call_id"}) {
    std::string v(TrimSpace(FieldString(obj, key)));
    if (!v.empty()) return v;
  }
  return "";
}

// The statuses Finish leaves standing. "settling" is not among them, so a clean return turns it
// into "completed".
bool IsFinalStatus(std::string_view s) {
  return s == "completed" || s == "error" || s == "canceled" || s == "interrupted" ||
         s == "insufficient_credit";
}

bool MatchesID(const PendingInteraction& p, std::string_view id) {
  // The stored ids are trimmed here but `id` is not: callers pass it trimmed and not empty. An
  // empty `id` would match a request that merely lacks one of its three ids.
  return TrimSpace(p.call_id) == id || TrimSpace(p.interaction_id) == id ||
         TrimSpace(p.authz_request_id) == id;
}

void PutIf(base::Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
template <typename T>
void PutIf(base::Json& j, const char* key, T v) {
  // Zero stands for "not set", so a reader must take a missing number as 0.
  if (v != 0) j[key] = v;
}

}  // namespace

size_t CountChars(std::string_view s) {
  // Continuation bytes of UTF-8 have the form 10xxxxxx; counting the other bytes counts one per
  // code point. "é" is the bytes C3 A9, of which just C3 counts, giving 1.
  return static_cast<size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string SessionEndStatusFromString(std::string_view text) {
  const std::string_view normalized = protocolconst::NormalizeSessionStatus(text);
  // "active" is not an end, so it goes on to the names below; the word itself matches none of them
  // and comes out as "interrupted".
  if (!normalized.empty() && normalized != "active") return std::string(normalized);
  std::string upper(TrimSpace(text));
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (upper == "ERROR" || upper == "REASON_ERROR") return "error";
  if (upper == "NORMAL" || upper == "REASON_NORMAL") return "completed";
  if (upper == "CANCELED" || upper == "CANCELLED" || upper == "REASON_CANCELLED") return "canceled";
  if (upper == "INSUFFICIENT_CREDIT" || upper == "INSUFFICIENT_CREDITS" ||
      upper == "REASON_INSUFFICIENT_CREDIT") {
    return "insufficient_credit";
  }
  return "interrupted";
}

base::Json HandleJSON(const SessionHandle& h) {
  base::Json j = base::Json::object();
  // Keys assigned directly are present even when empty, while those through PutIf vanish. A
  // session that has not ended therefore has no "ended_at" rather than a 0.
  j["client_session_id"] = h.client_session_id;
  j["server_session_id"] = h.server_session_id;
  PutIf(j, "thread_id", h.thread_id);
  PutIf(j, "branch_id", h.branch_id);
  PutIf(j, "run_id", h.run_id);
  j["title"] = h.title;
  j["title_locked"] = h.title_locked;
  j["status"] = h.status;
  j["project_root"] = h.project_root;
  j["prompt"] = h.prompt;
  j["running"] = h.running;
  j["started_at"] = h.started_at;
  j["updated_at"] = h.updated_at;
  PutIf(j, "ended_at", h.ended_at);
  PutIf(j, "error", h.error);
  PutIf(j, "model_family", h.model_family);
  PutIf(j, "reasoning_effort", h.reasoning_effort);
  PutIf(j, "resumed_from", h.resumed_from);
  return j;
}

base::Json SnapshotJSON(const SessionSnapshot& s) {
  // The handle's keys stay at the top level of the snapshot, and the lists and views are added
  // beside them.
  base::Json j = HandleJSON(s.handle);
  base::Json events = base::Json::array();
  // An event's data goes in as a string holding its text, not as a nested object, since it need
  // not be JSON at all.
  for (const auto& e : s.events)
    events.push_back(base::Json{{"name", e.name}, {"data", e.data}, {"at", e.at}});
  j["events"] = std::move(events);
  base::Json pending = base::Json::array();
  for (const auto& p : s.pending) {
    base::Json o = base::Json::object();
    o["kind"] = p.kind;
    PutIf(o, "interaction_id", p.interaction_id);
    PutIf(o, "authz_request_id", p.authz_request_id);
    o["call_id"] = p.call_id;
    PutIf(o, "args_sha256", p.args_sha256);
    PutIf(o, "expires_at", p.expires_at);
    PutIf(o, "client_op_id", p.client_op_id);
    PutIf(o, "tool", p.tool);
    PutIf(o, "summary", p.summary);
    PutIf(o, "payload", p.payload);
    o["at"] = p.at;
    pending.push_back(std::move(o));
  }
  j["pending"] = std::move(pending);
  // The three views below are absent until something has set them, which tells "nothing reported
  // yet" from a report with empty fields.
  if (s.queue) {
    j["queue"] = base::Json{{"request_id", s.queue->request_id},   {"position", s.queue->position},
                            {"queue_depth", s.queue->queue_depth}, {"status", s.queue->status},
                            {"message", s.queue->message},         {"at", s.queue->at}};
  }
  if (s.transport) {
    base::Json t = base::Json::object();
    t["state"] = s.transport->state;
    PutIf(t, "data_id", s.transport->data_id);
    PutIf(t, "phase", s.transport->phase);
    PutIf(t, "bytes_done", s.transport->bytes_done);
    PutIf(t, "bytes_total", s.transport->bytes_total);
    PutIf(t, "message", s.transport->message);
    t["at"] = s.transport->at;
    j["transport"] = std::move(t);
  }
  if (s.reattach) {
    base::Json r = base::Json::object();
    r["enabled"] = s.reattach->enabled;
    r["status"] = s.reattach->status;
    PutIf(r, "reason", s.reattach->reason);
    PutIf(r, "attempt", s.reattach->attempt);
    PutIf(r, "next_retry_at", s.reattach->next_retry_at);
    PutIf(r, "last_sequence", s.reattach->last_sequence);
    j["reattach"] = std::move(r);
  }
  return j;
}

// The manager is held weakly, so a session does not keep it alive. The server session id and the
// run id start empty and are learned later from events or the Adopt methods; running_ is true from
// its declaration.
Session::Session(std::weak_ptr<Manager> manager, const SessionInit& init)
    : manager_(std::move(manager)) {
  base::MutexLock lock(mu_);
  client_session_id_ = init.client_session_id;
  thread_id_ = init.thread_id;
  branch_id_ = init.branch_id;
  title_ = init.title;
  // A title given at the start is locked, and "diag:title" events then leave it alone.
  title_locked_ = !init.title.empty();
  status_ = "starting";
  project_root_ = init.project_root;
  prompt_ = init.prompt;
  started_at_ = updated_at_ = init.now;
  model_family_ = init.model_family;
  reasoning_effort_ = init.reasoning_effort;
  resumed_from_ = init.resumed_from;
}

void Session::Bind(std::shared_ptr<Worker> worker, std::function<void()> cancel) {
  base::MutexLock lock(mu_);
  worker_ = std::move(worker);
  cancel_ = std::move(cancel);
}

SessionHandle Session::HandleLocked() {
  // The values are matched to SessionHandle's fields by position. Many neighbours are strings, so
  // a field moved or added in one place alone can still compile and land in the wrong member.
  return SessionHandle{client_session_id_,
                       server_session_id_,
                       thread_id_,
                       branch_id_,
                       run_id_,
                       title_,
                       title_locked_,
                       status_,
                       project_root_,
                       prompt_,
                       running_,
                       started_at_,
                       updated_at_,
                       ended_at_,
                       err_message_,
                       model_family_,
                       reasoning_effort_,
                       refused_unattended_,
                       resumed_from_};
}

SessionHandle Session::Handle() {
  base::MutexLock lock(mu_);
  return HandleLocked();
}

SessionSnapshot Session::Snapshot() {
  SessionSnapshot s;
  base::MutexLock lock(mu_);
  s.handle = HandleLocked();
  s.events.reserve(events_.size());
  for (size_t i = 0; i < events_.size(); ++i) {
    // Copies from the oldest event to the newest. While the ring is filling, event_start_ is 0 and
    // this is plain order; when it is full with event_start_ 3, the slots go 3 to 799 and then 0,
    // 1, 2. An empty ring never reaches the modulo.
    s.events.push_back(events_[(event_start_ + i) % events_.size()]);
  }
  // Pending requests come out in the order of their keys, not of their arrival; `at` holds the
  // time.
  for (const auto& [key, p] : pending_) s.pending.push_back(p);
  s.queue = queue_;
  s.transport = transport_;
  s.reattach = reattach_;
  return s;
}

std::string Session::RecordEvent(std::string_view name, std::string_view data) {
  std::string_view trimmed = TrimSpace(data);
  // Looking at the first character spares a parse for data that cannot be an object. Text that
  // starts with a brace but does not parse also falls through to the raw path.
  if (!trimmed.empty() && trimmed.front() == '{') {
    if (auto obj = ParseObject(trimmed)) return RecordEventObject(name, *obj);
  }
  // Not an object: kept as it came, with nothing to fold.
  const int64_t now = base::NowUnixMs();
  base::MutexLock lock(mu_);
  RingLocked(name, std::string(data), now);
  return std::string(data);
}

std::string Session::RecordEventObject(std::string_view name, json& obj) {
  const int64_t now = base::NowUnixMs();
  base::MutexLock lock(mu_);
  // The order matters. Ids go in before the text is made so that the text carries them, and the
  // text is made before folding because pending requests and errors keep it. One lock over all the
  // steps keeps a snapshot from seeing an event folded but not yet in the ring.
  EnrichLocked(name, obj);
  std::string text = base::WriteJSON(obj);
  FoldLocked(name, obj, text, now);
  RingLocked(name, text, now);
  return text;
}

namespace {

// Texts of the delta reach the object with their invalid bytes already U+FFFD.
void AppendValidJSONString(std::string& out, std::string_view s) {
  if (base::IsValidUTF8(s)) {
    base::AppendJSONString(out, s);
  } else {
    base::AppendJSONString(out, base::ToValidUTF8(s));
  }
}

void AppendNumber(std::string& out, auto n) {
  // The longest 64-bit integers take 20 characters, so the conversion cannot run out of room.
  // to_chars writes no terminator; r.ptr marks the end.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

}  // namespace

// Builds the payload without the event id first, then makes the text by inserting the id at its
// place. A key added to the delta or to EnrichLocked must be added here in its sorted position, or
// the two paths give different texts for the same event.
RecordedText Session::RecordTextDelta(const TextDelta& d, std::string_view event_id) {
  const int64_t now = base::NowUnixMs();
  RecordedText out;
  std::string& payload = out.payload;
  auto key = [&payload](std::string_view k) {
    // An empty payload means this is the first key, which opens the object. Keys are not escaped,
    // so they must be plain literals.
    payload += payload.empty() ? '{' : ',';
    payload += '"';
    payload += k;
    payload += "\":";
  };
  base::MutexLock lock(mu_);
  // Room for the keys, numbers and escapes besides the texts: one allocation for the usual delta.
  payload.reserve(192 + d.block_id.size() + d.content.size() + d.kind.size() + branch_id_.size() +
                  client_session_id_.size() + run_id_.size() + server_session_id_.size() +
                  thread_id_.size());
  // The keys in lexical order, the session's ids where EnrichLocked adds them.
  key("block_id");
  AppendValidJSONString(payload, d.block_id);
  // An empty id is left out, as EnrichLocked does; the client session id and the delta's own
  // fields are written even when empty or zero.
  if (!branch_id_.empty()) {
    key("branch_id");
    base::AppendJSONString(payload, branch_id_);
  }
  key("client_session_id");
  base::AppendJSONString(payload, client_session_id_);
  key("content");
  AppendValidJSONString(payload, d.content);
  // "event_id" sorts between "content" and "kind", so this offset is where the text gets it.
  // Nothing may be written between the content and this line.
  const size_t id_at = payload.size();
  key("kind");
  AppendValidJSONString(payload, d.kind);
  key("round_no");
  AppendNumber(payload, d.round_no);
  if (!run_id_.empty()) {
    key("run_id");
    base::AppendJSONString(payload, run_id_);
  }
  key("seq");
  AppendNumber(payload, d.seq);
  if (!server_session_id_.empty()) {
    key("server_session_id");
    base::AppendJSONString(payload, server_session_id_);
  }
  if (!thread_id_.empty()) {
    key("thread_id");
    base::AppendJSONString(payload, thread_id_);
  }
  payload += '}';
  std::string& text = out.text;
  // The inserted key with its comma and colon takes 12 characters and the quotes round the id 2
  // more, so 16 is enough for an id that needs no escapes.
  text.reserve(payload.size() + event_id.size() + 16);
  // With id "e1" and content "Hi", a payload of ..."content":"Hi","kind":... becomes
  // ..."content":"Hi","event_id":"e1","kind":... in the text.
  text.append(payload, 0, id_at).append(",\"event_id\":");
  base::AppendJSONString(text, event_id);
  text.append(payload, id_at);
  // Copied under the same lock as the text was built, so the ids returned are the ones written in
  // it.
  out.server_session_id = server_session_id_;
  out.client_session_id = client_session_id_;
  // Folding the status is all that is left to do: "diag:text" is not among the events from which
  // EnrichLocked learns ids.
  FoldTextLocked();
  RingLocked("diag:text", text, now);
  return out;
}

void Session::RingLocked(std::string_view name, std::string text, int64_t at) {
  SessionEvent event{std::string(name), std::move(text), at};
  // The vector grows to its full size first, and from then on the oldest slot is overwritten.
  // Event 801 goes into slot 0 and event_start_ becomes 1; after slot 799 it wraps to 0.
  if (events_.size() < kEventRingSize) {
    events_.push_back(std::move(event));
  } else {
    events_[event_start_] = std::move(event);
    event_start_ = (event_start_ + 1) % kEventRingSize;
  }
  // Recording any event moves the update time here, so the folding code does not set it.
  updated_at_ = at;
}

void Session::EnrichLocked(std::string_view name, json& obj) {
  // A blank id, or one that is not a string, is replaced by a new one; a usable id from the sender
  // stays.
  if (TrimSpace(FieldString(obj, "event_id")).empty()) obj["event_id"] = base::NewID();
  auto add = [&](const char* key, const std::string& v) {
    // Fills gaps only: a key the event already has is kept, even if its value is empty or differs
    // from the session's.
    if (!v.empty() && !obj.contains(key)) obj[key] = v;
  };
  if (!obj.contains("client_session_id")) obj["client_session_id"] = client_session_id_;
  add("server_session_id", server_session_id_);
  add("thread_id", thread_id_);
  add("branch_id", branch_id_);
  add("run_id", run_id_);
  // Just these three events may change the session's ids. This runs after the filling above: an
  // event with its own thread_id "t2" kept it there and now passes it to the session, while an
  // event without one got the session's value and writes back the same.
  if (name == "diag:status" || name == "diag:runtime_config" || name == "diag:event") {
    std::string sid(TrimSpace(FieldString(obj, "session_id")));
    if (!sid.empty()) {
      server_session_id_ = sid;
      // Overwrites the older server id that may have been filled in above, so that the event
      // carries the id it announces.
      obj["server_session_id"] = sid;
    }
    for (auto [key, field] : {std::pair{"thread_id", &thread_id_},
                              std::pair{"branch_id", &branch_id_}, std::pair{"run_id", &run_id_}}) {
      std::string v(TrimSpace(FieldString(obj, key)));
      if (!v.empty()) *field = v;
    }
  }
}

// Sets no status; each caller picks its own. With the pending requests cleared, PendingByID finds
// nothing to answer after the end.
void Session::EndLocked(int64_t at) {
  running_ = false;
  ended_at_ = at;
  pending_.clear();
}

void Session::FoldTextLocked() {
  // Text moves the session on from these early statuses alone, so a late delta cannot bring a
  // finished session back to "streaming".
  if (status_ == "starting" || status_ == "connecting" || status_ == "requesting") {
    status_ = "streaming";
  }
}

// Expects `obj` already enriched and `data` to be its text. A name not listed here changes nothing
// in the record, though its event still enters the ring.
void Session::FoldLocked(std::string_view name, const json& obj, std::string_view data,
                         int64_t at) {
  if (name == "diag:text") {
    FoldTextLocked();
  } else if (name == "diag:tool") {
    status_ = "tool_wait";
  } else if (name == "diag:request") {
    status_ = "requesting";
  } else if (name == "diag:status") {
    FoldStatusLocked(obj, at);
  } else if (name == "diag:end") {
    std::string status(TrimSpace(FieldString(obj, "status")));
    // The reason is consulted only when the event has no status of its own: a lone "REASON_NORMAL"
    // gives "completed".
    if (status.empty()) status = SessionEndStatusFromString(FieldString(obj, "reason"));
    EndLocked(at);
    status_ = std::string(protocolconst::NormalizeSessionStatus(status));
    // The end says why a session failed; a page that attaches afterwards has only this to show.
    std::string why(TrimSpace(FieldString(obj, "message")));
    // Without a message, an error recorded by an earlier event stays.
    if (status_ != "completed" && !why.empty()) err_message_ = std::move(why);
  } else if (name == "diag:error") {
    std::string msg = FieldString(obj, "message");
    if (TrimSpace(msg).empty()) msg = FieldString(obj, "error");
    // With neither field usable, the whole event text becomes the message, so the error is not
    // lost. The status does not change here and the session goes on running.
    if (TrimSpace(msg).empty()) msg = std::string(data);
    err_message_ = msg;
  } else if (name == "diag:title") {
    std::string title(TrimSpace(FieldString(obj, "title")));
    // A title of 512 code points is taken and one of 513 is dropped whole, not shortened.
    if (!title_locked_ && !title.empty() && CountChars(title) <= kMaxTitleChars) title_ = title;
  } else if (name == "diag:authz") {
    std::string key = PendingKey(obj);
    if (key.empty()) key = FieldString(obj, "call_id");
    if (!key.empty()) {
      // A repeated request with the same key replaces the earlier one. The values follow the order
      // of PendingInteraction's fields.
      pending_[key] = PendingInteraction{"authz",
                                         FieldString(obj, "interaction_id"),
                                         FieldString(obj, "authz_request_id"),
                                         FieldString(obj, "call_id"),
                                         FieldString(obj, "args_sha256"),
                                         Cut<int64_t>(FieldNumber(obj, "expires_at")),
                                         FieldString(obj, "client_op_id"),
                                         FieldString(obj, "tool"),
                                         FieldString(obj, "summary"),
                                         std::string(data),
                                         at};
    }
  } else if (name == "diag:ask") {
    std::string call_id = FieldString(obj, "call_id");
    // A question is stored under its call id and needs one; without it the event changes no
    // pending entry.
    if (!call_id.empty()) {
      PendingInteraction p;
      p.kind = "ask";
      p.call_id = call_id;
      p.payload = std::string(data);
      p.at = at;
      pending_[call_id] = std::move(p);
    }
  } else if (name == "diag:authz_cancel" || name == "diag:ask_cancel") {
    // Counted whether or not the request is still among the pending ones.
    if (name == "diag:authz_cancel" && FieldString(obj, "reason") == "unattended") {
      ++refused_unattended_;
    }
    std::string key = PendingKey(obj);
    if (!key.empty()) pending_.erase(key);
  } else if (name == "diag:queue") {
    // The view is replaced whole: a field the event lacks becomes empty or 0 and does not keep its
    // earlier value. The transport and connection views work the same way.
    queue_ = QueueView{FieldString(obj, "request_id"),
                       Cut<int32_t>(FieldNumber(obj, "position")),
                       Cut<int32_t>(FieldNumber(obj, "queue_depth")),
                       FieldString(obj, "status"),
                       FieldString(obj, "message"),
                       at};
  } else if (name == "diag:transport") {
    std::string state = FieldString(obj, "state");
    if (state.empty()) state = FieldString(obj, "phase");
    transport_ = TransportView{state,
                               FieldString(obj, "data_id"),
                               FieldString(obj, "phase"),
                               Cut<int64_t>(FieldNumber(obj, "bytes_done")),
                               Cut<int64_t>(FieldNumber(obj, "bytes_total")),
                               FieldString(obj, "message"),
                               at};
  } else if (name == "diag:connection") {
    // The event's "state" becomes the view's status, and a missing "enabled" counts as true.
    reattach_ = ReattachView{FieldBool(obj, "enabled", true),
                             FieldString(obj, "state"),
                             FieldString(obj, "reason"),
                             Cut<int64_t>(FieldNumber(obj, "attempt")),
                             Cut<int64_t>(FieldNumber(obj, "next_retry_at")),
                             Cut<uint64_t>(FieldNumber(obj, "last_sequence"))};
  }
}

// The phase is applied first and the explicit status last, so an error wins: phase "tool_wait"
// with status "error" ends the session as "error".
void Session::FoldStatusLocked(const nlohmann::json& obj, int64_t at) {
  const std::string phase = FieldString(obj, "phase");
  if (!phase.empty()) {
    if (phase == "session_started" || phase == "client_background_started") {
      status_ = "connecting";
    } else if (phase == "llm_provider_selected" || phase == "llm_request_started") {
      status_ = "requesting";
    } else if (phase == "llm_first_event") {
      status_ = "streaming";
    } else if (phase == "tool_wait") {
      status_ = "tool_wait";
    } else if (phase == "billing_settling" || phase == "billing_settled") {
      status_ = "settling";
    } else if (phase == "session_ending" || phase == "session_ended") {
      status_ = "completed";
      std::string reason = FieldString(obj, "reason");
      // A reason refines the default: "REASON_ERROR" turns "completed" into "error", while a blank
      // one leaves "completed".
      if (!TrimSpace(reason).empty()) status_ = SessionEndStatusFromString(reason);
      EndLocked(at);
    } else if (phase == "llm_empty_response") {
      // Marks the error without ending the session: running_ and the pending requests stay as they
      // are.
      status_ = "error";
    } else if (status_.empty()) {
      status_ = "running";
    }
  }
  if (protocolconst::NormalizeSessionStatus(FieldString(obj, "status")) == "error") {
    status_ = "error";
    EndLocked(at);
  }
}

void Session::Finish(const base::Error& err) {
  const int64_t now = base::NowUnixMs();
  {
    base::MutexLock lock(mu_);
    running_ = false;
    // An end time already set by the stream is kept, since it is the earlier and closer one.
    if (ended_at_ == 0) ended_at_ = now;
    updated_at_ = now;
    if (err.empty()) {
      // A run that returned cleanly has ended: a status the stream left mid-way ("streaming",
      // "tool_wait", ...) would show a finished session as still working.
      if (!IsFinalStatus(status_)) status_ = "completed";
    } else if (err.Is(base::kCanceled)) {
      const std::string_view normalized = protocolconst::NormalizeSessionStatus(status_);
      // A run cancelled after the stream reported its end keeps that result: "completed" stays,
      // while "streaming" becomes "canceled".
      status_ = IsFinalStatus(normalized) ? std::string(normalized) : "canceled";
    } else {
      // Any other error overrides the status, even a final one.
      status_ = "error";
      err_message_ = err.message();
    }
  }
  // Called after the block has released mu_. Pruning reads sessions through RunningAndEndedAt,
  // which takes mu_ while the manager's lock is held; calling it under mu_ would take the two
  // locks in the opposite order and could deadlock. If the manager is gone, nothing is pruned.
  if (auto m = manager_.lock()) m->PruneEndedSessions();
}

std::string Session::ServerID() {
  base::MutexLock lock(mu_);
  return server_session_id_;
}

std::string Session::ClientID() {
  base::MutexLock lock(mu_);
  return client_session_id_;
}

bool Session::Running() {
  base::MutexLock lock(mu_);
  return running_;
}

std::pair<bool, int64_t> Session::RunningAndEndedAt() {
  // Both values are read under one lock, so the pair cannot mix the state before an end with the
  // state after it.
  base::MutexLock lock(mu_);
  return {running_, ended_at_};
}

std::shared_ptr<Worker> Session::worker() {
  base::MutexLock lock(mu_);
  // The caller gets a share of the ownership, so the worker stays alive while it is used outside
  // the lock.
  return worker_;
}

std::function<void()> Session::cancel_func() {
  base::MutexLock lock(mu_);
  // A copy, so that the caller can run it without holding mu_. It is empty until Bind has set it,
  // and calling an empty std::function throws.
  return cancel_;
}

void Session::AdoptServerSessionID(std::string_view id) {
  id = TrimSpace(id);
  if (id.empty()) return;
  base::MutexLock lock(mu_);
  server_session_id_ = std::string(id);
  updated_at_ = base::NowUnixMs();
}

void Session::AdoptCanonicalIdentity(std::string_view thread_id, std::string_view branch_id,
                                     std::string_view run_id) {
  thread_id = TrimSpace(thread_id);
  branch_id = TrimSpace(branch_id);
  run_id = TrimSpace(run_id);
  // With nothing to adopt, the update time stays as it was. Otherwise a blank argument leaves its
  // own field alone, so a partial identity does not erase what is known.
  if (thread_id.empty() && branch_id.empty() && run_id.empty()) return;
  base::MutexLock lock(mu_);
  if (!thread_id.empty()) thread_id_ = std::string(thread_id);
  if (!branch_id.empty()) branch_id_ = std::string(branch_id);
  if (!run_id.empty()) run_id_ = std::string(run_id);
  updated_at_ = base::NowUnixMs();
}

Session::Identity Session::CanonicalIdentity() {
  base::MutexLock lock(mu_);
  return {thread_id_, branch_id_, run_id_};
}

std::pair<std::string, std::string> Session::RecorderIdentity() {
  base::MutexLock lock(mu_);
  return {client_session_id_, title_locked_ ? title_ : ""};
}

std::string Session::ModelFamily() {
  base::MutexLock lock(mu_);
  return model_family_;
}

void Session::SetModel(const std::string& model_family, const std::string& reasoning_effort) {
  base::MutexLock lock(mu_);
  // Unlike the Adopt methods, this stores empty values too, which clears the earlier choice.
  model_family_ = model_family;
  reasoning_effort_ = reasoning_effort;
  updated_at_ = base::NowUnixMs();
}

void Session::ApplyServerSnapshot(const v1::SessionSnapshot& snapshot) {
  const int64_t now = base::NowUnixMs();
  std::string sid(TrimSpace(snapshot.session_id()));
  std::string cid(TrimSpace(snapshot.client_session_id()));
  base::MutexLock lock(mu_);
  if (!sid.empty()) server_session_id_ = sid;
  // The client id is only filled in when missing; the server id above is replaced by any that is
  // not blank.
  if (!cid.empty() && client_session_id_.empty()) client_session_id_ = cid;
  std::map<std::string, PendingInteraction> fresh;
  for (const auto& p : snapshot.pending_interactions()) {
    std::string key;
    for (const std::string* v : {&p.interaction_id(), &p.authz_request_id(), &p.call_id()}) {
      key = std::string(TrimSpace(*v));
      if (!key.empty()) break;
    }
    // A request without a usable id could not be looked up or resolved, so it is skipped.
    if (key.empty()) continue;
    fresh[key] = PendingInteraction{p.kind(),
                                    p.interaction_id(),
                                    p.authz_request_id(),
                                    p.call_id(),
                                    p.args_sha256(),
                                    p.expires_at(),
                                    p.client_op_id(),
                                    p.tool(),
                                    p.summary(),
                                    "",
                                    now};
  }
  // The server's list replaces the local one, also when it is empty, which means nothing waits any
  // more. If it has entries but none with a usable id, the local requests are kept. The new
  // entries have no payload, as the snapshot path stores an empty one.
  if (!fresh.empty() || snapshot.pending_interactions_size() == 0) pending_ = std::move(fresh);
  reattach_ = ReattachView{true, "reattached", "", 0, 0, snapshot.latest_sequence()};
  updated_at_ = now;
}

std::optional<PendingInteraction> Session::PendingByID(std::string_view id, std::string_view kind) {
  id = TrimSpace(id);
  if (id.empty()) return std::nullopt;
  base::MutexLock lock(mu_);
  // The direct lookup covers the id used as key; the scan below covers the others. A request with
  // interaction id "i1" and call id "c1" is stored under "i1", so asking for "c1" misses here and
  // is found by the scan. Either way the kind must match.
  if (auto it = pending_.find(std::string(id)); it != pending_.end() && it->second.kind == kind) {
    return it->second;
  }
  for (const auto& [key, p] : pending_) {
    if (p.kind == kind && MatchesID(p, id)) return p;
  }
  return std::nullopt;
}

bool Session::HasPending(std::string_view id, std::string_view kind) {
  // The answer holds for the moment of the call: another thread may resolve the request right
  // after, so code that needs the request should use the copy from PendingByID.
  return PendingByID(id, kind).has_value();
}

void Session::ResolvePending(std::string_view id) {
  id = TrimSpace(id);
  if (id.empty()) return;
  base::MutexLock lock(mu_);
  pending_.erase(std::string(id));
  // Removes by any of the three ids and without regard to kind, so an authorization and a question
  // that share call id "c1" both go. An id that matches nothing still moves the update time.
  std::erase_if(pending_, [&](const auto& kv) { return MatchesID(kv.second, id); });
  updated_at_ = base::NowUnixMs();
}

}  // namespace fenwyr::agentsvc::live
