/*
 * Exercises the checkpoint methods against a real database and real archives in temporary
 * directories, with fakes only for the app, the live session and the live manager. Session tests
 * start a snapshot session through the test access class, take a checkpoint before changing a
 * file, and then list, compare, restore or delete it. Project tests need no session and reach the
 * same store by the registered path. The rest cover a renamed project, change records looked up by
 * session id, forwarding to another worker, and pruning by age.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "internal/services/agentsvc/agentsvc.h"
#include "internal/services/agentsvc/agentsvc_testing.h"
#include "internal/storage/db.h"
#include "internal/storage/models.h"
#include "internal/storage/storage_testing.h"
#include "internal/tools/checkpoint/checkpoint_testing.h"

namespace fenwyr::agentsvc {
namespace {

using checkpoint::testing::PathExists;
using checkpoint::testing::ReadFile;
using checkpoint::testing::WriteFile;
using ::testing::HasSubstr;
using T = ServiceTestAccess;

// Gives each test a fresh database with one registered project, "p1", and a service attached to a
// fake app that records events. No snapshot session is started, so a test that needs one calls
// InitSnapshot itself.
class CheckpointBindingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = storage::Open(dir_.Join("fenwyr.db"));
    ASSERT_TRUE(db) << db.error().message();
    holder_ = std::make_shared<storage::Holder>(*db);
    storage::Project row;
    row.id = "p1";
    row.name = "p";
    row.path = project_.path();
    // The pruning test depends on this number: its archive is made 40 days old to be past it.
    row.snapshot_retention = 30;
    ASSERT_TRUE(storage::Insert(holder_->Current()->conn(), row));
    svc_ = Service::New("", holder_);
    svc_->AttachApp(&app_);
  }
  // Closes the database while its directory still exists; the fixture's members are destroyed only
  // after this.
  void TearDown() override { (void)holder_->Current()->Close(); }
  std::string P(const std::string& rel) { return project_.Join(rel); }
  std::vector<FakeApp::Event> Snapshots() { return app_.Named("diag:snapshot"); }

  // The database lies outside the project, so its files cannot be mixed up with the project's, and
  // its directory can serve as a root that is not registered.
  storage::testing::TempDir dir_;
  storage::testing::TempDir project_;
  std::shared_ptr<storage::Holder> holder_;
  std::shared_ptr<Service> svc_;
  FakeApp app_;
};

TEST_F(CheckpointBindingsTest, ASessionRunsWritesRollBackAndEnds) {
  WriteFile(P("a.txt"), "v1");
  ServiceTestAccess::InitSnapshot(*svc_, project_.path());
  // Must run before the file is changed, because the archive takes the content found at this
  // moment: "v1" is what later restores bring back.
  ASSERT_EQ(ServiceTestAccess::MaybeSnapshotBeforeWrite(*svc_, "c1", "write_file",
                                                        R"({"path":"a.txt"})", project_.path()),
            "");
  WriteFile(P("a.txt"), "v2");
  // Taking the checkpoint sends one event of its own, which the later count includes.
  ASSERT_EQ(Snapshots().size(), 1u);

  auto listed = svc_->ListSnapshots();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  const std::string id = (*listed)[0].id;
  EXPECT_EQ((*listed)[0].file_count, 1);

  auto diff = svc_->DiffSnapshot(id, "a.txt");
  ASSERT_TRUE(diff) << diff.error().message();

  for (int i = 0; i < 2; ++i) {  // the chain keeps the id: a second rollback restores it again
    // Writes "v3" and then "v4", so each rollback has a real change to undo and returns a count of
    // 1.
    WriteFile(P("a.txt"), "v" + std::to_string(3 + i));
    auto n = svc_->RollbackLatest();
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, 1);
    EXPECT_EQ(ReadFile(P("a.txt")), "v1");
  }
  // One event from the checkpoint and one from each of the two rollbacks make three, so index 2 is
  // the last rollback's.
  ASSERT_EQ(Snapshots().size(), 3u);
  auto restored = base::ParseJSON(Snapshots()[2].text);
  ASSERT_TRUE(restored);
  EXPECT_EQ((*restored)["restored"], true);
  EXPECT_EQ((*restored)["id"], id);
  EXPECT_EQ((*restored)["file_count"], 1);

  EXPECT_EQ(svc_->RestoreSnapshot("").error().message(), "agentsvc: snapshot id is empty");
  EXPECT_EQ(svc_->RestoreSnapshotFile(id, "  ").error().message(),
            "agentsvc: snapshot file path is empty");

  ASSERT_TRUE(svc_->DeleteSnapshot(id));
  // The chain still names the deleted id, so the failure comes from opening its archive and not
  // from the check for an empty chain.
  auto gone = svc_->RollbackLatest();
  ASSERT_FALSE(gone);
  EXPECT_THAT(gone.error().message(),
              ::testing::StartsWith("agentsvc: restore snapshot: snapshot: open archive: "));
  EXPECT_THAT(svc_->DeleteSnapshot(id).error().message(),
              ::testing::StartsWith("agentsvc: delete snapshot: "));

  // After the run only the project methods work.
  ASSERT_TRUE(ServiceTestAccess::MaybeSnapshotBeforeWrite(
                  *svc_, "c2", "edit", R"({"path":"a.txt"})", project_.path()) == "");
  // The first checkpoint was deleted, so the one just taken is alone in the list.
  const std::string id2 = (*svc_->ListSnapshots())[0].id;
  // Ends the session but leaves the archive on disk. The same id is then out of reach for the
  // session methods, while the project method still finds it.
  ServiceTestAccess::ClearSnapshot(*svc_);
  EXPECT_EQ(svc_->DiffSnapshot(id2, "a.txt").error().message(),
            "agentsvc: no active snapshot session");
  EXPECT_EQ(svc_->RollbackLatest().error().message(), "agentsvc: no active snapshot session");
  EXPECT_TRUE(svc_->ListSnapshots()->empty());
  EXPECT_TRUE(svc_->DiffProjectSnapshot(project_.path(), id2, "a.txt"));
}

TEST_F(CheckpointBindingsTest, ProjectMethods) {
  WriteFile(P("a.txt"), "v1");
  // The trailing slash is removed when the root is resolved, so this still matches the registered
  // path.
  auto none = svc_->ListProjectSnapshots(project_.path() + "/");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
  // Opening the store creates its directory, even when the call only lists.
  EXPECT_TRUE(std::filesystem::is_directory(P(".fenwyr/snapshots")));

  auto mgr = checkpoint::NewSnapshotManager(project_.path());
  ASSERT_TRUE(mgr);
  // There is no b.txt yet, and the checkpoint remembers that, so restoring it means removing the
  // file. The empty last argument leaves the id to Create(), where other tests pass "old".
  auto id = (*mgr)->Create(project_.path(), {"a.txt", "b.txt"}, "");
  ASSERT_TRUE(id);
  WriteFile(P("a.txt"), "v2");
  WriteFile(P("b.txt"), "new");
  auto one = svc_->RestoreProjectSnapshotFile(project_.path(), *id, "a.txt", "");
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_TRUE(*one);
  // a.txt is as the checkpoint has it already: only b.txt goes.
  auto all = svc_->RestoreProjectSnapshot(project_.path(), *id, "");
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, 1);
  EXPECT_FALSE(PathExists(P("b.txt")));
  EXPECT_TRUE(Snapshots().empty());  // project restores send no event

  struct Case {
    std::string root;
    std::string error;
  } refusals[] = {
      {"  ", "agentsvc: project root is required"},
      {dir_.path(), "agentsvc: project root is not a registered project"},
      {"/tmp/x.update-cas/p",
       "agentsvc: project root must not be inside the client install "
       "directory or update cache"},
  };
  // The update cache path is not registered either, so its message shows that the ownership check
  // comes before the lookup.
  for (const auto& c : refusals) {
    EXPECT_EQ(svc_->ListProjectSnapshots(c.root).error().message(), c.error) << c.root;
  }
  // The project method leaves an empty id to the store, so the message differs from the one
  // RestoreSnapshot("") gives.
  EXPECT_EQ(svc_->RestoreProjectSnapshot(project_.path(), "", "").error().message(),
            "agentsvc: restore snapshot: snapshot: invalid snapshot id");
  // A service made without a storage holder refuses even a path that is registered elsewhere.
  EXPECT_EQ(Service::New("")->ListProjectSnapshots(project_.path()).error().message(),
            "agentsvc: storage is unavailable");
}

// A project folder renamed and registered again keeps its undo: its checkpoints are listed as made
// at the path it was at, and restore once the user confirms the move; a checkpoint of the first
// version whose session the history records under the project is its own again.
TEST_F(CheckpointBindingsTest, ARenamedProjectKeepsItsCheckpoints) {
  // Kept in a variable because the seal written by hand below must be computed with the same key
  // the checkpoint code uses.
  const std::string key(checkpoint::kSealKeySize, 'R');
  checkpoint::SetSealKey(key);
  WriteFile(P("a.txt"), "before the move");
  ServiceTestAccess::InitSnapshot(*svc_, project_.path());
  ASSERT_EQ(ServiceTestAccess::MaybeSnapshotBeforeWrite(*svc_, "c1", "write_file",
                                                        R"({"path":"a.txt"})", project_.path()),
            "");
  const std::string id = (*svc_->ListSnapshots())[0].id;
  // From here on everything goes through the project methods, as it would after a restart.
  ServiceTestAccess::ClearSnapshot(*svc_);
  // A checkpoint of the first version, whose record names a session the history has here.
  auto mgr = checkpoint::NewSnapshotManager(project_.path());
  ASSERT_TRUE(mgr);
  ASSERT_TRUE((*mgr)->Create(project_.path(), {"a.txt"}, "old"));
  // The record names a session but no project, which is what marks it for adoption. The history
  // row for "hist-1" is added further down, after the rename.
  ASSERT_TRUE((*mgr)->WriteMeta({.snapshot_id = "old", .client_session_id = "hist-1"}));
  {
    // Builds the seal independently of the checkpoint code. The message holds a header, the id,
    // the archive's size and its SHA-256 digest, one per line with no final newline, since the
    // HMAC covers its exact bytes. Each tool prints 64 hex digits for the 32-byte result and then
    // a file name, which substr cuts off.
    const std::string archive = (*mgr)->dir() + "/old.tar.gz";
    const std::string size = std::to_string(std::filesystem::file_size(archive));
    auto sum = checkpoint::testing::RunProgram({"sha256sum", archive});
    ASSERT_EQ(sum.exit_code, 0);
    const std::string digest = sum.out.substr(0, 64);
    WriteFile(dir_.Join("message"), "fenwyr-seal-v1\nold\n" + size + "\n" + digest);
    auto mac = checkpoint::testing::RunProgram(
        {"openssl", "dgst", "-sha256", "-hmac", key, "-r", dir_.Join("message")});
    ASSERT_EQ(mac.exit_code, 0);
    WriteFile((*mgr)->dir() + "/old.seal",
              "fenwyr-seal-v1 " + size + " " + digest + " " + mac.out.substr(0, 64) + "\n");
  }
  // Taken while the directory still exists under its old name, to be compared with made_for later.
  const std::string before = checkpoint::ProjectIdentity(project_.path());
  const std::string after = dir_.Join("renamed");
  // The store lies inside the project directory, so the checkpoints move along with it.
  std::filesystem::rename(project_.path(), after);
  storage::Project row;
  // The row "p1" keeps the old path, and that is how the old path gets among the former projects
  // that are tried.
  row.id = "p2";
  row.name = "renamed";
  row.path = after;
  ASSERT_TRUE(storage::Insert(holder_->Current()->conn(), row));
  storage::DiagnosisHistorySession session;
  // Ties the old checkpoint's session to the new project by row id and by path; either one would
  // be enough for adoption.
  session.id = "hist-1";
  session.project_id = "p2";
  session.project_root = after;
  ASSERT_TRUE(storage::Insert(holder_->Current()->conn(), session));
  WriteFile(after + "/a.txt", "after the move");

  auto listed = svc_->ListProjectSnapshots(after);
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 2u);
  std::map<std::string, snapshots::SnapshotItem> by_id;
  for (const auto& item : *listed) by_id[item.id] = item;
  EXPECT_EQ(by_id[id].made_for, before);
  EXPECT_THAT(base::WriteJSON(snapshots::ToJSON(by_id[id])),
              HasSubstr("\"made_for\":\"" + before + "\""));
  // The adopted checkpoint counts as this project's own, so it carries no former path and needs no
  // confirmation when restored below.
  EXPECT_FALSE(by_id["old"].unverified);
  EXPECT_TRUE(by_id["old"].made_for.empty());
  EXPECT_TRUE(svc_->DiffProjectSnapshot(after, id, "a.txt"));
  // Without moved_from the restore must be refused and must leave the file as it is, which is
  // checked after the message.
  auto refused = svc_->RestoreProjectSnapshot(after, id, "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "agentsvc: restore snapshot: snapshot: checkpoint " + id + " was made for " + before +
                "; it is restored here only once you confirm that this project was moved from "
                "there");
  EXPECT_THAT(refused.error().message(), ::testing::Not(HasSubstr("not made by this client")));
  EXPECT_EQ(ReadFile(after + "/a.txt"), "after the move");
  // Naming the old path is the confirmation; the same call then restores one file.
  auto restored = svc_->RestoreProjectSnapshot(after, id, before);
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(*restored, 1);
  EXPECT_EQ(ReadFile(after + "/a.txt"), "before the move");
  WriteFile(after + "/a.txt", "again");
  // The "old" archive was made before the rename, when a.txt had this same text, so both
  // checkpoints bring back equal content.
  auto old = svc_->RestoreProjectSnapshot(after, "old", "");
  ASSERT_TRUE(old) << old.error().message();
  EXPECT_EQ(ReadFile(after + "/a.txt"), "before the move");
  checkpoint::SetSealKey("");
}

TEST_F(CheckpointBindingsTest, FileChangeRecordsOfASession) {
  // The run is known by two ids, "cli-1" and "srv-1", and its records must be found under either.
  auto live = std::make_shared<FakeLiveSession>();
  live->client_id = "cli-1";
  T::SetLiveSession(*svc_, live);
  T::SetSessionID(*svc_, "srv-1");
  ServiceTestAccess::InitSnapshot(*svc_, project_.path());
  WriteFile(P("a.txt"), "a");
  ASSERT_EQ(ServiceTestAccess::MaybeSnapshotBeforeWrite(*svc_, "c1", "edit", R"({"path":"a.txt"})",
                                                        project_.path()),
            "");
  // A command does not say which files it will change, so they are found between this call and
  // FinishCommandChanges. The write to made.txt has to happen between the two.
  auto prep = ServiceTestAccess::PrepareCommandChanges(*svc_, "c2", "run_command", project_.path(),
                                                       {}, false);
  ASSERT_EQ(prep.refusal, "");
  WriteFile(P("made.txt"), "m");
  ServiceTestAccess::FinishCommandChanges(*svc_, prep.guard);

  EXPECT_TRUE(svc_->ListFileChangeRecords("", {})->empty());
  auto records = svc_->ListFileChangeRecords("", {"cli-1"});
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].source, "tool");
  EXPECT_EQ((*records)[1].source, "command");
  EXPECT_EQ((*records)[1].entries, (std::vector<checkpoint::SnapshotEntry>{{"made.txt", false}}));
  // A given root opens a new manager on the same store, so this also shows that the records are
  // read from disk and not from the session's memory.
  EXPECT_EQ(svc_->ListFileChangeRecords(project_.path(), {"srv-1"})->size(), 2u);
}

TEST_F(CheckpointBindingsTest, SessionMethodsReachTheActiveLiveWorker) {
  auto worker = Service::New("", holder_);
  auto manager = std::make_shared<FakeLiveManager>();
  manager->worker = worker;
  T::SetLiveManager(*svc_, manager);
  // The worker is reachable but has no session either, so forwarding still ends in the usual
  // error.
  EXPECT_EQ(svc_->RollbackLatest().error().message(), "agentsvc: no active snapshot session");

  WriteFile(P("a.txt"), "v1");
  ServiceTestAccess::InitSnapshot(*worker, project_.path());
  ASSERT_EQ(ServiceTestAccess::MaybeSnapshotBeforeWrite(*worker, "c1", "edit",
                                                        R"({"path":"a.txt"})", project_.path()),
            "");
  WriteFile(P("a.txt"), "v2");
  // Only the worker was given a session, so these answers can come from nowhere else.
  EXPECT_EQ(svc_->ListSnapshots()->size(), 1u);
  auto n = svc_->RollbackLatest();
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(ReadFile(P("a.txt")), "v1");
}

TEST_F(CheckpointBindingsTest, ASessionStartPrunesExpiredCheckpointsOfRegisteredProjects) {
  WriteFile(P("a.txt"), "a");
  auto mgr = checkpoint::NewSnapshotManager(project_.path());
  ASSERT_TRUE(mgr);
  ASSERT_TRUE((*mgr)->Create(project_.path(), {"a.txt"}, "old"));
  const std::string archive = (*mgr)->dir() + "/old.tar.gz";
  // Sets both the access and the modification time 40 days back, which is 3,456,000 seconds and
  // past the project's 30 days.
  struct timespec times[2] = {{time(nullptr) - 40 * 86400, 0}, {time(nullptr) - 40 * 86400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, archive.c_str(), times, 0), 0);

  // Not the registered form of the root: never pruned.
  ServiceTestAccess::InitSnapshot(*svc_, project_.path() + "/");
  // With the added slash the retention lookup finds no row and gives 0 days, so nothing is
  // removed.
  EXPECT_TRUE(PathExists(archive));
  // The same start with the exact registered path finds the 30 days, and the archive goes.
  ServiceTestAccess::InitSnapshot(*svc_, project_.path());
  EXPECT_FALSE(PathExists(archive));
}

}  // namespace
}  // namespace fenwyr::agentsvc
