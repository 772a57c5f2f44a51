/*
 * Each session is a record in `sessions_`, a worker and a task that runs the worker. Start checks
 * its input, registers the record inside the admission step, then spawns the task, which finishes
 * the record when the run returns. Later calls look the record up under `mu_`, release the lock
 * and only then call the worker. `active_id_` stands in for an empty id; steering, configuring,
 * cancelling or answering a session moves it there unless the session is unattended.
 * `active_runs_` counts tasks apart from records, because a record can end before its run does.
 */
#include "internal/services/agentsvc/live/manager.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "internal/base/ids.h"
#include "internal/base/strings.h"
#include "internal/base/timeutil.h"
#include "shared/protocolconst/protocolconst.h"

namespace fenwyr::agentsvc::live {
namespace {

using base::TrimSpace;

base::Error NotFound(const std::string& id) {
  return base::Error::New("agentsvc: live session " + id + " not found");
}

bool AnyPath(const std::vector<std::string>& paths) {
  return std::any_of(paths.begin(), paths.end(),
                     [](const std::string& p) { return !TrimSpace(p).empty(); });
}

// Returns the first value that is not blank, already trimmed, or an empty string when all are
// blank.
std::string FirstNonEmpty(std::initializer_list<std::string_view> values) {
  for (auto v : values) {
    if (!TrimSpace(v).empty()) return std::string(TrimSpace(v));
  }
  return "";
}

}  // namespace

std::shared_ptr<Manager> Manager::New(ManagerHooks hooks) {
  // Only `spawn` gets a default here; Start itself copes with a null `admit` or `new_worker`.
  if (!hooks.spawn) {
    hooks.spawn = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
  }
  // The constructor is private, so std::make_shared cannot reach it. The manager must live in a
  // shared_ptr, since Start hands `weak_from_this()` to its records.
  return std::shared_ptr<Manager>(new Manager(std::move(hooks)));
}

base::Result<SessionHandle> Manager::Start(const StartArgs& in) {
  const std::string prompt(TrimSpace(in.prompt));
  const std::string root(TrimSpace(in.project_root));
  const std::string title(TrimSpace(in.title));
  // The limit counts characters after trimming, not bytes: 511 letters plus one two-byte "é" are
  // 512 characters and pass, though they take 513 bytes.
  if (CountChars(title) > kMaxTitleChars) return base::Fail("agentsvc: session title too long");
  const std::string effort(protocolconst::NormalizeReasoningEffort(in.reasoning_effort));
  // Attachments can stand in for a prompt, but blank paths such as " " do not count.
  if (prompt.empty() && !AnyPath(in.attachment_paths)) {
    return base::Fail("agentsvc: prompt is empty");
  }
  if (root.empty()) return base::Fail("agentsvc: project root is empty");
  const std::string source(TrimSpace(in.resume_source));
  std::string mode = in.mode;
  // With a resume source the mode is one of two words: " compressed " becomes "compressed", and
  // anything else, even an empty mode, becomes "full". Without a source the mode is passed on as
  // given.
  if (!source.empty()) mode = TrimSpace(in.mode) == "compressed" ? "compressed" : "full";

  std::shared_ptr<Session> record;
  std::shared_ptr<Worker> worker;
  auto ctx = std::make_shared<base::Context>();
  // The step fills `record`, `worker` and `ctx` by reference for the code after it, so `admit` has
  // to run it before returning, not keep it for later.
  auto step = [&]() -> base::Status {
    {
      // The lock covers only this check: IdentityForResumeSource below takes `mu_` itself and
      // would deadlock if it were still held.
      base::MutexLock lock(mu_);
      if (shut_down_) return base::Fail("the client is quitting");
    }
    const int64_t now = base::NowUnixMs();
    auto [thread_id, branch_id] = IdentityForResumeSource(source);
    SessionInit init{base::NewID(),
                     thread_id,
                     branch_id,
                     title,
                     root,
                     prompt,
                     std::string(TrimSpace(in.model_family)),
                     effort,
                     now,
                     source};
    // The record gets a weak pointer because the manager's map owns the record; a strong one would
    // form a cycle.
    record = std::make_shared<Session>(weak_from_this(), init);
    worker = hooks_.new_worker ? hooks_.new_worker(record) : nullptr;
    if (worker == nullptr) return base::Fail("agentsvc: live session worker unavailable");
    auto [child, cancel] = base::Context::WithCancel(base::Context::Background());
    *ctx = child;
    // Copies of the bound lambda share this one CancelFunc.
    auto owner = std::make_shared<base::CancelFunc>(std::move(cancel));
    record->Bind(worker, [owner] { (*owner)(); });
    {
      // Registration comes after Bind, so whoever finds the record in the map also finds its
      // worker and cancel function.
      base::MutexLock lock(mu_);
      sessions_[init.client_session_id] = record;
      // A session nobody watches never becomes the one the user's controls act on by default.
      if (in.unattended) {
        unattended_.insert(init.client_session_id);
      } else {
        active_id_ = init.client_session_id;
      }
    }
    base::Json started = base::Json::object();
    started["client_session_id"] = init.client_session_id;
    started["phase"] = "client_background_started";
    started["project_root"] = root;
    started["started_at_unix_ms"] = now;
    record->RecordEvent("diag:status", base::WriteJSON(started));
    return base::Ok();
  };
  auto admitted = hooks_.admit ? hooks_.admit(step) : step();
  if (!admitted) {
    // A refusal before the step ran, or a step that stopped early, leaves one of these null. Such
    // errors get the prefix: "the client is quitting" turns into "agentsvc: the client is
    // quitting".
    if (record == nullptr || worker == nullptr) {
      return base::Fail(base::Error::Wrap("agentsvc", admitted.error()));
    }
    return base::Fail(admitted.error());
  }

  // The fields are set by position and the first six are all strings, so a swapped pair would
  // still compile; keep the order of Worker::RunArgs.
  Worker::RunArgs run{
      root, prompt, source, mode, in.model_family, effort, in.attachment_paths, in.unattended};
  // A cancelled record ends at once, but its run goes on winding down (the transcript's final
  // status, the stream's close): the manager counts as running until the run has let go of all.
  {
    base::MutexLock lock(active_runs_->mu);
    // Counted before the spawn, so that Shutdown cannot see zero while a task is about to start.
    ++active_runs_->count;
  }
  hooks_.spawn([record, worker, ctx, run = std::move(run), active = active_runs_,
                returned = in.run_returned]() mutable {
    auto st = worker->Run(*ctx, run);
    record->Finish(st ? base::Error() : st.error());
    // These references go before the count drops, so a waiter that sees zero knows this task no
    // longer holds the worker, record or context.
    worker.reset();
    record.reset();
    ctx.reset();
    {
      base::MutexLock lock(active->mu);
      if (--active->count == 0) active->ended.NotifyAll();
    }
    // Called outside the lock and after the count dropped, so the callback can ask
    // HasRunningSessions without deadlock and without finding its own run counted.
    if (returned) returned();
  });
  return record->Handle();
}

// Looks for a live session whose client or server id is the source and returns its thread and
// branch, so the new session continues them. With no match both are empty.
std::pair<std::string, std::string> Manager::IdentityForResumeSource(const std::string& source) {
  const std::string id(TrimSpace(source));
  // An empty id has to stop here: a session the service has not named yet has an empty server id
  // and would match it.
  if (id.empty()) return {};
  for (const auto& r : Records()) {
    if (r->ClientID() == id || r->ServerID() == id) {
      auto ids = r->CanonicalIdentity();
      return {std::string(TrimSpace(ids.thread_id)), std::string(TrimSpace(ids.branch_id))};
    }
  }
  return {};
}

// The copied pointers keep the records alive even if pruning drops them from the map meanwhile.
// The order is that of the client ids, not of the start times.
std::vector<std::shared_ptr<Session>> Manager::Records() {
  base::MutexLock lock(mu_);
  std::vector<std::shared_ptr<Session>> out;
  out.reserve(sessions_.size());
  for (const auto& [id, r] : sessions_) out.push_back(r);
  return out;
}

std::shared_ptr<Session> Manager::Get(const std::string& id) {
  base::MutexLock lock(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

std::shared_ptr<Session> Manager::Resolve(const std::string& id) {
  const std::string trimmed(TrimSpace(id));
  base::MutexLock lock(mu_);
  // `key` may refer to `active_id_` itself rather than a copy, so the lock must already be held
  // and stay held through the lookup.
  const std::string& key = trimmed.empty() ? active_id_ : trimmed;
  if (key.empty()) return nullptr;
  auto it = sessions_.find(key);
  return it == sessions_.end() ? nullptr : it->second;
}

// The named or active session is tried first, then all others. An answer with an empty id thus
// reaches session a, which asked, even while b is active.
std::shared_ptr<Session> Manager::ResolveForPending(const std::string& id,
                                                    const std::string& interaction_id,
                                                    const std::string& kind) {
  if (auto r = Resolve(id); r != nullptr && r->HasPending(interaction_id, kind)) return r;
  for (const auto& r : Records()) {
    if (r->HasPending(interaction_id, kind)) return r;
  }
  return nullptr;
}

void Manager::SetActive(const std::string& id) {
  base::MutexLock lock(mu_);
  // Unattended ids are ignored silently, so callers need not check for them first.
  if (unattended_.count(id) != 0) return;
  active_id_ = id;
}

base::Status Manager::Config(const std::string& id, const std::string& model_family,
                             const std::string& reasoning_effort) {
  std::string family(TrimSpace(model_family));
  const std::string effort(protocolconst::NormalizeReasoningEffort(reasoning_effort));
  if (family.empty() && effort.empty()) return base::Fail("agentsvc: no config field to update");
  auto record = Resolve(id);
  auto worker = record ? record->worker() : nullptr;
  if (worker == nullptr) return base::Fail(NotFound(id));
  // A blank family keeps the record's current one, so the effort can be changed alone.
  if (family.empty()) family = record->ModelFamily();
  // The worker goes first: if it refuses, neither the record nor the active session changes.
  if (auto st = worker->UpdateConfig(family, effort); !st) return st;
  SetActive(record->ClientID());
  record->SetModel(family, effort);
  return base::Ok();
}

base::Result<SessionSnapshot> Manager::Snapshot(const std::string& id) {
  auto record = Get(id);
  if (record == nullptr) return base::Fail(NotFound(id));
  return record->Snapshot();
}

std::optional<SessionSnapshot> Manager::ActiveSnapshot() {
  std::shared_ptr<Session> record;
  {
    base::MutexLock lock(mu_);
    if (active_id_.empty()) return std::nullopt;
    auto it = sessions_.find(active_id_);
    if (it == sessions_.end()) return std::nullopt;
    record = it->second;
  }
  return record->Snapshot();
}

// Each handle is taken under its own record's lock at its own moment, so the list is not one
// consistent picture of all sessions.
std::vector<SessionHandle> Manager::List() {
  std::vector<SessionHandle> out;
  for (const auto& r : Records()) out.push_back(r->Handle());
  return out;
}

bool Manager::HasRunningSessions() {
  {
    base::MutexLock lock(active_runs_->mu);
    if (active_runs_->count > 0) return true;
  }
  // The records are asked as well, because Start registers a session before it counts the run.
  auto records = Records();
  return std::any_of(records.begin(), records.end(), [](const auto& r) { return r->Running(); });
}

bool Manager::Shutdown(std::chrono::milliseconds limit) {
  {
    // The flag is set before the records are copied, so a Start that checks it from now on is
    // refused.
    base::MutexLock lock(mu_);
    shut_down_ = true;
  }
  for (const auto& r : Records()) {
    if (!r->Running()) continue;
    // Quitting must precede the cancel, or the run could end before it learns why.
    if (auto worker = r->worker()) worker->Quitting();
    if (auto cancel = r->cancel_func()) cancel();
  }
  const auto until = std::chrono::steady_clock::now() + limit;
  base::MutexLock lock(active_runs_->mu);
  // One deadline bounds the whole wait, however often it wakes early. `mu_` is not held here, so
  // other manager calls can proceed, and Shutdown may be called again to wait longer.
  while (active_runs_->count > 0 && std::chrono::steady_clock::now() < until) {
    active_runs_->ended.WaitUntil(active_runs_->mu, until);
  }
  return active_runs_->count == 0;
}

std::shared_ptr<Worker> Manager::ActiveWorker() {
  std::shared_ptr<Session> record;
  {
    base::MutexLock lock(mu_);
    auto it = sessions_.find(active_id_);
    if (active_id_.empty() || it == sessions_.end()) return nullptr;
    record = it->second;
  }
  return record->worker();
}

base::Status Manager::Steer(const std::string& id, const std::string& message,
                            const std::string& position, bool interrupt,
                            const std::vector<std::string>& attachment_paths) {
  auto record = Resolve(id);
  auto worker = record ? record->worker() : nullptr;
  if (worker == nullptr) return base::Fail(NotFound(id));
  // The session becomes active before the worker is asked, so it stays active even if steering
  // fails.
  SetActive(record->ClientID());
  return worker->Steer(message, position, interrupt, attachment_paths);
}

base::Status Manager::Cancel(const std::string& id, const std::string& reason) {
  auto record = Resolve(id);
  if (record == nullptr) return base::Fail(NotFound(id));
  auto worker = record->worker();
  auto cancel = record->cancel_func();
  const bool running = record->Running();
  if (worker == nullptr) return base::Fail(NotFound(id));
  // Cancelling an ended session succeeds without making it active.
  if (!running) return base::Ok();
  SetActive(record->ClientID());
  // The worker is told before its context is cancelled. A failure here is returned to the caller
  // but does not stop the local end: the record still finishes as canceled.
  auto sent = worker->Cancel(reason);
  if (cancel) cancel();
  record->Finish(base::kCanceled);
  return sent;
}

base::Status Manager::AuthzRespond(const std::string& id, const std::string& call_id, bool approved,
                                   const std::string& scope) {
  auto record = ResolveForPending(id, call_id, "authz");
  auto worker = record ? record->worker() : nullptr;
  if (worker == nullptr) return base::Fail("authz: unknown or expired call_id " + call_id);
  SetActive(record->ClientID());
  // The worker gets the first chance to take the answer; only if it fails is the answer queued,
  // provided the request is still pending and the worker allows queueing.
  if (worker->AuthzRespondLocal(call_id, approved, scope)) return base::Ok();
  auto pending = record->PendingByID(call_id, "authz");
  if (pending && worker->ShouldQueueOfflineControl()) {
    base::Json payload = base::Json::object();
    payload["interaction_id"] = pending->interaction_id;
    payload["authz_request_id"] = pending->authz_request_id;
    payload["call_id"] = pending->call_id;
    payload["args_sha256"] = pending->args_sha256;
    payload["expires_at"] = pending->expires_at;
    payload["client_op_id"] = pending->client_op_id;
    payload["approved"] = approved;
    // Anything but "session" narrows to "once", so an empty or unknown scope never grants more
    // than a single call.
    payload["scope"] = TrimSpace(scope) == "session" ? "session" : "once";
    std::optional<std::chrono::system_clock::time_point> expiry;
    // Without a positive expiry the queued answer gets no time limit.
    if (pending->expires_at > 0) {
      expiry =
          std::chrono::system_clock::time_point(std::chrono::milliseconds(pending->expires_at));
    }
    return worker->EnqueueOfflineControl(
        "authz_result",
        FirstNonEmpty({pending->interaction_id, pending->authz_request_id, pending->call_id}),
        payload, expiry);
  }
  return base::Fail("authz: unknown or expired call_id " + call_id);
}

base::Status Manager::AskRespond(const std::string& id, const std::string& call_id,
                                 const std::string& answers) {
  auto record = ResolveForPending(id, call_id, "ask");
  auto worker = record ? record->worker() : nullptr;
  if (worker == nullptr) return base::Fail("ask: unknown or expired call_id " + call_id);
  SetActive(record->ClientID());
  if (worker->AskRespondLocal(call_id, answers)) return base::Ok();
  auto pending = record->PendingByID(call_id, "ask");
  if (pending && worker->ShouldQueueOfflineControl()) {
    const auto now = std::chrono::system_clock::now();
    // Unlike an authorization, an answer without an expiry gets 120 seconds: queued at 1,000,000
    // ms, it expires at 1,120,000 ms. The payload below carries this computed time, so it agrees
    // with the queue's.
    auto expiry =
        pending->expires_at > 0
            ? std::chrono::system_clock::time_point(std::chrono::milliseconds(pending->expires_at))
            : now + std::chrono::seconds(120);
    base::Json payload = base::Json::object();
    payload["interaction_id"] = pending->interaction_id;
    payload["call_id"] = pending->call_id;
    payload["answers"] = answers;
    payload["client_op_id"] = pending->client_op_id;
    payload["expires_at"] =
        std::chrono::duration_cast<std::chrono::milliseconds>(expiry.time_since_epoch()).count();
    return worker->EnqueueOfflineControl("ask_response",
                                         FirstNonEmpty({pending->interaction_id, pending->call_id}),
                                         payload, expiry);
  }
  return base::Fail("ask: unknown or expired call_id " + call_id);
}

void Manager::PruneEndedSessions() {
  struct Ended {
    std::string id;
    int64_t ended_at;
    bool active;
  };
  // `mu_` is held while each record is read, so no caller may hold a record's lock here.
  base::MutexLock lock(mu_);
  std::vector<Ended> ended;
  for (const auto& [id, r] : sessions_) {
    auto [running, ended_at] = r->RunningAndEndedAt();
    if (!running && ended_at > 0) ended.push_back({id, ended_at, id == active_id_});
  }
  if (ended.size() <= kMaxEndedSessions) return;
  std::stable_sort(ended.begin(), ended.end(),
                   [](const Ended& a, const Ended& b) { return a.ended_at < b.ended_at; });
  size_t left = ended.size();
  for (const auto& e : ended) {
    if (left <= kMaxEndedSessions) break;
    // The active session is skipped but still counts towards the limit. With 17 ended and the
    // oldest active, the second oldest goes and 16 are left.
    if (e.active) continue;
    sessions_.erase(e.id);
    unattended_.erase(e.id);
    --left;
  }
}

}  // namespace fenwyr::agentsvc::live
