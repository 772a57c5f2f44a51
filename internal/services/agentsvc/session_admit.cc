// The session driver's first step: a root the agent must not work in is refused, and the record's
// one running slot is taken through the restart gate; then the record's per-session state starts
// over.

#include <sys/stat.h>

#include "internal/base/strings.h"
#include "internal/services/agentsvc/driver.h"
#include "internal/services/agentsvc/emitter.h"
#include "internal/services/agentsvc/toolrun/runner.h"
#include "internal/services/agentsvc/transport/transport.h"
#include "internal/services/projectsvc/ownedroot.h"
#include "internal/storage/db.h"

namespace fenwyr::agentsvc {
namespace {

using base::Json;
using base::TrimSpace;

struct RootRefusal {
  std::string error;         // returned to the caller
  std::string user_message;  // shown in the interface
};

constexpr char kRootRequired[] = "agentsvc: project root is required";
constexpr char kRootClientOwned[] =
    "agentsvc: project root must not be inside the client install directory or update cache";
constexpr char kRootRelative[] = "agentsvc: project root must be an absolute path";
constexpr char kRootMissing[] = "agentsvc: project root is not an existing directory";
constexpr char kRootNotRegistered[] = "agentsvc: project root is not a registered project";
constexpr char kNoStorage[] = "agentsvc: storage is unavailable";

std::string UserMessageForRefusal(std::string_view error) {
  if (error == kRootClientOwned) {
    return "Project root is inside the Fenwyr install directory or its update cache. Pick a real "
           "project directory.";
  }
  if (error.ends_with(projectsvc::kInsideStateDir)) {
    return "Project root is inside the Fenwyr data or credential directory. Pick a real project "
           "directory.";
  }
  if (error.ends_with(projectsvc::kHoldsStateDir)) {
    return "Project root holds the Fenwyr data or credential directory. Pick a real project "
           "directory.";
  }
  if (error == kRootMissing) {
    return "Project root does not exist or is not a directory. Pick a real project directory.";
  }
  if (error == kRootNotRegistered) {
    return "This folder is not one of your projects. Add it as a project first.";
  }
  if (error == kNoStorage) return "The local database is not available.";
  return "Project root must be the absolute path of a project directory.";
}

}  // namespace

std::string ProjectRootRefusal(std::string_view project_root, storage::Holder* holder) {
  if (TrimSpace(project_root).empty()) return kRootRequired;
  if (project_root.front() != '/') return kRootRelative;
  if (projectsvc::IsClientOwnedProjectRoot(project_root)) return kRootClientOwned;
  struct stat st {};
  if (::stat(std::string(project_root).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return kRootMissing;
  }
  if (std::string refusal =
          projectsvc::StateDirRefusal(projectsvc::ClientStateDirs(), project_root);
      !refusal.empty()) {
    return "agentsvc: " + refusal;
  }
  auto db = holder != nullptr ? holder->Current() : nullptr;
  if (db == nullptr) return kNoStorage;
  // Projects are known by their exact stored path, as every other lookup by root does.
  auto found = db->conn().QueryValue(R"(SELECT COUNT(*) FROM "projects" WHERE "path" = ?)",
                                     {std::string(project_root)});
  if (!found) return kNoStorage;
  if (!*found || **found == storage::Value(int64_t{0})) return kRootNotRegistered;
  return "";
}

base::Status SessionDriver::Admit() {
  // A root the agent must not work in is refused before anything of the record changes.
  if (std::string refusal = ProjectRootRefusal(options_.project_root, parts_.holder);
      !refusal.empty()) {
    EndBeforeStream("PROJECT_ROOT_REJECTED", "INVALID_ARGUMENT", UserMessageForRefusal(refusal));
    return base::Fail(refusal);
  }

  if (auto admitted = host_.Admit(); !admitted) {
    return base::Fail(base::Error::Wrap("agentsvc", admitted.error()));
  }
  return base::Ok();
}

void SessionDriver::EndBeforeStream(std::string_view code, std::string_view domain,
                                    const std::string& message) {
  parts_.events.EmitError(code, domain, message);
  Json end = {{"reason", "error"}, {"status", "error"}, {"message", message}};
  if (!options_.resume_source_id.empty()) end["session_id"] = options_.resume_source_id;
  parts_.events.EmitJSONEvent("diag:end", end);
}

void SessionDriver::ResetSessionState(const base::Context& ctx) {
  parts_.events.ResetSequences();
  parts_.events.ResetCanonicalEventState();
  parts_.tools.ResetLifecycleFrames();
  parts_.transport.ResetForSession();
  // The session's offline control queue and tool execution ledger; a failure is only logged.
  parts_.transport.OpenOfflineQueue();
  parts_.tools.OpenLedger(ctx);
}

}  // namespace fenwyr::agentsvc
