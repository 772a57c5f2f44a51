/*
 * Keeps run controls in a SQL table until they can be delivered, and tracks each one until it is
 * applied or failed closed. Enqueue validates, deduplicates and merges requests, then stores them
 * as pending rows. ClaimNext leases the next deliverable row to a worker, which then reports
 * through MarkSentAwaitingConfirmation, MarkApplied or RetryClaim. A lease that runs out sends its
 * row back for another try when ClaimNext runs Sweep. All state lives in the table, and a
 * process-wide mutex covers every check followed by a write. Rows in a final state stay for a
 * retention period, so repeated requests still find them.
 */
#include "internal/services/agentsvc/transport/offline_queue.h"

#include <openssl/sha.h>
#include <re2/re2.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/base/ids.h"
#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/base/strings.h"
#include "internal/services/agentsvc/transport/text.h"
#include "internal/storage/schema.h"
#include "internal/utils/logx/logx.h"

namespace fenwyr::agentsvc::transport {

const base::Error kErrControlInvalidType =
    base::Error::Sentinel("offline control queue: invalid operation type");
// ClaimNext returns this error too, but there only a blank tenant_id triggers it; a blank run_id
// means any run of the tenant.
const base::Error kErrControlScopeRequired =
    base::Error::Sentinel("offline control queue: tenant_id and run_id are required");
// Both ids are required because Enqueue looks up repeats by each of them separately.
const base::Error kErrControlIDsRequired =
    base::Error::Sentinel("offline control queue: client_op_id and idempotency_key are required");
// The limit applies to the compacted JSON, and again to the result of merging two config updates.
const base::Error kErrControlPayloadTooLarge =
    base::Error::Sentinel("offline control queue: payload too large");
const base::Error kErrControlSensitive =
    base::Error::Sentinel("offline control queue: payload contains sensitive data");
const base::Error kErrControlInteractionRequired =
    base::Error::Sentinel("offline control queue: interaction_id and expires_at are required");
// The message is also written to last_error on the rows that Enqueue and Sweep fail closed, so
// changing the text changes stored data.
const base::Error kErrControlInteractionExpired =
    base::Error::Sentinel("offline control queue: interaction expired fail-closed");
const base::Error kErrControlQueueFull = base::Error::Sentinel(
    "offline control queue: too many controls are waiting for the connection to return; try "
    "again once it is back");

namespace {

using storage::Args;
using storage::Value;
using Ms = std::chrono::milliseconds;

// Used when the constructor argument is zero or negative.
constexpr size_t kDefaultMaxPayload = 32768;
// Used for a claim and for a sent control alike when the caller passes a zero or negative lease.
constexpr Ms kDefaultLease{30000};
constexpr char kDefaultWorker[] = "offline-control-worker";
constexpr char kLeaseExpired[] = "confirmation lease expired";
constexpr int kMaxReasonBytes = 512;

// Every change of the table, by any queue of the process, goes one at a time.
base::Mutex g_queue_mu;

// Built once, on first use, and handed to Migrate by New. The time columns hold milliseconds since
// the epoch, and in the nullable ones both NULL and 0 mean that no time is set.
const storage::TableSchema& Schema() {
  using storage::ColType;
  // The two uq_ indexes are per tenant, so two tenants may use the same client_op_id. They back up
  // the lookups in Enqueue, which normally return the existing row before an insert could collide.
  static const storage::TableSchema s{
      kOfflineControlTable,
      {
          {"id", ColType::kInteger, storage::kPrimaryKey | storage::kAutoIncrement},
          {"tenant_id", ColType::kText, storage::kNotNull},
          {"run_id", ColType::kText, storage::kNotNull},
          {"type", ColType::kText, storage::kNotNull},
          {"client_op_id", ColType::kText, storage::kNotNull},
          {"idempotency_key", ColType::kText, storage::kNotNull},
          {"interaction_id", ColType::kText, storage::kNullable},
          {"payload", ColType::kText, storage::kNotNull},
          {"payload_sha256", ColType::kText, storage::kNotNull},
          {"state", ColType::kText, storage::kNotNull},
          {"attempt", ColType::kInteger, storage::kNotNull, "0"},
          {"lease_owner", ColType::kText, storage::kNullable},
          {"last_error", ColType::kText, storage::kNullable},
          {"created_at_millis", ColType::kInteger, storage::kNotNull},
          {"updated_at_millis", ColType::kInteger, storage::kNotNull},
          {"expires_at_millis", ColType::kInteger, storage::kNullable},
          {"claimed_at_millis", ColType::kInteger, storage::kNullable},
          {"lease_until_millis", ColType::kInteger, storage::kNullable},
          {"next_attempt_millis", ColType::kInteger, storage::kNullable},
          {"applied_at_millis", ColType::kInteger, storage::kNullable},
      },
      {
          {"idx_offline_control_scope", {"tenant_id", "run_id"}},
          {"idx_offline_control_order", {"run_id", "created_at_millis"}},
          {"idx_offline_control_type", {"type"}},
          {"idx_offline_control_interaction", {"interaction_id"}},
          {"idx_offline_control_state", {"state"}},
          {"idx_offline_control_expires", {"expires_at_millis"}},
          {"idx_offline_control_lease", {"lease_until_millis"}},
          {"idx_offline_control_retry", {"next_attempt_millis"}},
          {"uq_offline_control_client_op", {"tenant_id", "client_op_id"}, true},
          {"uq_offline_control_idem", {"tenant_id", "idempotency_key"}, true},
      }};
  return s;
}

// RowToItem reads these columns by position, so a column added or moved here must be changed there
// as well. COALESCE turns NULL into the same 0 or empty text that Insert writes for an unset
// value.
constexpr char kSelect[] =
    "SELECT id, tenant_id, run_id, type, client_op_id, idempotency_key, "
    "COALESCE(interaction_id, ''), payload, state, attempt, created_at_millis, "
    "updated_at_millis, COALESCE(expires_at_millis, 0), COALESCE(claimed_at_millis, 0), "
    "COALESCE(lease_until_millis, 0), COALESCE(applied_at_millis, 0), COALESCE(last_error, '') "
    "FROM offline_control_queue ";
// States in which a control still counts as unfinished. Enqueue spells out the same list in its
// count query, so a new open state has to be added there too.
constexpr char kOpenStates[] = "('pending', 'claimed', 'sent_awaiting_confirmation', 'retry')";
// The open states without sent_awaiting_confirmation, for callers that accept sending a control
// behind one that is still unconfirmed. A row in retry still holds back later ones.
constexpr char kUnsentOpenStates[] = "('pending', 'claimed', 'retry')";

// Zero and negative values become an empty time, which is how a column holding 0 reads as unset.
OptionalTime MillisToTime(int64_t ms) {
  if (ms <= 0) return std::nullopt;
  return std::chrono::system_clock::time_point(Ms(ms));
}

// The inverse of MillisToTime: an empty time becomes 0, and anything finer than a millisecond is
// cut off. Exactly the epoch also gives 0 and so would read back as unset.
int64_t TimeToMillis(const OptionalTime& t) {
  if (!t) return 0;
  return std::chrono::duration_cast<Ms>(t->time_since_epoch()).count();
}

// The indexes follow the column order of kSelect. payload_sha256, lease_owner and
// next_attempt_millis are not selected, so an item does not carry them.
OfflineControlQueueItem RowToItem(const storage::Stmt& st) {
  OfflineControlQueueItem it;
  it.id = static_cast<uint64_t>(st.Int(0));
  it.tenant_id = st.Text(1);
  it.run_id = st.Text(2);
  it.type = st.Text(3);
  it.client_op_id = st.Text(4);
  it.idempotency_key = st.Text(5);
  it.interaction_id = st.Text(6);
  it.payload = st.Text(7);
  it.state = st.Text(8);
  it.attempt = st.Int(9);
  it.created_at = MillisToTime(st.Int(10));
  it.updated_at = MillisToTime(st.Int(11));
  it.expires_at = MillisToTime(st.Int(12));
  it.claimed_at = MillisToTime(st.Int(13));
  it.lease_until = MillisToTime(st.Int(14));
  it.applied_at = MillisToTime(st.Int(15));
  it.last_error = st.Text(16);
  return it;
}

// Runs kSelect with the given tail, which may hold ORDER BY and LIMIT as well as WHERE. Values
// belong in args, in the order of the question marks. An error at any step discards the rows read
// so far.
base::Result<std::vector<OfflineControlQueueItem>> Rows(storage::Conn& db, const base::Context& ctx,
                                                        std::string_view where, const Args& args) {
  auto st = db.Prepare(std::string(kSelect) + std::string(where), ctx);
  if (!st) return base::Fail(st.error());
  if (auto b = st->Bind(args); !b) return base::Fail(b.error());
  std::vector<OfflineControlQueueItem> out;
  for (;;) {
    auto more = st->Step();
    if (!more) return base::Fail(more.error());
    if (!*more) break;
    out.push_back(RowToItem(*st));
  }
  return out;
}

// The match is exact and untrimmed, unlike that of the ids: " cancel" with a leading space is
// refused.
bool ValidType(std::string_view t) {
  for (const char* known : {kControlSteer, kControlCancel, kControlConfigUpdate,
                            kControlAuthzResult, kControlAskResponse}) {
    if (t == known) return true;
  }
  return false;
}

// Answers belong to one interaction and have a deadline, so Enqueue demands both fields for them
// and Sweep fails them closed once the deadline passes. The SQL in Sweep names the same two types
// literally and must stay in step.
bool IsAnswer(std::string_view t) { return t == kControlAuthzResult || t == kControlAskResponse; }

// Gives 64 hex digits for the 32-byte digest. Insert and MergeExistingPending hash exactly the
// text they store, so any new write to payload must update payload_sha256 too.
std::string Sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return base::HexEncode(digest, sizeof digest);
}

// Walks the whole JSON tree and stops at the first hit. A sensitive key is enough whatever its
// value, so {"a":[{"token":1}]} is refused through the object inside the array. Numbers, booleans
// and null are not examined themselves.
template <typename J>
bool ContainsSensitive(const J& v) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (IsSensitiveControlKey(it.key()) || ContainsSensitive(it.value())) return true;
    }
    return false;
  }
  if (v.is_array()) {
    for (const auto& e : v) {
      if (ContainsSensitive(e)) return true;
    }
    return false;
  }
  return v.is_string() && IsSensitiveControlString(v.template get_ref<const std::string&>());
}

