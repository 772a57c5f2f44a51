#pragma once

// The canonical identity of the record's run (thread, branch and run ids) and the client session
// id of a new session. The ids live in the record's run state under its mu_ and are mirrored into
// its live session; this link holds mu_ only to read or write them, never while it calls the live
// session. Made on the stack wherever the run's identity is read or taken in.

#include <string>
#include <string_view>

#include "internal/services/agentsvc/agentsvc.h"
#include "internal/services/agentsvc/neighbours.h"

namespace fenwyr::agentsvc {

class Service::RunIdentity {
 public:
  explicit RunIdentity(Service& svc) : svc_(svc) {}

  // A new run's ids: a resumed live session keeps its thread and branch, a fresh start gets new
  // ones; either way they are taken in.
  CanonicalIdentity PrepareStart(std::string_view resume_source_id, std::string_view run_id);
  // Takes the non-empty ids (trimmed) into the record and its live session.
  void Adopt(std::string_view thread_id, std::string_view branch_id, std::string_view run_id);
  CanonicalIdentity Current();
  void AdoptFromSnapshot(const v1::RuntimeConfigSnapshot* snapshot);
  // The live session's client id, else a new one.
  std::string ClientSessionCandidate();

 private:
  Service& svc_;
};

}  // namespace fenwyr::agentsvc
