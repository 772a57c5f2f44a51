/*
 * Puts a tool call to the user and blocks the calling thread until an answer, a deadline or the
 * end of the context settles it. A wait registers its request under a key, announces it through
 * the emit hook and sleeps on the request's own lock; an answer finds the request by id, takes it
 * out of the map and wakes the sleeper. Session consent and pre-approvals sit beside the waiting
 * requests under the map's lock, but a wait does not consult them. The hooks run with neither lock
 * held, so a hook may call back in.
 */
#include "internal/services/agentsvc/gate/consent.h"

#include <algorithm>
#include <utility>

#include "internal/base/strings.h"
#include "internal/base/timeutil.h"

namespace fenwyr::agentsvc::gate {
namespace {

std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

}  // namespace

// One request waiting for its answer. The slot holds the first answer offered.
struct Authorizations::Pending {
  // Fixed before the request enters the map and unchanged afterwards, which is why it can be read
  // without a lock.
  std::string key;
  RequestMeta meta;
  std::string tool;

  base::Mutex mu;
  base::CondVar cv;
  std::optional<AuthDecision> answer GUARDED_BY(mu);

  std::string PrimaryID() const {
    return PendingAuthKey(meta.interaction_id, meta.authz_request_id, meta.call_id);
  }
  // The expiry moment itself already counts as expired.
  bool Expired(int64_t now_ms) const { return meta.expires_at > 0 && now_ms >= meta.expires_at; }
  // A later answer is dropped, so the waiter cannot see its decision change.
  void Offer(AuthDecision d) {
    {
      base::MutexLock lock(mu);
      if (answer) return;
      answer = std::move(d);
    }
    cv.NotifyAll();
  }
};

std::string PendingAuthKey(std::string_view interaction_id, std::string_view authz_request_id,
                           std::string_view call_id) {
  // The order sets the priority: blank, " r1 " and "c1" give "r1".
  for (std::string_view id : {interaction_id, authz_request_id, call_id}) {
    std::string t = Trim(id);
    if (!t.empty()) return t;
  }
  return "";
}

bool IsNoSessionConsentTool(std::string_view tool) {
  return tool == "run_command" || tool == "terminal" || tool == "browser" || tool == "screen_read";
}

Authorizations::Authorizations(Hooks hooks) : hooks_(std::move(hooks)) {}

int64_t Authorizations::Now() const { return hooks_.now_ms ? hooks_.now_ms() : base::NowUnixMs(); }

void Authorizations::EmitCancel(const std::string& key, std::string_view reason) {
  if (hooks_.emit) hooks_.emit("diag:authz_cancel", {{"call_id", key}, {"reason", reason}});
}

// Runs in a fixed order: refuse what cannot be asked, register, fix the deadline, show the prompt,
// sleep, then check once more that the answer still counts. Time-out, expiry and cancellation come
// back as errors, a refusal as an ordinary decision.
base::Result<AuthDecision> Authorizations::Wait(const base::Context& ctx, const v1::ToolCall& call,
                                                const std::string& prompt, const std::string& tool,
                                                bool local, const RequestMeta* meta,
                                                const base::Json* view, bool from_service) {
  const std::string call_id = Trim(call.call_id());
  auto p = std::make_shared<Pending>();
  if (meta != nullptr) {
    p->meta = {Trim(meta->interaction_id), Trim(meta->authz_request_id),
               Trim(meta->call_id),        Trim(meta->args_sha256),
               meta->expires_at,           Trim(meta->client_op_id)};
  }
  // Ids and digest missing from the metadata come from the call, so a local request without
  // metadata is still registered under its call id.
  if (p->meta.call_id.empty()) p->meta.call_id = call_id;
  if (p->meta.args_sha256.empty()) p->meta.args_sha256 = Trim(call.args_sha256());
  p->tool = tool;
  p->key = p->PrimaryID();
  if (p->key.empty()) p->key = call_id;

  // Comes before any event, so a context that is already done leaves no trace in the interface.
  if (ctx.Done()) return base::Fail(ctx.Err());
  if (p->Expired(Now())) {
    EmitCancel(p->key, "expired");
    return base::Fail(hooks_.expired);
  }
  // Decided before registration and without a prompt, so nothing is left in the map for an answer
  // to find.
  if (Unattended()) {
    if (hooks_.emit) {
      hooks_.emit(
          "diag:authz_cancel",
          {{"call_id", p->key}, {"reason", "unattended"}, {"tool", tool}, {"summary", prompt}});
    }
    return AuthDecision{p->meta.call_id, false, "once", std::string(kUnattendedRefusal)};
  }
  if (hooks_.mark_interruptible) hooks_.mark_interruptible(ctx);
  // Declared before the unregistering guard below and therefore destroyed after it: when the hook
  // hears that the wait ended, the request is already out of the map.
  struct WaitEnded {
    const std::function<void()>& ended;
    ~WaitEnded() {
      if (ended) ended();
    }
  } wait_ended{hooks_.wait_ended};
  {
    base::MutexLock lock(mu_);
    // Must come before the prompt is emitted, since an answer may arrive from within the emit hook
    // itself.
    pending_[p->key] = p;
  }
  // Every way out below removes this request, unless another one took its key since.
  struct Unregister {
    Authorizations* self;
    const std::shared_ptr<Pending>& mine;
    ~Unregister() {
      base::MutexLock lock(self->mu_);
      auto it = self->pending_.find(mine->key);
      if (it != self->pending_.end() && it->second == mine) self->pending_.erase(it);
    }
  } unregister{this, p};

  std::optional<std::chrono::milliseconds> timeout;
  if (hooks_.timeout) timeout = hooks_.timeout();
  // The shorter of the configured time-out and the time to expiry wins: 50 ms against 10000 ms
  // gives 50, and no time-out with 30 ms to expiry gives 30.
  if (p->meta.expires_at > 0) {
    const std::chrono::milliseconds remaining(p->meta.expires_at - Now());
    if (remaining.count() <= 0) {
      EmitCancel(p->key, "expired");
      return base::Fail(hooks_.expired);
    }
    if (!timeout || remaining < *timeout) timeout = remaining;
  }
  std::optional<base::Clock::time_point> deadline;
  // A fixed point in time, so waking up early and sleeping again does not lengthen the wait.
  if (timeout) deadline = base::Clock::now() + *timeout;

  // The deadline is fixed before the prompt is shown, so no answer can beat it.
  base::Json event = base::Json::object();
  event["call_id"] = call_id;
  event["tool"] = tool;
  event["summary"] = prompt;
  // Without a redaction hook the event carries no argument text, rather than the raw one.
  event["args_json"] = hooks_.redact_args ? hooks_.redact_args(call.args_json()) : "";
  if (!p->meta.interaction_id.empty()) event["interaction_id"] = p->meta.interaction_id;
  if (!p->meta.authz_request_id.empty()) event["authz_request_id"] = p->meta.authz_request_id;
  if (!p->meta.args_sha256.empty()) event["args_sha256"] = p->meta.args_sha256;
  if (!p->meta.client_op_id.empty()) event["client_op_id"] = p->meta.client_op_id;
  if (p->meta.expires_at > 0) event["expires_at"] = p->meta.expires_at;
  if (call.has_auto_review() && !base::TrimSpace(call.auto_review().reason()).empty()) {
    event["auto_review_reason"] = Trim(call.auto_review().reason());
    event["auto_review_cause"] = call.auto_review().escalate_cause();
  }
  if (view != nullptr && view->is_object() && !view->empty()) event["view"] = *view;
  if (from_service) event["source"] = "service";
  if (hooks_.emit) hooks_.emit("diag:authz", event);

  // The callback may still be notifying when the wait below has returned: it keeps its own
  // reference, so the request outlives it.
  auto wake = ctx.OnDone([p] {
    { base::MutexLock lock(p->mu); }
    // Passing through the lock first closes a gap: a waiter that has just seen the context still
    // live is asleep by the time this notifies, so the wake-up cannot be lost.
    p->cv.NotifyAll();
  });
  enum class Outcome { kAnswered, kTimedOut, kContextDone } outcome;
  AuthDecision answer;
  {
    base::MutexLock lock(p->mu);
    // Loops because a wake-up alone proves nothing; each pass looks at the answer and the context
    // again.
    for (;;) {
      if (p->answer) {
        answer = *p->answer;
        outcome = Outcome::kAnswered;
        break;
      }
      if (ctx.Done()) {
        outcome = Outcome::kContextDone;
        break;
      }
      // With a deadline, running out of time counts as a time-out only if neither an answer nor
      // the end of the context came in at the last moment; otherwise the next pass settles it.
      if (!deadline) {
        p->cv.Wait(p->mu);
      } else if (!p->cv.WaitUntil(p->mu, *deadline) && !p->answer && !ctx.Done()) {
        outcome = Outcome::kTimedOut;
        break;
      }
    }
  }
  if (outcome == Outcome::kTimedOut) {
    EmitCancel(p->key, "timeout");
    return base::Fail(hooks_.timed_out);
  }
  // The end of the context outranks an answer that arrived alongside it, so a cancelled call does
  // not go ahead on a late approval.
  if (outcome == Outcome::kContextDone || ctx.Done()) {
    EmitCancel(p->key, "context_canceled");
    return base::Fail(ctx.Err());
  }
  // An answer may have been offered in time and picked up too late; the expiry is measured here,
  // at the moment of use.
  if (p->Expired(Now())) {
    EmitCancel(p->key, "expired");
    return base::Fail(hooks_.expired);
  }
  // Anything but exactly "session" after trimming narrows to "once": " session " is kept,
  // "Session" is not.
  answer.scope = base::TrimSpace(answer.scope) == "session" ? "session" : "once";
  if (local && answer.approved && answer.scope == "session") CacheConsent(tool);
  return answer;
}

// The call built here has no argument text, so the event's arguments are those of an empty string.
// Passing false for `local` keeps a "session" answer from being cached.
base::Result<AuthDecision> Authorizations::RequestServer(const base::Context& ctx,
                                                         const v1::AuthzRequired* req) {
  if (req == nullptr) return base::Fail("authz: nil server request");
  v1::ToolCall call;
  call.set_call_id(req->call_id());
  call.set_tool(req->tool());
  call.set_args_sha256(req->args_sha256());
  if (req->has_auto_review()) *call.mutable_auto_review() = req->auto_review();
  const RequestMeta meta{req->interaction_id(), req->authz_request_id(), req->call_id(),
                         req->args_sha256(),    req->expires_at(),       req->client_op_id()};
  return Wait(ctx, call, ServiceSummaryPrompt(req->summary()), req->tool(), false, &meta, nullptr,
              /*from_service=*/true);
}

std::string ServiceSummaryPrompt(std::string_view summary) {
  // A line break turns into the two visible characters \n, so the summary stays on the line of its
  // mark.
  std::string words = base::EscapeForDisplay(base::TrimSpace(summary));
  if (words.empty()) words = "（未给出说明）";
  return std::string(kServiceWordsMark) + words;
}

// An exact key wins before the scan over the other ids. With i1 and i2 both waiting for call c1,
// "i2" finds its request at once, while "c1" matches two and is ambiguous.
std::shared_ptr<Authorizations::Pending> Authorizations::LookupLocked(std::string_view raw,
                                                                      bool* ambiguous) {
  *ambiguous = false;
  const std::string id = Trim(raw);
  if (id.empty() || pending_.empty()) return nullptr;
  if (auto it = pending_.find(id); it != pending_.end()) return it->second;
  std::shared_ptr<Pending> found;
  for (const auto& [key, p] : pending_) {
    if (p->meta.call_id != id && p->meta.authz_request_id != id && p->meta.interaction_id != id) {
      continue;
    }
    if (found != nullptr && found != p) {
      *ambiguous = true;
      return nullptr;
    }
    found = p;
  }
  return found;
}

// Taking the request out of the map under the lock makes the first answer the only one; a second
// finds nothing and gets an error.
base::Status Authorizations::RespondLocal(const std::string& id, bool approved,
                                          const std::string& scope) {
  std::shared_ptr<Pending> p;
  bool ambiguous = false;
  {
    base::MutexLock lock(mu_);
    p = LookupLocked(id, &ambiguous);
    // Erased by its key, since `id` may be one of its other ids. The waiter holds its own
    // reference and is not disturbed.
    if (p != nullptr) pending_.erase(p->key);
  }
  if (ambiguous) {
    return base::Fail("authz: ambiguous call_id " + id +
                      "; use interaction_id or authz_request_id");
  }
  if (p == nullptr) return base::Fail("authz: unknown or expired call_id " + id);
  // An expired request gets no answer offered: the waiter stays asleep until its own deadline or
  // the end of its context.
  if (p->Expired(Now())) {
    EmitCancel(p->PrimaryID(), "expired");
    return base::Fail(hooks_.expired);
  }
  // Resolved before the answer is offered, because the waiting thread may go on the moment it has
  // one.
  if (hooks_.resolve_pending) hooks_.resolve_pending(p->PrimaryID());
  p->Offer({p->meta.call_id, approved, scope});
  return base::Ok();
}

// The tool is checked here and not when caching, so a stored entry for such a tool has no effect.
bool Authorizations::IsConsentCached(std::string_view tool) {
  if (IsNoSessionConsentTool(tool)) return false;
  base::MutexLock lock(mu_);
  auto it = consent_.find(std::string(tool));
  return it != consent_.end() && it->second == "allow";
}

void Authorizations::CacheConsent(std::string_view tool) {
  base::MutexLock lock(mu_);
  consent_[std::string(tool)] = "allow";
}

// Requests still waiting are left alone and end by their own answer, deadline or context.
void Authorizations::Clear() {
  base::MutexLock lock(mu_);
  consent_.clear();
  preapprovals_.clear();
}

void Authorizations::SavePreapproval(const std::string& call_id, const std::string& tool,
                                     const std::string& digest) {
  if (call_id.empty() || tool.empty() || digest.empty()) return;
  base::MutexLock lock(mu_);
  // Old entries go first, so a call and tool have at most one digest on record.
  std::erase_if(preapprovals_,
                [&](const auto& e) { return std::get<0>(e) == call_id && std::get<1>(e) == tool; });
  preapprovals_.emplace(call_id, tool, digest);
}

bool Authorizations::ConsumePreapproval(const std::string& call_id, const std::string& tool,
                                        const std::string& digest) {
  if (call_id.empty() || tool.empty()) return false;
  bool matched = false;
  base::MutexLock lock(mu_);
  // Entries go whether or not the digest fits, so a wrong digest also uses up the approval. An
  // empty digest matches nothing.
  std::erase_if(preapprovals_, [&](const auto& e) {
    if (std::get<0>(e) != call_id || std::get<1>(e) != tool) return false;
    if (!digest.empty() && std::get<2>(e) == digest) matched = true;
    return true;
  });
  return matched;
}

bool Authorizations::ConsumePreapproval(const std::string& call_id, const std::string& tool,
                                        const std::function<std::string()>& digest) {
  if (call_id.empty() || tool.empty()) return false;
  {
    // The lock covers just this look and is released before digest() runs. The overload called
    // below searches again under the lock, so an entry consumed in between yields false.
    base::MutexLock lock(mu_);
    if (std::none_of(preapprovals_.begin(), preapprovals_.end(), [&](const auto& e) {
          return std::get<0>(e) == call_id && std::get<1>(e) == tool;
        })) {
      return false;
    }
  }
  return ConsumePreapproval(call_id, tool, digest());
}

size_t Authorizations::PendingCountForTesting() {
  base::MutexLock lock(mu_);
  return pending_.size();
}

}  // namespace fenwyr::agentsvc::gate