// Checks the parsed form rather than the raw text, so keys and strings are compared after JSON
// escapes have been decoded.
base::Status ScreenPayload(std::string_view payload) {
  auto parsed = base::ParseJSON(payload);
  if (!parsed) return base::Fail(parsed.error());
  if (ContainsSensitive(*parsed)) return base::Fail(kErrControlSensitive);
  return base::Ok();
}

// Recurses only where both sides hold an object; otherwise the new value replaces the old one,
// arrays included. Merging {"a":{"y":3}} into {"a":{"x":1,"y":2}} gives {"a":{"x":1,"y":3}}. A
// null in the new object is stored as null and does not remove the key.
void MergeMaps(nlohmann::json& into, const nlohmann::json& from) {
  for (auto it = from.begin(); it != from.end(); ++it) {
    auto existing = into.find(it.key());
    if (existing != into.end() && existing->is_object() && it.value().is_object()) {
      MergeMaps(*existing, it.value());
    } else {
      into[it.key()] = it.value();
    }
  }
}

// A deep merge of two JSON objects written with sorted keys; anything else takes the new one.
std::string MergeConfigPayload(const std::string& stored, const std::string& incoming) {
  auto a = nlohmann::json::parse(stored, nullptr, false);
  auto b = nlohmann::json::parse(incoming, nullptr, false);
  // With exceptions turned off, text that fails to parse yields a discarded value, which is not an
  // object, so bad input ends here as well.
  if (!a.is_object() || !b.is_object()) return incoming;
  MergeMaps(a, b);
  return base::WriteJSON(a);
}

}  // namespace

