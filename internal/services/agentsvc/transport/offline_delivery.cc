// Controls the user gives while the session stream is gone: queued under the current tenant and
// run, sent on the new stream after a reattachment, and marked applied once the service confirms
// them by a queue status or a session snapshot that no longer lists them.

#include <nlohmann/json.hpp>
#include <set>

#include "internal/base/ids.h"
#include "internal/base/strings.h"
#include "internal/credstore/credstore.h"
#include "internal/services/agentsvc/transport/log.h"
#include "internal/services/agentsvc/transport/offline_queue.h"
#include "internal/services/agentsvc/transport/text.h"
#include "internal/services/agentsvc/transport/transport.h"
#include "internal/storage/models.h"
#include "internal/utils/logx/logx.h"

namespace fenwyr::agentsvc::transport {
namespace {

using base::TrimSpace;
using std::chrono::milliseconds;

// Keeps user controls in a queue while no stream is active and delivers them on the next one.
// EnqueueOfflineControl stores a control as JSON under tenant, run and operation id;
// FlushOfflineControls claims the items one by one, has SendOfflineControlItem turn each into a
// frame or tool result, and marks it as awaiting confirmation. A queue status or a session
// snapshot later marks it applied through the same operation id. Tenant and run are worked out
// anew at each step, so the steps meet only while both stay the same.
constexpr char kFlushWorker[] = "agentsvc";
// Used twice: for the claim while an item is being sent, and again for the wait for its
// confirmation.
constexpr milliseconds kFlushLease{30'000};
constexpr milliseconds kSendRetryDelay{1'000};
// What an unset expiry reads as in Unix milliseconds (the zero time of the year 1).
constexpr int64_t kUnsetExpiryMillis = -62135596800000;

// The text form of a payload value: texts as they are, numbers and truth values as JSON.
std::string TextOf(const nlohmann::json& obj, const char* key) {
  // The number 42 reads as "42" and true as "true"; a missing key, null, an array or an object
  // reads as empty text.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number() || it->is_boolean()) return it->dump();
  return "";
}

// Asks of a direct session are numbered by the client ("ask-" and Unix nanoseconds); the service
// never sees those ids.
bool IsClientAskID(std::string_view id) {
  id = TrimSpace(id);
  // "ask-1700000000" is a client id; "ask-" alone and "ask-12a" are not, and count as ids of the
  // service.
  if (id.size() <= 4 || id.substr(0, 4) != "ask-") return false;
  for (char c : id.substr(4)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The service's id of the tool call an ask answer belongs to: "tool_call_id" when the asking side
// knew it, else "call_id" unless that is the client's own ask id. Empty when unknown.
std::string AskAnswerCallID(const nlohmann::json& payload) {
  // A "tool_call_id" is taken as it stands, while "call_id" is tested: {"call_id": "ask-123"}
  // alone gives an empty result.
  if (std::string id = Trimmed(TextOf(payload, "tool_call_id")); !id.empty()) return id;
  std::string id = Trimmed(TextOf(payload, "call_id"));
  return IsClientAskID(id) ? "" : id;
}

// Reads the keys of a control's payload; absent and null keys give the default, and the first
// key of a wrong JSON type fails the decoding.
class PayloadReader {
 public:
  // Only references are kept, so the payload and the type must outlive the reader.
  PayloadReader(const nlohmann::json& payload, const std::string& type)
      : payload_(payload), type_(type) {}

  std::string Str(const char* key) { return Get<std::string>(key, &nlohmann::json::is_string); }
  bool Bool(const char* key) { return Get<bool>(key, &nlohmann::json::is_boolean); }
  int64_t Int(const char* key) { return Get<int64_t>(key, &nlohmann::json::is_number_integer); }
  // Reports on the keys read so far, so it has to be asked after the last read and before the
  // result is used.
  base::Status status() const {
    if (bad_key_.empty()) return base::Ok();
    return base::Fail("agentsvc: decode offline control " + type_ + ": " + bad_key_);
  }

 private:
  template <typename V>
  V Get(const char* key, bool (nlohmann::json::*is)() const noexcept) {
    auto it = payload_.find(key);
    if (it == payload_.end() || it->is_null()) return V{};
    // A wrong type gives the default and is remembered: "approved": "yes" reads as false, and
    // status() then fails naming "approved". Int accepts no fraction form, so 5.0 fails as well.
    if (!((*it).*is)()) {
      if (bad_key_.empty()) bad_key_ = key;
      return V{};
    }
    return it->get<V>();
  }

  const nlohmann::json& payload_;
  const std::string& type_;
  std::string bad_key_;
};

int64_t ToMillis(const OptionalTime& t) {
  // A missing expiry becomes a large negative number rather than 0, which would be a real instant
  // in 1970.
  if (!t) return kUnsetExpiryMillis;
  return std::chrono::duration_cast<milliseconds>(t->time_since_epoch()).count();
}

}  // namespace

// Having no database is not an error. Without a queue ShouldQueueOfflineControl answers false,
// EnqueueOfflineControl fails and FlushOfflineControls succeeds without doing anything.
void Transport::OpenOfflineQueue() {
  if (holder_ == nullptr) return;
  auto db = holder_->Current();
  if (db == nullptr) return;
  // The queue shares the database's connection and keeps the database open while it lives.
  std::shared_ptr<storage::Conn> conn(db, &db->conn());
  auto queue = OfflineControlQueue::New(std::move(conn));
  if (!queue) {
    Log().Warn("offline control queue unavailable", {logx::Err(queue.error())});
    return;
  }
  SetOfflineQueue(std::move(*queue));
}

void Transport::SetOfflineQueue(std::shared_ptr<OfflineControlQueue> queue) {
  base::MutexLock lock(mu_);
  offline_control_queue_ = std::move(queue);
}

std::shared_ptr<OfflineControlQueue> Transport::Queue() {
  // Callers get their own shared pointer, so the queue stays alive while they use it outside the
  // lock, even if SetOfflineQueue replaces it meanwhile.
  base::MutexLock lock(mu_);
  return offline_control_queue_;
}

namespace {

// The user the queued controls belong to; "local" before anyone signed in.
std::string CurrentTenantID() {
  // Credentials that cannot be loaded and a blank user id both fall back to "local".
  auto creds = credstore::Load();
  if (creds) {
    if (std::string id = Trimmed(creds->user_id); !id.empty()) return id;
  }
  return "local";
}

}  // namespace

std::string Transport::CurrentRunIDForOfflineQueue() {
  std::string run = Trimmed(host_->RunID());
  // When the host has no run id, the one remembered for reattaching is used, so a control can
  // still be filed under its run.
  if (run.empty() && reattach_ != nullptr) run = reattach_->Snapshot().run_id;
  return run;
}

// True only when no stream is active, the queue is open, both capabilities were negotiated, and
// reattaching is enabled with a known run. Without a run to return to, a queued control would have
// no stream to go out on.
bool Transport::ShouldQueueOfflineControl() {
  if (reattach_ == nullptr) return false;
  {
    base::MutexLock lock(mu_);
    if (active_stream_ != nullptr || offline_control_queue_ == nullptr ||
        !capabilities_.offline_control_queue_v1 ||
        !capabilities_.control_operation_idempotency_v1) {
      return false;
    }
  }
  // Taken after mu_ is released, so the two locks are not nested.
  const ReattachView v = reattach_->Snapshot();
  return v.enabled && !TrimSpace(v.run_id).empty();
}

base::Status Transport::EnqueueOfflineControl(const base::Context& ctx, std::string_view type,
                                              std::string_view interaction_id,
                                              const base::Json& payload, OptionalTime expires_at) {
  std::shared_ptr<OfflineControlQueue> queue = Queue();
  if (queue == nullptr) return base::Fail("agentsvc: offline control queue unavailable");
  const std::string run = CurrentRunIDForOfflineQueue();
  if (run.empty()) return base::Fail("agentsvc: no active run for offline control");

  // Stored with sorted keys.
  nlohmann::json body = payload.is_null() ? nlohmann::json::object() : nlohmann::json(payload);
  // A null payload was turned into an empty object above; an array or a plain value is refused,
  // because the operation id has to be stored inside.
  if (!body.is_object()) return base::Fail("agentsvc: offline control payload is not an object");
  std::string op_id = Trimmed(TextOf(body, "client_op_id"));
  if (op_id.empty()) {
    op_id = std::string(type) + "-" + base::NewID();
    // The generated id is written back into the payload, so that the stored text and the queue row
    // name the same operation.
    body["client_op_id"] = op_id;
  }
  std::string interaction = Trimmed(interaction_id);
  if (type == kControlAskResponse) {
    // The answer goes out as the result of the service's tool call, and it is confirmed by that
    // id too; an answer known only by the client's ask id could never be matched.
    const std::string call_id = AskAnswerCallID(body);
    if (call_id.empty()) return base::Fail("agentsvc: ask answer has no service call id");
    // With the interaction "ask-123" and the tool call "call_9", the row is stored under "call_9",
    // the id a snapshot can list. An interaction id of another form is kept.
    if (interaction.empty() || IsClientAskID(interaction)) interaction = call_id;
  }

  OfflineControlEnqueueRequest req;
  req.tenant_id = CurrentTenantID();
  req.run_id = run;
  req.type = std::string(type);
  req.client_op_id = op_id;
  // Built from run, type and operation only, so queueing the same operation again in that run
  // gives the same key, whatever its payload.
  req.idempotency_key = run + ":" + req.type + ":" + op_id;
  req.interaction_id = interaction;
  req.payload = base::WriteJSON(body);
  req.expires_at = expires_at;
  auto item = queue->Enqueue(ctx, req);
  std::string state;
  // An expired interaction is still announced, with the failed-closed state, before its error is
  // returned below. Other errors return at once without an event.
  if (item) {
    state = item->state;
  } else if (base::Is(item.error(), kErrControlInteractionExpired)) {
    state = kControlFailedClosed;
  } else {
    return base::Fail(item.error());
  }
  EmitConnectionEvent("offline_control_queued", {{"type", req.type},
                                                 {"state", state},
                                                 {"interaction_id", interaction},
                                                 {"expires_at_unix", ToMillis(expires_at)}});
  if (!item) return base::Fail(item.error());
  return base::Ok();
}

// Sends in the order in which the queue hands items out, and returns success once nothing is left
// to claim. The first failure ends the flush, so no later control overtakes the failed one within
// it.
base::Status Transport::FlushOfflineControls(const base::Context& ctx, DiagnosisStream& stream,
                                             std::set<std::string>* answered_calls) {
  std::shared_ptr<OfflineControlQueue> queue = Queue();
  if (queue == nullptr) return base::Ok();
  const std::string tenant = Trimmed(CurrentTenantID());
  const std::string run = CurrentRunIDForOfflineQueue();
  if (tenant.empty() || run.empty()) return base::Ok();
  for (;;) {
    // Controls behind one that is already on the stream follow it in the same flush; a flush
    // that stopped at the first would leave the rest waiting for a reattach that may never come.
    auto claimed = queue->ClaimNext(ctx, {.tenant_id = tenant,
                                          .run_id = run,
                                          .worker_id = kFlushWorker,
                                          .lease_duration = kFlushLease,
                                          .behind_sent = true});
    if (!claimed) return base::Fail(claimed.error());
    if (!claimed->has_value()) return base::Ok();
    const OfflineControlQueueItem& item = **claimed;
    if (auto sent = SendOfflineControlItem(ctx, stream, &item); !sent) {
      // The claim is given back with the error text and a delay of one second. A failure to do so
      // is only logged; the caller gets the send error, which is the cause.
      if (auto retry = queue->RetryClaim(ctx, item.id, sent.error().message(), kSendRetryDelay);
          !retry) {
        Log().Warn("offline control retry mark failed", {logx::Err(retry.error())});
      }
      return base::Fail(sent.error());
    }
    // Marked only after the send succeeded, so an item in this state has been handed to the
    // stream. It is not yet applied: that takes a confirmation from the service.
    if (auto marked = queue->MarkSentAwaitingConfirmation(ctx, item.id, kFlushLease); !marked) {
      return base::Fail(marked.error());
    }
    EmitConnectionEvent("offline_control_sent",
                        {{"type", item.type}, {"client_op_id", item.client_op_id}});
    // Tells the caller which tool calls this flush has answered. The id cannot be empty here,
    // because SendOfflineControlItem refuses an answer without one.
    if (answered_calls != nullptr && item.type == kControlAskResponse) {
      if (auto payload = base::ParseJSON(item.payload); payload && payload->is_object()) {
        answered_calls->insert(AskAnswerCallID(nlohmann::json(*payload)));
      }
    }
  }
}

base::Status Transport::SendOfflineControlItem(const base::Context& ctx, DiagnosisStream& stream,
                                               const OfflineControlQueueItem* item) {
  if (item == nullptr) return base::Ok();
  if (ctx.Done()) return base::Fail(ctx.Err());
  auto parsed = base::ParseJSON(item->payload);
  if (!parsed) {
    return base::Fail(
        base::Error::Wrap("agentsvc: decode offline control " + item->type, parsed.error()));
  }
  const nlohmann::json payload(*parsed);
  const std::string& type = item->type;
  // Checked before the reader is built, since looking up keys in an array would only yield
  // defaults and hide the wrong shape.
  if (!payload.is_object()) return base::Fail("agentsvc: decode offline control " + type);
  PayloadReader read(payload, type);
  v1::ClientFrame frame;

  if (type == kControlSteer) {
    auto* steer = frame.mutable_steer_request();
    steer->set_message(read.Str("message"));
    steer->set_position(read.Str("position"));
    steer->set_interrupt_current(read.Bool("interrupt_current"));
    // The operation id comes from the queue row, not from the payload, because confirmations are
    // matched against the row.
    steer->set_client_op_id(item->client_op_id);
  } else if (type == kControlConfigUpdate) {
    // A change of model settings travels as a steer request without a message.
    auto* steer = frame.mutable_steer_request();
    steer->set_model_family(read.Str("model_family"));
    steer->set_reasoning_effort(read.Str("reasoning_effort"));
    steer->set_client_op_id(item->client_op_id);
  } else if (type == kControlCancel) {
    frame.mutable_cancel()->set_reason(read.Str("reason"));
    frame.mutable_cancel()->set_client_op_id(item->client_op_id);
  } else if (type == kControlAuthzResult) {
    auto* authz = frame.mutable_authz_result();
    authz->set_call_id(read.Str("call_id"));
    authz->set_approved(read.Bool("approved"));
    // Anything other than exactly "session" after trimming becomes "once", so an unknown or
    // missing scope gives the narrower approval.
    authz->set_scope(TrimSpace(read.Str("scope")) == "session" ? "session" : "once");
    authz->set_interaction_id(read.Str("interaction_id"));
    authz->set_authz_request_id(read.Str("authz_request_id"));
    authz->set_args_sha256(read.Str("args_sha256"));
    authz->set_expires_at(read.Int("expires_at"));
    const std::string own_op = Trimmed(read.Str("client_op_id"));
    // The payload's own id comes first; the row's id serves payloads that have none.
    authz->set_client_op_id(own_op.empty() ? item->client_op_id : own_op);
  } else if (type == kControlAskResponse) {
    const std::string call_id = AskAnswerCallID(payload);
    if (call_id.empty()) return base::Fail("agentsvc: ask answer has no service call id");
    auto it = payload.find("answers");
    // Text goes out unchanged and other values as JSON, so a list of two answers becomes
    // ["a","b"]. Missing or null answers give an empty output, still sent as a successful result.
    std::string answers;
    if (it != payload.end() && !it->is_null())
      answers = it->is_string() ? it->get<std::string>() : it->dump();
    // Returns directly, because a tool result goes through SendToolResult and not through the
    // frame prepared above.
    return SendToolResult(ctx, stream, call_id, {.ok = true, .output = std::move(answers)});
  } else {
    return base::Fail(kErrControlInvalidType);
  }
  // A payload with a key of the wrong type must stop here; the frame already holds a default in
  // its place, such as an approval read as false.
  if (auto decoded = read.status(); !decoded) return decoded;
  return SendFrame(stream, frame);
}

void Transport::ApplyOfflineControlConfirmationFromQueueStatus(const base::Context& ctx,
                                                               const v1::QueueStatus& status) {
  // Only this exact word confirms; any other status leaves the row as it is. The status's request
  // id is taken as the client operation id.
  if (TrimSpace(status.status()) != "applied") return;
  std::shared_ptr<OfflineControlQueue> queue = Queue();
  const std::string op_id = Trimmed(status.request_id());
  if (queue == nullptr || op_id.empty()) return;
  auto changed =
      queue->MarkAppliedByClientOpID(ctx, CurrentTenantID(), CurrentRunIDForOfflineQueue(), op_id);
  if (!changed) {
    Log().Warn("mark queue status control applied failed",
               {logx::Err(changed.error()), {"client_op_id", op_id}});
    return;
  }
  // The event follows the queue's answer, so a status that changes no row is not announced.
  if (*changed) {
    EmitConnectionEvent("offline_control_applied",
                        {{"client_op_id", op_id}, {"source", "queue_status"}});
  }
}

void Transport::ApplyOfflineControlConfirmationsFromSnapshot(const base::Context& ctx,
                                                             const v1::SessionSnapshot& snapshot) {
  std::shared_ptr<OfflineControlQueue> queue = Queue();
  if (queue == nullptr) return;
  std::set<std::string> interaction_ids;
  std::set<std::string> pending_ops;
  std::set<std::string> pending_calls;
  auto add = [](std::set<std::string>& set, std::string_view id) {
    if (auto v = TrimSpace(id); !v.empty()) set.emplace(v);
  };
  // The service may list an interaction under any of four ids. All are collected, so that a row
  // counts as settled only when its id appears under none of them.
  for (const auto& p : snapshot.pending_interactions()) {
    add(interaction_ids, p.client_op_id());
    add(interaction_ids, p.interaction_id());
    add(interaction_ids, p.authz_request_id());
    add(interaction_ids, p.call_id());
    add(pending_ops, p.client_op_id());
  }
  for (const auto& c : snapshot.pending_tool_calls()) {
    add(pending_ops, c.client_op_id());
    add(pending_calls, c.call_id());
  }
  const std::string tenant = CurrentTenantID();
  const std::string run = CurrentRunIDForOfflineQueue();
  auto rows = queue->List(ctx, tenant, run);
  if (!rows) {
    Log().Warn("list offline controls for snapshot confirmation failed", {logx::Err(rows.error())});
    return;
  }
  const std::string_view status = protocolconst::NormalizeSessionStatus(snapshot.status());
  for (const auto& row : *rows) {
    // Only unfinished rows are considered, including those not sent yet; rows in other states are
    // left alone.
    if (row.state != kControlPending && row.state != kControlClaimed &&
        row.state != kControlSentAwaiting && row.state != kControlRetry) {
      continue;
    }
    // The service still lists this operation as pending, which outweighs the tests below.
    if (pending_ops.contains(row.client_op_id)) continue;
    // Stays false for steering and settings changes: a snapshot does not prove them applied, so
    // they wait for a queue status.
    bool confirmed = false;
    if (row.type == kControlCancel) {
      confirmed = status == protocolconst::kSessionStatusCanceled;
    } else if (row.type == kControlAuthzResult || row.type == kControlAskResponse) {
      const std::string id = Trimmed(row.interaction_id);
      // Absence confirms only a known id; a blank one would be absent from every snapshot. A row
      // for "call_9" stays open while the snapshot lists "call_9", and is marked applied by the
      // first one that no longer does.
      confirmed = !id.empty() && !interaction_ids.contains(id);
      // An answer's tool call that the service still waits for is not answered yet.
      if (row.type == kControlAskResponse && pending_calls.contains(id)) confirmed = false;
    }
    if (!confirmed) continue;
    auto changed = queue->MarkAppliedByClientOpID(ctx, tenant, run, row.client_op_id);
    // One row that cannot be marked does not keep the remaining ones from being confirmed.
    if (!changed) {
      Log().Warn("mark offline control applied failed",
                 {logx::Err(changed.error()), {"client_op_id", row.client_op_id}});
      continue;
    }
    if (*changed) {
      EmitConnectionEvent("offline_control_applied",
                          {{"type", row.type}, {"client_op_id", row.client_op_id}});
    }
  }
}

}  // namespace fenwyr::agentsvc::transport
