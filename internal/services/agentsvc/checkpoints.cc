// The agent service's checkpoints: the record's side of the checkpoint code, and the bound methods
// the interface lists, compares and restores with. The work itself is done by the snapshots and
// checkpoint packages.

#include <algorithm>
#include <filesystem>

#include "internal/base/strings.h"
#include "internal/services/agentsvc/agentsvc.h"
#include "internal/services/agentsvc/checkpoint_host.h"
#include "internal/services/agentsvc/emitter.h"
#include "internal/services/agentsvc/neighbours.h"
#include "internal/services/agentsvc/record_state.h"
#include "internal/services/projectsvc/ownedroot.h"
#include "internal/storage/db.h"
#include "internal/storage/models.h"
#include "internal/utils/logx/logx.h"

namespace fenwyr::agentsvc {

// Copies the three fields under one lock, so the caller gets a manager, chain and root that were
// set together. The session methods then work on the copy with mu_ released, so slow archive work
// does not hold up other users of the lock.
snapshots::CheckpointState Service::CheckpointHost::Checkpoints() {
  base::MutexLock lock(svc_->mu_);
  return {svc_->checkpoints_.mgr, svc_->checkpoints_.chain, svc_->checkpoints_.root};
}

// Replaces all three fields in one critical section, so Checkpoints() cannot see the manager of
// one session with the root of another. A state whose mgr is null sends the session methods on to
// another active worker.
void Service::CheckpointHost::SetCheckpoints(snapshots::CheckpointState state) {
  base::MutexLock lock(svc_->mu_);
  svc_->checkpoints_.mgr = std::move(state.mgr);
  svc_->checkpoints_.chain = std::move(state.chain);
  svc_->checkpoints_.root = std::move(state.root);
}

// The chain is changed under the same lock that RollbackLatest() reads it under. With no chain set
// the id is dropped without an error.
void Service::CheckpointHost::AppendToChain(const std::string& id) {
  base::MutexLock lock(svc_->mu_);
  if (svc_->checkpoints_.chain != nullptr) svc_->checkpoints_.chain->Append(id);
}

// Gives the client's id first and the run's session id second. The second is blanked when both are
// equal, so one session is not named twice: "cli-1" with "srv-1" gives both, "cli-1" with "cli-1"
// gives {"cli-1", ""}. Without a live session the first is empty.
snapshots::SessionIDs Service::CheckpointHost::CurrentSessionIDs() {
  const std::string client =
      svc_->live_session_ != nullptr ? svc_->live_session_->ClientID() : std::string();
  // Only the copy of the run's session id is made under mu_; the live session has already been
  // asked for its id outside the lock.
  std::string current;
  {
    base::MutexLock lock(svc_->mu_);
    current = svc_->run_->session_id;
  }
  return {client, current == client ? std::string() : current};
}

void Service::CheckpointHost::Emit(std::string_view name, const base::Json& data) {
  svc_->events_->EmitJSONEvent(name, data);
}

// Days to keep the checkpoints of the project registered at root. No storage, a blank root, a
// failed query and an unknown path all give 0, so a failure leads to keeping checkpoints and not
// to deleting them.
int Service::CheckpointHost::RetentionDays(const std::string& root) {
  // The row's path as given, not normalised: a root that is not registered is never pruned.
  if (svc_->holder_ == nullptr || base::TrimSpace(root).empty()) return 0;
  auto db = svc_->holder_->Current();
  if (!db) return 0;
  // The match is exact: with "/work/p" registered, "/work/p/" finds no row and gives 0. Ordering
  // by id makes the choice stable if several rows share the path.
  auto row =
      storage::SelectOne<storage::Project>(db->conn(), R"(WHERE "path" = ? ORDER BY "id")", {root});
  if (!row || !*row) return 0;
  // A row with no retention set counts as 30 days; a stored number is passed on as it is.
  return static_cast<int>((*row)->snapshot_retention.value_or(30));
}

namespace {

const char kNoSession[] = "agentsvc: no active snapshot session";

// The first column of each row, at most `limit` rows.
std::vector<std::string> Texts(storage::Conn& conn, std::string_view sql, const storage::Args& args,
                               int limit) {
  // A failed prepare or bind gives an empty list, and a failed step ends the list early, so
  // callers cannot tell an error from a short result. That suits them, as they use the rows only
  // as hints about a project's past.
  std::vector<std::string> out;
  auto st = conn.Prepare(sql);
  if (!st || !st->Bind(args)) return out;
  // The bound is checked before the step, so no row beyond the limit is fetched even if the query
  // has no LIMIT of its own.
  while (static_cast<int>(out.size()) < limit) {
    auto row = st->Step();
    if (!row || !*row) break;
    out.push_back(st->Text(0));
  }
  return out;
}

}  // namespace

// A moved project's store names the path it was at: the paths the history knows are the ones
// tried. A checkpoint of the first version names none, and is this project's when its session is
// one the history records under this project (by the project's row, or at its path).
void KnowProjectHistory(storage::Holder* holder, const std::string& root,
                        checkpoint::SnapshotManager& mgr) {
  // Without storage the manager is left as it was: it still opens, but learns no former paths and
  // adopts nothing.
  if (holder == nullptr) return;
  auto db = holder->Current();
  if (!db) return;
  storage::Conn& conn = db->conn();
  // Applies to each of the two queries, so at most 512 paths are handed over. Paths beyond the
  // first 256 in sort order are not tried.
  constexpr int kMaxPaths = 256;
  std::vector<std::string> former = Texts(
      conn,
      R"(SELECT DISTINCT "project_root" FROM "diagnosis_history_sessions" WHERE "project_root" <> '' ORDER BY "project_root" LIMIT ?)",
      {int64_t{kMaxPaths}}, kMaxPaths);
  for (auto& p : Texts(conn, R"(SELECT "path" FROM "projects" ORDER BY "path" LIMIT ?)",
                       {int64_t{kMaxPaths}}, kMaxPaths)) {
    former.push_back(std::move(p));
  }
  // Brings the stored paths to the form that mgr.project() is compared in further down; a raw path
  // might differ from it only in spelling.
  for (auto& p : former) p = checkpoint::ProjectIdentity(p);
  mgr.set_former_projects(std::move(former));

  // Looked up once, before the callback, because recorded_here may run for many checkpoints. The
  // path must be in its registered form, or the list stays empty and only the history's own
  // project_root can match.
  const std::vector<std::string> project_ids =
      Texts(conn, R"(SELECT "id" FROM "projects" WHERE "path" = ? LIMIT 8)", {root}, 8);
  auto recorded_here = [&](const std::string& session) {
    // An empty id has to be refused here, since the query would otherwise match history rows whose
    // server_session_id is empty and claim a checkpoint that names no session.
    if (session.empty()) return false;
    auto st = conn.Prepare(
        R"(SELECT "project_root", "project_id" FROM "diagnosis_history_sessions" WHERE "id" = ? OR "server_session_id" = ? LIMIT 8)");
    if (!st || !st->Bind({session, session})) return false;
    // One session id can match several rows, and one of them belonging here is enough. Running out
    // of rows or a failed step counts as not recorded here.
    for (;;) {
      auto row = st->Step();
      if (!row || !*row) return false;
      const std::string at = st->Text(0);
      const std::string project_id = st->Text(1);
      // The path decides first; the project id is the second way, for a row whose path is empty or
      // differs from this project's.
      if (!at.empty() && checkpoint::ProjectIdentity(at) == mgr.project()) return true;
      if (!project_id.empty() &&
          std::find(project_ids.begin(), project_ids.end(), project_id) != project_ids.end()) {
        return true;
      }
    }
  };
  // A checkpoint's record may carry either id or both, so each is tried; the server's id is looked
  // up only when the client's did not match.
  checkpoint::CountOutcome adopted = mgr.AdoptLegacy([&](const checkpoint::SnapshotMeta& m) {
    return recorded_here(m.client_session_id) || recorded_here(m.server_session_id);
  });
  // Adoption can stop partway, hence the count beside the error. It is only logged, so the caller
  // can go on with the checkpoints the manager does know.
  if (!adopted.status) {
    logx::For("agentsvc")
        .Warn("adopt checkpoints of an earlier version",
              {{"adopted", adopted.count}, logx::Err(adopted.status.error())});
  }
}

// Gives a session's manager the same history that OpenProjectStore() gives a project's, so both
// routes recognise moved and first-version checkpoints alike.
void Service::CheckpointHost::KnowHistory(const std::string& root,
                                          checkpoint::SnapshotManager& mgr) {
  KnowProjectHistory(svc_->holder_.get(), root, mgr);
}

namespace {

base::Error Wrap(std::string_view prefix, const base::Error& cause) {
  return base::Error::Wrap(prefix, cause);
}

// The absolute, cleaned form of a registered project's root.
base::Result<std::string> ResolveRegisteredProjectRoot(storage::Holder* holder,
                                                       const std::string& project_root) {
  // The checks run from cheap to costly, and the first to fail decides the message: blank,
  // unresolvable, owned by the client, no storage, not registered.
  const std::string trimmed(base::TrimSpace(project_root));
  if (trimmed.empty()) return base::Fail("agentsvc: project root is required");
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(trimmed, ec);
  if (ec) return base::Fail(Wrap("agentsvc: resolve project root", base::Error::New(ec.message())));
  // Normalising works on the text alone and does not follow symbolic links. It keeps a trailing
  // slash, which the loop removes: "/work/p/../q/" becomes "/work/q/" and then "/work/q". The size
  // check keeps "/" itself from becoming empty.
  std::string root = abs.lexically_normal().string();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // Judged on the cleaned path, so one that leads into such a directory through ".." is refused
  // too.
  if (projectsvc::IsClientOwnedProjectRoot(root)) {
    return base::Fail(
        "agentsvc: project root must not be inside the client install directory or update cache");
  }
  if (holder == nullptr) return base::Fail("agentsvc: storage is unavailable");
  auto db = holder->Current();
  if (!db) return base::Fail("agentsvc: storage is unavailable");
  // An exact match against the stored path; a failed query and a missing row give the same
  // refusal.
  auto row = storage::SelectOne<storage::Project>(db->conn(), R"(WHERE "path" = ?)", {root});
  if (!row || !*row) return base::Fail("agentsvc: project root is not a registered project");
  return root;
}

// Restoring and comparing need the root as well as the manager, so the resolved root travels with
// the manager that was opened on it.
struct ProjectStore {
  std::string root;
  std::shared_ptr<checkpoint::SnapshotManager> mgr;
};

// Opens a new manager on each call, independent of any running session. The history must be made
// known before the manager is handed out, or checkpoints of a moved project and of the first
// version would not be recognised.
base::Result<ProjectStore> OpenProjectStore(storage::Holder* holder,
                                            const std::string& project_root) {
  auto root = ResolveRegisteredProjectRoot(holder, project_root);
  if (!root) return base::Fail(root.error());
  auto mgr = checkpoint::NewSnapshotManager(*root);
  if (!mgr) return base::Fail(Wrap("agentsvc: open snapshots", mgr.error()));
  KnowProjectHistory(holder, *root, **mgr);
  return ProjectStore{*root, *mgr};
}

}  // namespace

// ---- project methods ----

base::Result<std::vector<snapshots::SnapshotItem>> Service::ListProjectSnapshots(
    const std::string& project_root) {
  auto store = OpenProjectStore(holder_.get(), project_root);
  if (!store) return base::Fail(store.error());
  auto infos = store->mgr->List();
  if (!infos) return base::Fail(Wrap("agentsvc: list snapshots", infos.error()));
  return snapshots::SnapshotItemsFromInfos(*infos);
}

base::Result<std::vector<snapshots::SnapshotItem>> Service::ListFileChangeRecords(
    const std::string& project_root, const std::vector<std::string>& session_ids) {
  // Answered before the root is looked at, so an empty id list gives an empty result even with an
  // unregistered root.
  if (session_ids.empty()) return std::vector<snapshots::SnapshotItem>{};
  std::shared_ptr<checkpoint::SnapshotManager> mgr;
  // A root selects that project's store; a blank one means the store of the running session, here
  // or in another active worker.
  if (!base::TrimSpace(project_root).empty()) {
    auto store = OpenProjectStore(holder_.get(), project_root);
    if (!store) return base::Fail(store.error());
    mgr = store->mgr;
  } else {
    {
      base::MutexLock lock(mu_);
      mgr = checkpoints_.mgr;
    }
    if (mgr == nullptr) {
      if (auto worker = OtherActiveWorker(live_manager_.get(), this))
        return worker->ListFileChangeRecords("", session_ids);
      return std::vector<snapshots::SnapshotItem>{};
    }
  }
  // mu_ is no longer held. The shared pointer keeps the manager alive even if the session is
  // cleared meanwhile.
  auto metas = mgr->ListMetas(session_ids);
  if (!metas) return base::Fail(Wrap("agentsvc: list file change records", metas.error()));
  return snapshots::SnapshotItemsFromMetas(*metas);
}

base::Result<std::string> Service::DiffProjectSnapshot(const std::string& project_root,
                                                       const std::string& snapshot_id,
                                                       const std::string& path) {
  auto store = OpenProjectStore(holder_.get(), project_root);
  if (!store) return base::Fail(store.error());
  return store->mgr->Diff(store->root, snapshot_id, path);
}

base::Result<bool> Service::RestoreProjectSnapshotFile(const std::string& project_root,
                                                       const std::string& snapshot_id,
                                                       const std::string& path,
                                                       const std::string& moved_from) {
  // Resolving first lets a bad root be reported before a bad id or path, while both are still
  // checked before a store is opened. OpenProjectStore() resolves the root again, which leaves an
  // already cleaned path unchanged.
  auto root = ResolveRegisteredProjectRoot(holder_.get(), project_root);
  if (!root) return base::Fail(root.error());
  if (snapshot_id.empty()) return base::Fail("agentsvc: snapshot id is empty");
  if (base::TrimSpace(path).empty()) return base::Fail("agentsvc: snapshot file path is empty");
  auto store = OpenProjectStore(holder_.get(), *root);
  if (!store) return base::Fail(store.error());
  auto written = store->mgr->RestoreFile(store->root, snapshot_id, path, moved_from);
  if (!written) return base::Fail(Wrap("agentsvc: restore snapshot file", written.error()));
  return *written;
}

base::Result<int> Service::RestoreProjectSnapshot(const std::string& project_root,
                                                  const std::string& snapshot_id,
                                                  const std::string& moved_from) {
  auto store = OpenProjectStore(holder_.get(), project_root);
  if (!store) return base::Fail(store.error());
  // The moved_from argument names the path a checkpoint was made for when that is not this root.
  // The id is not checked here, so an empty one is refused by Restore() and its message gets the
  // prefix below.
  checkpoint::CountOutcome restored = store->mgr->Restore(store->root, snapshot_id, moved_from);
  if (!restored.status)
    return base::Fail(Wrap("agentsvc: restore snapshot", restored.status.error()));
  return restored.count;
}

// ---- session methods ----

base::Result<std::vector<snapshots::SnapshotItem>> Service::ListSnapshots() {
  CheckpointHost host(this);
  snapshots::CheckpointState state = host.Checkpoints();
  // Listing needs only the manager, so an empty root is no obstacle. Having no session is an empty
  // list here, whereas the restoring methods report it as an error.
  if (state.mgr == nullptr) {
    if (auto worker = OtherActiveWorker(live_manager_.get(), this)) return worker->ListSnapshots();
    return std::vector<snapshots::SnapshotItem>{};
  }
  auto infos = state.mgr->List();
  if (!infos) return base::Fail(Wrap("agentsvc: list snapshots", infos.error()));
  return snapshots::SnapshotItemsFromInfos(*infos);
}

base::Result<int> Service::RestoreSnapshot(const std::string& snapshot_id) {
  CheckpointHost host(this);
  snapshots::CheckpointState state = host.Checkpoints();
  // Restoring writes below the root, so both parts are required. The other worker is asked before
  // the id is checked, so it does its own checking.
  if (state.mgr == nullptr || state.root.empty()) {
    if (auto worker = OtherActiveWorker(live_manager_.get(), this))
      return worker->RestoreSnapshot(snapshot_id);
    return base::Fail(kNoSession);
  }
  if (snapshot_id.empty()) return base::Fail("agentsvc: snapshot id is empty");
  checkpoint::CountOutcome restored = state.mgr->Restore(state.root, snapshot_id);
  if (!restored.status)
    return base::Fail(Wrap("agentsvc: restore snapshot", restored.status.error()));
  // Built only after the whole restore succeeded; a failed one sends nothing. RollbackLatest()
  // ends here too and so sends the same event.
  base::Json event = base::Json::object();
  event["restored"] = true;
  event["id"] = snapshot_id;
  event["file_count"] = restored.count;
  events_->EmitJSONEvent("diag:snapshot", event);
  return restored.count;
}

base::Result<bool> Service::RestoreSnapshotFile(const std::string& snapshot_id,
                                                const std::string& path) {
  CheckpointHost host(this);
  snapshots::CheckpointState state = host.Checkpoints();
  if (state.mgr == nullptr || state.root.empty()) {
    if (auto worker = OtherActiveWorker(live_manager_.get(), this))
      return worker->RestoreSnapshotFile(snapshot_id, path);
    return base::Fail(kNoSession);
  }
  if (snapshot_id.empty()) return base::Fail("agentsvc: snapshot id is empty");
  if (base::TrimSpace(path).empty()) return base::Fail("agentsvc: snapshot file path is empty");
  // Restoring a single file sends no event; the caller learns the outcome from the returned value
  // alone.
  auto written = state.mgr->RestoreFile(state.root, snapshot_id, path);
  if (!written) return base::Fail(Wrap("agentsvc: restore snapshot file", written.error()));
  return *written;
}

base::Result<std::string> Service::DiffSnapshot(const std::string& snapshot_id,
                                                const std::string& path) {
  CheckpointHost host(this);
  snapshots::CheckpointState state = host.Checkpoints();
  if (state.mgr == nullptr || state.root.empty()) {
    if (auto worker = OtherActiveWorker(live_manager_.get(), this))
      return worker->DiffSnapshot(snapshot_id, path);
    return base::Fail(kNoSession);
  }
  return state.mgr->Diff(state.root, snapshot_id, path);
}

base::Status Service::DeleteSnapshot(const std::string& snapshot_id) {
  CheckpointHost host(this);
  snapshots::CheckpointState state = host.Checkpoints();
  if (state.mgr == nullptr) {
    if (auto worker = OtherActiveWorker(live_manager_.get(), this))
      return worker->DeleteSnapshot(snapshot_id);
    return base::Fail(kNoSession);
  }
  // The id stays in the chain. If it was the latest, RollbackLatest() will still pick it and fail
  // when the archive is opened.
  if (auto st = state.mgr->Delete(snapshot_id); !st) {
    return base::Fail(Wrap("agentsvc: delete snapshot", st.error()));
  }
  return base::Ok();
}

base::Result<int> Service::RollbackLatest() {
  std::string latest;
  // Tells a missing chain, meaning no session here, from a chain that is still empty. Both leave
  // latest empty but lead to different answers.
  bool have_chain = false;
  {
    base::MutexLock lock(mu_);
    if (checkpoints_.chain != nullptr) {
      have_chain = true;
      latest = checkpoints_.chain->Latest();
    }
  }
  if (!have_chain) {
    if (auto worker = OtherActiveWorker(live_manager_.get(), this)) return worker->RollbackLatest();
    return base::Fail(kNoSession);
  }
  if (latest.empty()) return base::Fail("agentsvc: no snapshot to roll back to");
  // Called with mu_ released, because RestoreSnapshot() takes it again through Checkpoints().
  // Reading the latest id does not remove it, so repeated rollbacks return to the same checkpoint
  // and do not walk further back.
  return RestoreSnapshot(latest);
}

}  // namespace fenwyr::agentsvc