// Lowercases the key and turns dashes and spaces into underscores, then looks for each name as the
// whole key, as its ending after an underscore, or anywhere when followed by an underscore.
// "Access-Token" becomes "access_token" and matches by its ending, "token_count" matches by
// "token_", while "max_tokens" matches none of the three forms.
bool IsSensitiveControlKey(std::string_view key) {
  std::string k(key);
  for (char& c : k) {
    if (c == '-' || c == ' ') c = '_';
  }
  k = base::ToLowerASCII(k);
  for (std::string_view name : {"password", "passwd", "secret", "token", "api_key", "apikey",
                                "authorization", "cookie", "session_key", "private_key"}) {
    const std::string suffix = "_" + std::string(name);
    const std::string infix = std::string(name) + "_";
    if (k == name || k.ends_with(suffix) || k.find(infix) != std::string::npos) return true;
  }
  return false;
}

// Judges the value as a whole after trimming. The scheme prefixes ignore case, while "sk-" must be
// lowercase and the text at least 24 bytes long, prefix included.
bool IsSensitiveControlString(std::string_view text) {
  // Three dot-separated parts of at least 12 URL-safe base64 characters each. The minimum length
  // lets ordinary dotted names such as "com.example.app" through. The pattern is static, so it is
  // compiled only once.
  static const RE2 kJWT(R"(^[A-Za-z0-9_-]{12,}\.[A-Za-z0-9_-]{12,}\.[A-Za-z0-9_-]{12,}$)");
  const std::string t = Trimmed(text);
  const std::string lower = base::ToLowerASCII(t);
  if (lower.starts_with("bearer ") || lower.starts_with("basic ")) return true;
  if (RE2::FullMatch(t, kJWT)) return true;
  return t.starts_with("sk-") && t.size() >= 24;
}

// Brings the table up to date before any queue exists, so the other methods can rely on its
// columns. A missing db or a failed migration yields an error and no queue; an empty clock falls
// back to the system clock.
base::Result<std::unique_ptr<OfflineControlQueue>> OfflineControlQueue::New(
    std::shared_ptr<storage::Conn> db, int max_payload_bytes, ControlClock clock) {
  if (!db) return base::Fail("offline control queue: nil db");
  if (auto st = storage::Migrate(*db, Schema()); !st) {
    return base::Fail(base::Error::Wrap("migrate offline_control_queue", st.error()));
  }
  if (!clock) clock = [] { return std::chrono::system_clock::now(); };
  const size_t max =
      max_payload_bytes > 0 ? static_cast<size_t>(max_payload_bytes) : kDefaultMaxPayload;
  std::unique_ptr<OfflineControlQueue> q(new OfflineControlQueue(std::move(db), max, clock));
  // Clearing out old final rows is only housekeeping here, so a failure is logged and the queue is
  // still returned. ClaimNext, in contrast, fails when its own prune fails.
  if (auto pruned = q->PruneFinal({}); !pruned) {
    logx::For("agentsvc").Warn("offline control queue: prune failed", {logx::Err(pruned.error())});
  }
  return q;
}

