// The canonical identity of a run (thread, branch and run ids) and the client session id of a
// new session.

#include "internal/base/ids.h"
#include "internal/base/strings.h"
#include "internal/events/canonical_event.h"
#include "internal/services/agentsvc/agentsvc.h"
#include "internal/services/agentsvc/event_texts.h"
#include "internal/services/agentsvc/record_state.h"
#include "internal/services/agentsvc/run_identity.h"

namespace fenwyr::agentsvc {

using base::TrimSpace;

bool ValidCanonicalID(std::string_view id) { return events::ValidCanonicalID(id); }

// A usable id is kept without its surrounding spaces. Any other input, including an empty one, is
// replaced by a new id unrelated to it.
std::string SanitizeGeneratedCanonicalID(std::string_view id) {
  if (ValidCanonicalID(id)) return std::string(TrimSpace(id));
  return base::NewID();
}

CanonicalIdentity NewRootCanonicalRunIdentity() {
  CanonicalIdentity ids;
  ids.thread_id = base::NewID();
  ids.branch_id = base::NewID();
  ids.run_id = base::NewID();
  return ids;
}

std::string InvalidCanonicalIdentityField(std::string_view thread_id, std::string_view branch_id,
                                          std::string_view run_id) {
  return std::string(events::InvalidCanonicalIdentityField(thread_id, branch_id, run_id));
}

// The run id is settled first and is the caller's when valid. Thread and branch depend on the
// start: a new run gets fresh ones, a resumed live session keeps its own. A resume without a live
// session returns them empty, and Adopt then leaves the stored values alone.
CanonicalIdentity Service::RunIdentity::PrepareStart(std::string_view resume_source_id,
                                                     std::string_view run_id) {
  CanonicalIdentity ids;
  ids.run_id = SanitizeGeneratedCanonicalID(run_id);
  if (!TrimSpace(resume_source_id).empty()) {
    // A resumed live session continues its thread and branch; the root record starts none.
    if (svc_.live_session_ != nullptr) {
      CanonicalIdentity live = svc_.live_session_->CurrentIdentity();
      ids.thread_id = SanitizeGeneratedCanonicalID(live.thread_id);
      ids.branch_id = SanitizeGeneratedCanonicalID(live.branch_id);
    }
  } else {
    // Only thread and branch are taken from this; its run id is dropped in favour of the one
    // chosen above.
    CanonicalIdentity fresh = NewRootCanonicalRunIdentity();
    ids.thread_id = std::move(fresh.thread_id);
    ids.branch_id = std::move(fresh.branch_id);
  }
  Adopt(ids.thread_id, ids.branch_id, ids.run_id);
  return ids;
}

// An empty argument means "keep what is there", so a partial identity can be merged in but no
// field can be cleared this way.
void Service::RunIdentity::Adopt(std::string_view thread_id, std::string_view branch_id,
                                 std::string_view run_id) {
  const std::string thread(TrimSpace(thread_id));
  const std::string branch(TrimSpace(branch_id));
  const std::string run(TrimSpace(run_id));
  if (thread.empty() && branch.empty() && run.empty()) return;
  {
    base::MutexLock lock(svc_.mu_);
    if (!thread.empty()) svc_.run_->thread_id = thread;
    if (!branch.empty()) svc_.run_->branch_id = branch;
    if (!run.empty()) svc_.run_->run_id = run;
  }
  // Called after mu_ is released, so the live session never runs under the service's lock.
  if (svc_.live_session_ != nullptr)
    svc_.live_session_->AdoptCanonicalIdentity(thread, branch, run);
}

// The service's own record wins, and the live session fills only the gaps, field by field: with a
// thread stored but no run, the stored thread is returned with the live run id. Nothing is written
// back.
CanonicalIdentity Service::RunIdentity::Current() {
  CanonicalIdentity ids;
  {
    base::MutexLock lock(svc_.mu_);
    ids.thread_id = TrimSpace(svc_.run_->thread_id);
    ids.branch_id = TrimSpace(svc_.run_->branch_id);
    ids.run_id = TrimSpace(svc_.run_->run_id);
  }
  if (svc_.live_session_ != nullptr &&
      (ids.thread_id.empty() || ids.branch_id.empty() || ids.run_id.empty())) {
    CanonicalIdentity live = svc_.live_session_->CurrentIdentity();
    if (ids.thread_id.empty()) ids.thread_id = TrimSpace(live.thread_id);
    if (ids.branch_id.empty()) ids.branch_id = TrimSpace(live.branch_id);
    if (ids.run_id.empty()) ids.run_id = TrimSpace(live.run_id);
  }
  return ids;
}

void Service::RunIdentity::AdoptFromSnapshot(const v1::RuntimeConfigSnapshot* snapshot) {
  if (snapshot == nullptr) return;
  Adopt(snapshot->thread_id(), snapshot->branch_id(), snapshot->run_id());
}

// Without a live client id each call makes a new one, so a caller has to keep the result instead
// of asking again.
std::string Service::RunIdentity::ClientSessionCandidate() {
  if (svc_.live_session_ != nullptr) {
    std::string id(TrimSpace(svc_.live_session_->ClientID()));
    if (!id.empty()) return id;
  }
  return base::NewID();
}

}  // namespace fenwyr::agentsvc