int64_t OfflineControlQueue::NowMs() const { return TimeToMillis(clock_()); }

// Returns the compact text that gets stored and hashed; an empty payload counts as an empty
// object. Whitespace does not count against the limit: with the default of 32768 bytes, up to
// 131072 raw bytes are parsed, and the compacted result must then fit in 32768.
base::Result<std::string> OfflineControlQueue::NormalizePayload(std::string_view payload) const {
  if (payload.empty()) payload = "{}";
  // Compacting never shrinks a payload this much: no need to parse it to refuse it.
  if (payload.size() > 4 * max_payload_) return base::Fail(kErrControlPayloadTooLarge);
  auto parsed = base::ParseJSON(payload);
  if (!parsed) {
    return base::Fail(
        base::Error::Wrap("offline control queue: invalid JSON payload", parsed.error()));
  }
  std::string compact = base::WriteJSON(*parsed);
  if (compact.size() > max_payload_) return base::Fail(kErrControlPayloadTooLarge);
  if (auto st = ScreenPayload(compact); !st) return base::Fail(st.error());
  return compact;
}

// Separates "no such row" from failure: an empty optional inside a successful result means nothing
// matched. The tail must not carry its own ORDER BY or LIMIT, since both are appended here.
base::Result<std::optional<OfflineControlQueueItem>> OfflineControlQueue::First(
    const base::Context& ctx, std::string_view where, const Args& args) {
  auto rows = Rows(*db_, ctx, std::string(where) + " ORDER BY id LIMIT 1", args);
  if (!rows) return base::Fail(rows.error());
  if (rows->empty()) return std::optional<OfflineControlQueueItem>();
  return std::optional<OfflineControlQueueItem>(std::move(rows->front()));
}

// Writes a row in whatever state it is given, which lets Enqueue record an answer that arrived too
// late as already failed. It checks neither duplicates nor the limit on open controls, so the
// caller must do that first, holding g_queue_mu.
base::Result<OfflineControlQueueItem> OfflineControlQueue::Insert(
    const base::Context& ctx, const OfflineControlEnqueueRequest& req, const std::string& payload,
    const char* state, std::string_view last_error, int64_t now) {
  auto changed = db_->Exec(
      "INSERT INTO offline_control_queue (tenant_id, run_id, type, client_op_id, "
      "idempotency_key, interaction_id, payload, payload_sha256, state, attempt, lease_owner, "
      "last_error, created_at_millis, updated_at_millis, expires_at_millis, claimed_at_millis, "
      "lease_until_millis, next_attempt_millis, applied_at_millis) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 0, '', ?, ?, ?, ?, 0, 0, 0, 0)",
      {Trimmed(req.tenant_id), Trimmed(req.run_id), req.type, Trimmed(req.client_op_id),
       Trimmed(req.idempotency_key), Trimmed(req.interaction_id), payload, Sha256Hex(payload),
       std::string(state), std::string(last_error), now, now, TimeToMillis(req.expires_at)},
      ctx);
  if (!changed) return base::Fail(changed.error());
  // The row id is that of the connection's latest insert, so the lock must still be held here;
  // another insert in between would make this return the wrong row. If no value comes back, id 0
  // is looked up and the call ends in the error below.
  auto id = db_->QueryValue("SELECT last_insert_rowid()", {}, ctx);
  if (!id) return base::Fail(id.error());
  auto row = First(ctx, "WHERE id = ?", {std::get<int64_t>(id->value_or(Value(int64_t{0})))});
  if (!row) return base::Fail(row.error());
  if (!*row) return base::Fail("offline control queue: inserted row not found");
  return std::move(**row);
}

// Folds the request into the oldest unsent row of the same type and run, or returns an empty
// optional if there is none. Claimed and sent rows are left alone, since a worker may already be
// delivering their payload. The row keeps its id, client_op_id, idempotency_key, creation time and
// attempt count, and thus its place in the order.
base::Result<std::optional<OfflineControlQueueItem>> OfflineControlQueue::MergeExistingPending(
    const base::Context& ctx, const OfflineControlEnqueueRequest& req, const std::string& payload,
    int64_t now) {
  auto rows = Rows(*db_, ctx,
                   "WHERE tenant_id = ? AND run_id = ? AND type = ? AND state IN ('pending', "
                   "'retry') ORDER BY created_at_millis, id LIMIT 1",
                   {Trimmed(req.tenant_id), Trimmed(req.run_id), req.type});
  if (!rows) return base::Fail(rows.error());
  if (rows->empty()) return std::optional<OfflineControlQueueItem>();
  const OfflineControlQueueItem& row = rows->front();
  // For a cancel the newer payload simply replaces the stored one; only config updates are
  // combined key by key.
  std::string merged = payload;
  if (req.type == kControlConfigUpdate) {
    merged = MergeConfigPayload(row.payload, payload);
    // Two payloads that each fit can exceed the limit together: 20000 bytes plus 20000 bytes of
    // different keys is over 32768. Failing here comes before the UPDATE, so the stored row stays
    // as it was.
    if (merged.size() > max_payload_) return base::Fail(kErrControlPayloadTooLarge);
    if (auto st = ScreenPayload(merged); !st) return base::Fail(st.error());
  }
  // A request without a deadline keeps the one already on the row.
  const int64_t expires =
      req.expires_at ? TimeToMillis(req.expires_at) : TimeToMillis(row.expires_at);
  // A row waiting in retry becomes pending at once, because new content should not sit out the
  // delay set for the old one. Error, lease and claim times are cleared along with it.
  auto changed = db_->Exec(
      "UPDATE offline_control_queue SET payload = ?, payload_sha256 = ?, state = 'pending', "
      "lease_owner = '', lease_until_millis = 0, next_attempt_millis = 0, expires_at_millis = ?, "
      "updated_at_millis = ?, last_error = '', claimed_at_millis = 0, applied_at_millis = 0, "
      "interaction_id = ? WHERE id = ?",
      {merged, Sha256Hex(merged), expires, now, Trimmed(req.interaction_id),
       static_cast<int64_t>(row.id)},
      ctx);
  if (!changed) return base::Fail(changed.error());
  return First(ctx, "WHERE id = ?", {static_cast<int64_t>(row.id)});
}

// Checks the request, then runs in a fixed order: look for a repeat, handle the rules for answers,
// try a merge, test the limit, insert. The returned item may therefore be an older row, in any
// state and with a different payload from the one sent. Payload parsing happens before the lock is
// taken, so a large payload does not hold up other queues.
base::Result<OfflineControlQueueItem> OfflineControlQueue::Enqueue(
    const base::Context& ctx, const OfflineControlEnqueueRequest& req) {
  const int64_t now = NowMs();
  if (Trimmed(req.tenant_id).empty() || Trimmed(req.run_id).empty()) {
    return base::Fail(kErrControlScopeRequired);
  }
  if (Trimmed(req.client_op_id).empty() || Trimmed(req.idempotency_key).empty()) {
    return base::Fail(kErrControlIDsRequired);
  }
  if (!ValidType(req.type)) return base::Fail(kErrControlInvalidType);
  auto payload = NormalizePayload(req.payload);
  if (!payload) return base::Fail(payload.error());

  base::MutexLock lock(g_queue_mu);
  const std::string tenant = Trimmed(req.tenant_id);
  // The lookup covers final states too, so repeating an operation that was already applied returns
  // the applied row instead of queueing it again. That lasts until the row is pruned or its run is
  // dropped.
  auto same_op =
      First(ctx, "WHERE tenant_id = ? AND client_op_id = ?", {tenant, Trimmed(req.client_op_id)});
  if (!same_op) return base::Fail(same_op.error());
  if (*same_op) return std::move(**same_op);
  auto same_key = First(ctx, "WHERE tenant_id = ? AND idempotency_key = ?",
                        {tenant, Trimmed(req.idempotency_key)});
  if (!same_key) return base::Fail(same_key.error());
  if (*same_key) return std::move(**same_key);

  if (IsAnswer(req.type)) {
    if (Trimmed(req.interaction_id).empty() || !req.expires_at) {
      return base::Fail(kErrControlInteractionRequired);
    }
    // An interaction takes one answer of each type per run. A second answer with fresh ids gets
    // the first row back, even if that one has failed closed.
    auto same_interaction =
        First(ctx, "WHERE tenant_id = ? AND run_id = ? AND type = ? AND interaction_id = ?",
              {tenant, Trimmed(req.run_id), req.type, Trimmed(req.interaction_id)});
    if (!same_interaction) return base::Fail(same_interaction.error());
    if (*same_interaction) return std::move(**same_interaction);
    // A deadline equal to now counts as expired, the same boundary that Sweep uses. A repeat with
    // the same ids later finds the recorded row above and gets it back in state failed_closed
    // rather than this error.
    if (TimeToMillis(req.expires_at) <= now) {
      auto failed = Insert(ctx, req, *payload, kControlFailedClosed,
                           kErrControlInteractionExpired.message(), now);
      if (!failed) return base::Fail(failed.error());
      // The failed row stays as the record; the caller learns of it from the error.
      return base::Fail(kErrControlInteractionExpired);
    }
  }
  // Steers and answers are not merged, because each of them has to arrive as its own message.
  if (req.type == kControlCancel || req.type == kControlConfigUpdate) {
    auto merged = MergeExistingPending(ctx, req, *payload, now);
    if (!merged) return base::Fail(merged.error());
    if (*merged) return std::move(**merged);
  }
  // The limit is tested last, since repeats and merges add no row: a config update that can join a
  // waiting one still goes through when the run is full. Sent but unconfirmed controls count
  // towards it.
  auto open = db_->QueryValue(
      "SELECT COUNT(*) FROM offline_control_queue WHERE tenant_id = ? AND run_id = ? AND state IN "
      "('pending', 'claimed', 'sent_awaiting_confirmation', 'retry')",
      {tenant, Trimmed(req.run_id)}, ctx);
  if (!open) return base::Fail(open.error());
  if (std::get<int64_t>(open->value_or(Value(int64_t{0}))) >= kMaxOpenControlsPerRun) {
    return base::Fail(kErrControlQueueFull);
  }
  return Insert(ctx, req, *payload, kControlPending, "", now);
}

// Must run under g_queue_mu, and its statements depend on their order. A lapsed lease first
// becomes retry with next_attempt_millis set to now, so the second statement turns it pending in
// the same pass. Rows without a lease hold 0 in lease_until_millis, which the "> 0" test keeps
// out.
base::Status OfflineControlQueue::Sweep(const base::Context& ctx, const std::string& tenant,
                                        int64_t now) {
  auto r = db_->Exec(
      "UPDATE offline_control_queue SET state = 'retry', lease_owner = '', lease_until_millis = 0, "
      "next_attempt_millis = ?, updated_at_millis = ?, last_error = ? WHERE tenant_id = ? AND "
      "state IN ('claimed', 'sent_awaiting_confirmation') AND lease_until_millis > 0 AND "
      "lease_until_millis <= ?",
      {now, now, std::string(kLeaseExpired), tenant, now}, ctx);
  if (!r) return base::Fail(r.error());
  // Also releases the rows that RetryClaim delayed. With a next attempt at 105000, a sweep at
  // 104999 leaves the row in retry and one at 105000 makes it pending.
  r = db_->Exec(
      "UPDATE offline_control_queue SET state = 'pending', updated_at_millis = ? WHERE "
      "tenant_id = ? AND state = 'retry' AND next_attempt_millis <= ?",
      {now, tenant, now}, ctx);
  if (!r) return base::Fail(r.error());
  // Coming last, this also catches answers that the statements above have just made pending, so an
  // expired answer is not handed out again. It applies even to answers that were sent and still
  // lack a confirmation.
  r = db_->Exec(std::string("UPDATE offline_control_queue SET state = 'failed_closed', "
                            "updated_at_millis = ?, last_error = ? WHERE tenant_id = ? AND type "
                            "IN ('authz_result', 'ask_response') AND state IN ") +
                    kOpenStates + " AND expires_at_millis > 0 AND expires_at_millis <= ?",
                {now, kErrControlInteractionExpired.message(), tenant, now}, ctx);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// Tells whether an older control of the same run is still open. Age is the creation time, with the
// id breaking ties: of two rows created at 1000 with ids 7 and 8, row 8 waits for row 7. With
// behind_sent set, a row 7 that is sent but unconfirmed no longer holds row 8 back.
base::Result<bool> OfflineControlQueue::HasEarlierOpen(const base::Context& ctx,
                                                       const OfflineControlQueueItem& row,
                                                       bool behind_sent) {
  const int64_t created = TimeToMillis(row.created_at);
  auto v = db_->QueryValue(
      std::string("SELECT EXISTS (SELECT 1 FROM offline_control_queue WHERE tenant_id = ? AND "
                  "run_id = ? AND id <> ? AND state IN ") +
          (behind_sent ? kUnsentOpenStates : kOpenStates) +
          " AND (created_at_millis < ? OR (created_at_millis = ? AND id < ?)))",
      {row.tenant_id, row.run_id, static_cast<int64_t>(row.id), created, created,
       static_cast<int64_t>(row.id)},
      ctx);
  if (!v) return base::Fail(v.error());
  return v->has_value() && std::get<int64_t>(**v) != 0;
}

// Hands out at most one control, or an empty optional when nothing can be delivered now. Sweeping
// and pruning come first, so the query below sees lapsed leases as pending and no expired answers.
// The sweep covers the whole tenant even when a single run is asked for.
base::Result<std::optional<OfflineControlQueueItem>> OfflineControlQueue::ClaimNext(
    const base::Context& ctx, const OfflineControlClaimOptions& opts) {
  const std::string tenant = Trimmed(opts.tenant_id);
  if (tenant.empty()) return base::Fail(kErrControlScopeRequired);
  const int64_t now = opts.now ? TimeToMillis(opts.now) : NowMs();
  std::string worker = Trimmed(opts.worker_id);
  if (worker.empty()) worker = kDefaultWorker;
  const Ms lease = opts.lease_duration > Ms::zero() ? opts.lease_duration : kDefaultLease;

  base::MutexLock lock(g_queue_mu);
  if (auto st = Sweep(ctx, tenant, now); !st) return base::Fail(st.error());
  if (auto pruned = PruneFinalAt(ctx, now); !pruned) return base::Fail(pruned.error());
  const std::string run = Trimmed(opts.run_id);
  auto pending = run.empty()
                     ? Rows(*db_, ctx,
                            "WHERE tenant_id = ? AND state = 'pending' ORDER BY "
                            "created_at_millis, id",
                            {tenant})
                     : Rows(*db_, ctx,
                            "WHERE tenant_id = ? AND run_id = ? AND state = 'pending' ORDER BY "
                            "created_at_millis, id",
                            {tenant, run});
  if (!pending) return base::Fail(pending.error());
  for (const auto& row : *pending) {
    // A cancel skips the order check, so it can overtake controls that are stuck or still
    // unconfirmed. For other types a blocked row is passed over and the scan goes on, which lets a
    // different run of the tenant proceed.
    if (row.type != kControlCancel) {
      auto earlier = HasEarlierOpen(ctx, row, opts.behind_sent);
      if (!earlier) return base::Fail(earlier.error());
      if (*earlier) continue;
    }
    // The attempt is counted at claim time, whether or not the control is sent afterwards. The
    // state test in the WHERE guards against a change since the rows were read, for example by
    // another process; in that case no row changes and the next candidate is tried.
    auto changed = db_->Exec(
        "UPDATE offline_control_queue SET state = 'claimed', attempt = ?, lease_owner = ?, "
        "claimed_at_millis = ?, lease_until_millis = ?, updated_at_millis = ?, last_error = '' "
        "WHERE id = ? AND state = 'pending'",
        {row.attempt + 1, worker, now, now + lease.count(), now, static_cast<int64_t>(row.id)},
        ctx);
    if (!changed) return base::Fail(changed.error());
    if (*changed == 0) continue;
    return First(ctx, "WHERE id = ?", {static_cast<int64_t>(row.id)});
  }
  return std::optional<OfflineControlQueueItem>();
}

// Gives up a claimed or sent control so that it is tried again after the delay; a negative delay
// counts as zero. The row stays in retry until a sweep finds its time has come, and until then it
// holds back later controls of its run other than cancels.
base::Status OfflineControlQueue::RetryClaim(const base::Context& ctx, uint64_t id,
                                             std::string_view reason, Ms delay) {
  const int64_t now = NowMs();
  std::string why = Trimmed(reason);
  if (why.size() > static_cast<size_t>(kMaxReasonBytes))
    why = TruncateUTF8Bytes(why, kMaxReasonBytes);
  base::MutexLock lock(g_queue_mu);
  auto changed = db_->Exec(
      "UPDATE offline_control_queue SET state = 'retry', lease_owner = '', lease_until_millis = 0, "
      "next_attempt_millis = ?, last_error = ?, updated_at_millis = ?, claimed_at_millis = 0, "
      "applied_at_millis = 0 WHERE id = ? AND state IN ('claimed', 'sent_awaiting_confirmation')",
      {now + std::max<int64_t>(delay.count(), 0), why, now, static_cast<int64_t>(id)}, ctx);
  if (!changed) return base::Fail(changed.error());
  if (*changed == 0) return base::Fail("offline control queue: claimed operation not found");
  return base::Ok();
}

// Moves a claimed row on and starts a new lease from now, replacing what was left of the claim's.
// If no confirmation is recorded before it ends, Sweep puts the control back in line and it can be
// sent a second time.
base::Status OfflineControlQueue::MarkSentAwaitingConfirmation(const base::Context& ctx,
                                                               uint64_t id, Ms lease) {
  const int64_t now = NowMs();
  if (lease <= Ms::zero()) lease = kDefaultLease;
  base::MutexLock lock(g_queue_mu);
  auto changed = db_->Exec(
      "UPDATE offline_control_queue SET state = 'sent_awaiting_confirmation', "
      "lease_until_millis = ?, updated_at_millis = ?, last_error = '' WHERE id = ? AND state = "
      "'claimed'",
      {now + lease.count(), now, static_cast<int64_t>(id)}, ctx);
  if (!changed) return base::Fail(changed.error());
  if (*changed == 0) return base::Fail("offline control queue: claimed operation not found");
  return base::Ok();
}

// Accepts a claimed row as well as a sent one, so a control that needs no confirmation can be
// finished directly. A row whose lease has already been swept is pending again, and this then
// reports that it was not found.
base::Status OfflineControlQueue::MarkApplied(const base::Context& ctx, uint64_t id) {
  const int64_t now = NowMs();
  base::MutexLock lock(g_queue_mu);
  auto changed = db_->Exec(
      "UPDATE offline_control_queue SET state = 'applied', lease_owner = '', "
      "lease_until_millis = 0, applied_at_millis = ?, updated_at_millis = ?, last_error = '' "
      "WHERE id = ? AND state IN ('claimed', 'sent_awaiting_confirmation')",
      {now, now, static_cast<int64_t>(id)}, ctx);
  if (!changed) return base::Fail(changed.error());
  if (*changed == 0) return base::Fail("offline control queue: open operation not found");
  return base::Ok();
}

// Finishes a control by the sender's own id, for confirmations that do not carry the row id. It
// accepts every open state, so a late confirmation still counts after the lease has lapsed and
// keeps the control from being sent again. False means that nothing matched or that the tenant or
// operation id was blank; a blank run_id matches any run.
base::Result<bool> OfflineControlQueue::MarkAppliedByClientOpID(const base::Context& ctx,
                                                                std::string_view tenant_id,
                                                                std::string_view run_id,
                                                                std::string_view client_op_id) {
  const std::string tenant = Trimmed(tenant_id), run = Trimmed(run_id), op = Trimmed(client_op_id);
  if (tenant.empty() || op.empty()) return false;
  const int64_t now = NowMs();
  base::MutexLock lock(g_queue_mu);
  const std::string set =
      "UPDATE offline_control_queue SET state = 'applied', lease_owner = '', "
      "lease_until_millis = 0, applied_at_millis = ?, updated_at_millis = ?, last_error = '' "
      "WHERE tenant_id = ? AND client_op_id = ? AND state IN " +
      std::string(kOpenStates);
  auto changed = run.empty() ? db_->Exec(set, {now, now, tenant, op}, ctx)
                             : db_->Exec(set + " AND run_id = ?", {now, now, tenant, op, run}, ctx);
  if (!changed) return base::Fail(changed.error());
  return *changed > 0;
}

// Deletes every row of the given runs, open ones included, and returns how many went. Whether a
// run has really ended is not checked here, so the caller has to know. Blank and repeated run ids
// are dropped first, and a blank tenant deletes nothing.
base::Result<int64_t> OfflineControlQueue::DropTerminalRuns(
    const base::Context& ctx, std::string_view tenant_id, const std::vector<std::string>& run_ids) {
  const std::string tenant = Trimmed(tenant_id);
  std::vector<std::string> runs;
  for (const auto& r : run_ids) {
    std::string t = Trimmed(r);
    if (!t.empty() && std::find(runs.begin(), runs.end(), t) == runs.end()) runs.push_back(t);
  }
  if (tenant.empty() || runs.empty()) return int64_t{0};
  base::MutexLock lock(g_queue_mu);
  int64_t deleted = 0;
  // One statement per run keeps the SQL a constant.
  for (const auto& run : runs) {
    auto n = db_->Exec("DELETE FROM offline_control_queue WHERE tenant_id = ? AND run_id = ?",
                       {tenant, run}, ctx);
    if (!n) return base::Fail(n.error());
    deleted += *n;
  }
  return deleted;
}

// Counts rows in every state, final ones included. A blank tenant_id counts across all tenants.
base::Result<int64_t> OfflineControlQueue::Count(const base::Context& ctx,
                                                 std::string_view tenant_id) {
  const std::string tenant = Trimmed(tenant_id);
  auto v = tenant.empty()
               ? db_->QueryValue("SELECT COUNT(*) FROM offline_control_queue", {}, ctx)
               : db_->QueryValue("SELECT COUNT(*) FROM offline_control_queue WHERE tenant_id = ?",
                                 {tenant}, ctx);
  if (!v) return base::Fail(v.error());
  return v->has_value() ? std::get<int64_t>(**v) : 0;
}

// Each blank filter is left out, so two blank ids list the whole table. The conditions and args
// grow together to keep the question marks and values aligned. No sweep runs first, so a row whose
// lease has lapsed still shows as claimed or sent.
base::Result<std::vector<OfflineControlQueueItem>> OfflineControlQueue::List(
    const base::Context& ctx, std::string_view tenant_id, std::string_view run_id) {
  const std::string tenant = Trimmed(tenant_id), run = Trimmed(run_id);
  std::string where = "WHERE 1 = 1";
  Args args;
  if (!tenant.empty()) {
    where += " AND tenant_id = ?";
    args.push_back(tenant);
  }
  if (!run.empty()) {
    where += " AND run_id = ?";
    args.push_back(run);
  }
  return Rows(*db_, ctx, where + " ORDER BY created_at_millis, id", args);
}

// Takes the lock itself, so code that already holds g_queue_mu must call PruneFinalAt instead, as
// ClaimNext does.
base::Result<int64_t> OfflineControlQueue::PruneFinal(const base::Context& ctx) {
  const int64_t now = NowMs();
  base::MutexLock lock(g_queue_mu);
  return PruneFinalAt(ctx, now);
}

// Expects g_queue_mu to be held and covers all tenants. Age is measured from the last update,
// which for a final row is when it was applied or failed. Once a row is gone its ids are
// forgotten, so kFinalRetention also bounds how long a repeated request is recognized.
base::Result<int64_t> OfflineControlQueue::PruneFinalAt(const base::Context& ctx, int64_t now) {
  return db_->Exec(
      "DELETE FROM offline_control_queue WHERE state IN ('applied', 'failed_closed') AND "
      "updated_at_millis <= ?",
      {now - std::chrono::duration_cast<Ms>(kFinalRetention).count()}, ctx);
}

}  // namespace fenwyr::agentsvc::transport
