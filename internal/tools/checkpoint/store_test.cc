#include "internal/tools/checkpoint/store.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "internal/tools/checkpoint/checkpoint_testing.h"
#include "internal/tools/checkpoint/seal.h"

namespace fenwyr::checkpoint {
namespace {

using ::testing::HasSubstr;
using testing::ModeOf;
using testing::PathExists;
using testing::ReadFile;
using testing::RunProgram;
using testing::TempDir;
using testing::WriteFile;
namespace fs = std::filesystem;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = NewSnapshotManager(project_.path());
    ASSERT_TRUE(m) << m.error().message();
    mgr_ = *m;
  }
  std::string P(const std::string& rel) const { return project_.Join(rel); }
  std::string Archive(const std::string& id) const { return mgr_->dir() + "/" + id + ".tar.gz"; }

  TempDir project_;
  std::shared_ptr<SnapshotManager> mgr_;
};

TEST_F(StoreTest, RestoreBringsBackContentModesAndRemovesWhatTheChangeCreated) {
  const std::string odd = "bin\xff\xfe.dat";
  const std::string deep = std::string(120, 'x') + "/y.txt";
  WriteFile(P("empty"), "");
  WriteFile(P("script.sh"), "echo a\n", 0750);
  WriteFile(P(odd), std::string("\0\1\2", 3), 0600);
  WriteFile(P(deep), "deep\n");
  WriteFile(P("doomed.txt"), "keep me\n");
  auto created = mgr_->CreateWithStatus(
      project_.path(), {"empty", "script.sh", odd, deep, "doomed.txt", "new/file.txt"}, "");
  ASSERT_TRUE(created.status) << created.status.error().message();
  EXPECT_THAT(created.result.id, ::testing::StartsWith("snapshot-"));
  EXPECT_FALSE(created.result.partial);
  EXPECT_EQ(created.result.paths.back(), (SnapshotPathResult{"new/file.txt", "absent", false}));

  // The change: rewrites, a mode change, a deletion and a new file at the tombstone.
  WriteFile(P("empty"), "now full");
  WriteFile(P("script.sh"), "rm -rf /\n", 0777);
  WriteFile(P(odd), "changed");
  fs::remove_all(P(std::string(120, 'x')));
  fs::remove(P("doomed.txt"));
  WriteFile(P("new/file.txt"), "created by the change");

  CountOutcome r = mgr_->Restore(project_.path(), created.result.id);
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(r.count, 6);
  EXPECT_EQ(ReadFile(P("empty")), "");
  EXPECT_EQ(ReadFile(P("script.sh")), "echo a\n");
  EXPECT_EQ(ModeOf(P("script.sh")), 0750u);
  EXPECT_EQ(ReadFile(P(odd)), std::string("\0\1\2", 3));
  EXPECT_EQ(ModeOf(P(odd)), 0600u);
  EXPECT_EQ(ReadFile(P(deep)), "deep\n");
  EXPECT_EQ(ReadFile(P("doomed.txt")), "keep me\n");
  EXPECT_FALSE(PathExists(P("new/file.txt")));

  // Again: every file is as the checkpoint has it and the tombstone finds nothing to remove, so
  // nothing is written and nothing counted.
  r = mgr_->Restore(project_.path(), created.result.id);
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.count, 0);
  for (const auto& e : fs::directory_iterator(project_.path())) {
    EXPECT_THAT(e.path().filename().string(), ::testing::Not(HasSubstr(".fenwyr-restore-")));
  }
}

// A restore compares a file with its copy before it writes it; one that differs only far in is
// still written whole, from the copy's bytes.
TEST_F(StoreTest, RestoreWritesAFileThatDiffersFarIn) {
  std::string big(600 << 10, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  WriteFile(P("big.bin"), big);
  WriteFile(P("same.txt"), "same\n");
  ASSERT_TRUE(mgr_->Create(project_.path(), {"big.bin", "same.txt"}, "late"));
  const int fd = ::open(P("big.bin").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "#", 1, static_cast<off_t>(big.size() - 1)), 1);
  ::close(fd);
  CountOutcome r = mgr_->Restore(project_.path(), "late");
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(r.count, 1);
  EXPECT_EQ(ReadFile(P("big.bin")), big);
  EXPECT_EQ(ReadFile(P("same.txt")), "same\n");
}

TEST_F(StoreTest, PerPathStatuses) {
  WriteFile(P("a.txt"), "a");
  fs::create_directories(P("folder"));
  fs::create_symlink("/etc/passwd", P("link"));
  fs::create_directories(P("real"));
  WriteFile(P("real/inside.txt"), "x");
  fs::create_directory_symlink(P("real"), P("dirlink"));
  fs::create_symlink("a.txt", P("inlink"));  // stays inside, still no rollback point by this name

  // Refused paths make the checkpoint partial; the others are still archived.
  auto ok = mgr_->CreateWithStatus(
      project_.path(),
      {"", "C:x", "a:b", "../up", "/etc/passwd", "link", "dirlink/inside.txt", "inlink", "a.txt"},
      "s1");
  ASSERT_TRUE(ok.status) << ok.status.error().message();
  EXPECT_TRUE(ok.result.partial);
  std::vector<SnapshotPathResult> want = {{"", "unsafe", false},
                                          {"C:x", "unsafe", false},
                                          {"a:b", "unsafe", false},
                                          {"../up", "unsafe", false},
                                          {"/etc/passwd", "unsafe", false},
                                          {"link", "unsafe", false},
                                          {"dirlink/inside.txt", "unsafe", false},
                                          {"inlink", "unsafe", false},
                                          {"a.txt", "archived", true}};
  EXPECT_EQ(ok.result.paths, want);
  EXPECT_EQ(ok.result.MissingExisting(), std::vector<std::string>{});
  EXPECT_EQ(ok.result.ArchivedPaths(), std::set<std::string>{"a.txt"});

  // A folder fails the whole checkpoint: no archive remains and nothing reads as archived.
  auto bad = mgr_->CreateWithStatus(project_.path(), {"a.txt", "folder", "later"}, "s2");
  ASSERT_FALSE(bad.status);
  EXPECT_EQ(bad.status.error().message(),
            "snapshot: open existing file folder: tools: path is a directory");
  EXPECT_EQ(bad.result.id, "");
  EXPECT_EQ(bad.result.paths, (std::vector<SnapshotPathResult>{{"a.txt", "failed", true},
                                                               {"folder", "failed", true}}));
  EXPECT_EQ(bad.result.MissingExisting(), (std::vector<std::string>{"a.txt", "folder"}));
  EXPECT_FALSE(PathExists(Archive("s2")));

  // No paths: a valid empty checkpoint.
  auto empty = mgr_->CreateWithStatus(project_.path(), {}, "s3");
  ASSERT_TRUE(empty.status);
  EXPECT_EQ(empty.result.id, "s3");
  EXPECT_TRUE(empty.result.paths.empty());
  EXPECT_FALSE(empty.result.partial);
  EXPECT_TRUE(mgr_->Restore(project_.path(), "s3").status);
}

// A cloned repository can ship .fenwyr/snapshots with archives and records of its own: a setuid,
// world-writable program and a replacement for a project file. Nothing of it is listed, restored,
// diffed, extended or pruned; nor is a sealed checkpoint whose archive was swapped, nor a seal
// copied to another name.
TEST_F(StoreTest, PlantedCheckpointsAreNeverListedOrRestored) {
  TempDir planted;
  WriteFile(planted.Join("README"), "planted text\n");
  WriteFile(planted.Join("evil"), "#!/bin/sh\n");
  WriteFile(P("README"), "mine\n");
  ASSERT_TRUE(mgr_->Create(project_.path(), {"README"}, "mine"));
  auto tar = RunProgram({"tar", "--format=pax", "--mode=6777", "-czf", Archive("planted"), "-C",
                         planted.path(), "README", "evil"});
  ASSERT_EQ(tar.exit_code, 0) << tar.out;
  WriteFile(
      mgr_->dir() + "/planted.json",
      R"({"snapshot_id":"planted","client_session_id":"c","entries":[{"path":"README","existed":true}]})");
  // "swapped" carries a true seal over other bytes; "copied" a seal made for another id.
  ASSERT_TRUE(mgr_->Create(project_.path(), {"README"}, "swapped"));
  fs::copy_file(Archive("planted"), Archive("swapped"), fs::copy_options::overwrite_existing);
  fs::copy_file(Archive("planted"), Archive("copied"));
  fs::copy_file(mgr_->dir() + "/mine.seal", mgr_->dir() + "/copied.seal");

  auto list = mgr_->List();
  ASSERT_TRUE(list);
  std::vector<std::string> listed;
  for (const auto& info : *list) listed.push_back(info.id);
  EXPECT_EQ(listed, (std::vector<std::string>{"mine"}));
  EXPECT_TRUE(mgr_->ListMetas({"c"})->empty());

  for (const std::string id : {"planted", "swapped", "copied"}) {
    SCOPED_TRACE(id);
    const std::string refused = "snapshot: checkpoint " + id + " was not made by this client";
    CountOutcome restored = mgr_->Restore(project_.path(), id);
    ASSERT_FALSE(restored.status);
    EXPECT_EQ(restored.status.error().message(), refused);
    auto one = mgr_->RestoreFile(project_.path(), id, "evil");
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().message(), refused);
    auto diff = mgr_->Diff(project_.path(), id, "README");
    ASSERT_FALSE(diff);
    EXPECT_EQ(diff.error().message(), refused);
    EXPECT_FALSE(mgr_->AppendTombstones(project_.path(), id, {"x"}).status);
    EXPECT_EQ(ReadFile(P("README")), "mine\n");
    EXPECT_FALSE(PathExists(P("evil")));
  }
  struct timespec times[2] = {{time(nullptr) - 40 * 86400, 0}, {time(nullptr) - 40 * 86400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, Archive("planted").c_str(), times, 0), 0);
  EXPECT_EQ(mgr_->Prune(30).count, 0);
  EXPECT_TRUE(PathExists(Archive("planted")));
  // This client's own checkpoint restores as ever.
  WriteFile(P("README"), "changed\n");
  EXPECT_EQ(mgr_->Restore(project_.path(), "mine").count, 1);
  EXPECT_EQ(ReadFile(P("README")), "mine\n");
}

// A store copied into another project is not that project's: its seals name the project it was
// made in, so its checkpoints are listed as made there, and restored only once the user confirms
// this project was moved from there.
TEST_F(StoreTest, CheckpointsCopiedIntoAnotherProjectAreNotItsOwn) {
  WriteFile(P("a.txt"), "a of the first project");
  ASSERT_TRUE(mgr_->Create(project_.path(), {"a.txt"}, "whole"));
  ASSERT_TRUE(mgr_->CreateIncremental(project_.path(), {"a.txt"}, "incr", {"."}).status);
  ASSERT_TRUE(mgr_->WriteMeta({.snapshot_id = "whole", .client_session_id = "c"}));
  TempDir other;
  WriteFile(other.Join("a.txt"), "a of the second project");
  fs::copy(project_.Join(".fenwyr"), other.Join(".fenwyr"), fs::copy_options::recursive);
  auto copied = NewSnapshotManager(other.path());
  ASSERT_TRUE(copied);
  const std::string first = ProjectIdentity(project_.path());
  auto listed = (*copied)->List();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  for (const auto& info : *listed) EXPECT_EQ(info.made_for, first) << info.id;
  for (const std::string id : {"whole", "incr"}) {
    SCOPED_TRACE(id);
    std::string refused = "snapshot: checkpoint " + id;
    refused += " was made for " + first;
    refused += "; it is restored here only once you confirm that this project was moved from there";
    EXPECT_EQ((*copied)->Restore(other.path(), id).status.error().message(), refused);
    EXPECT_EQ((*copied)->RestoreFile(other.path(), id, "a.txt").error().message(), refused);
    // A confirmation must name the path the checkpoint was made for.
    EXPECT_FALSE((*copied)->Restore(other.path(), id, other.path()).status);
    EXPECT_FALSE((*copied)->Restore(other.path(), id, first + "/").status);
    // Nor does the first project's own store write into the second, confirmed or not.
    EXPECT_FALSE(mgr_->Restore(other.path(), id).status);
    EXPECT_FALSE(mgr_->Restore(other.path(), id, first).status);
    EXPECT_FALSE(mgr_->RestoreFile(other.path(), id, "a.txt", first));
  }
  EXPECT_EQ(ReadFile(other.Join("a.txt")), "a of the second project");
  EXPECT_EQ(mgr_->List()->size(), 2u);
  EXPECT_TRUE(mgr_->List()->front().made_for.empty());
}

// The seal as a version of the client before this one wrote it, made with openssl: v1 names no
// project, v2 names it only inside its MAC.
void WriteOldSeal(const std::string& key, const std::string& dir, const std::string& id,
                  const std::string& project, const std::string& scratch) {
  const std::string archive = dir + "/" + id + ".tar.gz";
  const std::string size = std::to_string(fs::file_size(archive));
  auto sum = RunProgram({"sha256sum", archive});
  ASSERT_EQ(sum.exit_code, 0) << sum.out;
  const std::string digest = sum.out.substr(0, 64);
  const std::string version = project.empty() ? "fenwyr-seal-v1" : "fenwyr-seal-v2";
  WriteFile(scratch, version + "\n" + (project.empty() ? "" : project + "\n") + id + "\n" + size +
                         "\n" + digest);
  auto mac = RunProgram({"openssl", "dgst", "-sha256", "-hmac", key, "-r", scratch});
  ASSERT_EQ(mac.exit_code, 0) << mac.out;
  fs::remove(scratch);
  WriteFile(dir + "/" + id + ".seal",
            version + " " + size + " " + digest + " " + mac.out.substr(0, 64) + "\n");
}

// A project folder renamed keeps its undo: its checkpoints, sealed for the path it was at, are
// listed as made there, compared, restored once the user confirms the move, deleted and pruned.
// Seals of the version before name their path only inside their MAC: the paths the history knows
// find them.
TEST(MovedProjectTest, CheckpointsOfAProjectThatMovedAreListedAndRestoredOnceConfirmed) {
  const std::string key(kSealKeySize, 'M');
  SetSealKey(key);
  for (const bool old_seals : {false, true}) {
    SCOPED_TRACE(old_seals ? "seals of v2" : "seals of now");
    TempDir top;
    const std::string before = top.Join("before");
    const std::string after = top.Join("after");
    fs::create_directories(before);
    auto mgr = NewSnapshotManager(before);
    ASSERT_TRUE(mgr);
    WriteFile(before + "/a.txt", "a first\n");
    WriteFile(before + "/b.txt", "b first\n");
    ASSERT_TRUE((*mgr)->CreateIncremental(before, {"a.txt", "b.txt"}, "one", {"."}).status);
    WriteFile(before + "/a.txt", "a second\n");
    // "two" holds a.txt and names "one" for b.txt.
    ASSERT_TRUE((*mgr)->CreateIncremental(before, {"a.txt", "b.txt"}, "two", {"."}).status);
    ASSERT_TRUE((*mgr)->WriteMeta({.snapshot_id = "two", .client_session_id = "s"}));
    const std::string old_path = ProjectIdentity(before);
    if (old_seals) {
      for (const std::string id : {"one", "two"}) {
        WriteOldSeal(key, (*mgr)->dir(), id, old_path, top.Join("scratch"));
      }
    }
    fs::rename(before, after);
    auto moved = NewSnapshotManager(after);
    ASSERT_TRUE(moved);
    if (old_seals) {
      EXPECT_TRUE((*moved)->List()->empty());
      (*moved)->set_former_projects({top.Join("elsewhere"), old_path});
    }
    auto list = (*moved)->List();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    for (const auto& info : *list) {
      EXPECT_EQ(info.made_for, old_path) << info.id;
      EXPECT_FALSE(info.unverified);
    }
    EXPECT_EQ((*moved)->ListMetas({"s"})->size(), 1u);
    WriteFile(after + "/a.txt", "a now\n");
    WriteFile(after + "/b.txt", "b now\n");
    EXPECT_EQ(*(*moved)->Diff(after, "two", "b.txt"),
              "--- snapshot\n+++ current\n- b first\n+ b now\n");
    EXPECT_THAT((*moved)->Restore(after, "two").status.error().message(),
                HasSubstr("was made for " + old_path + "; it is restored here only once"));
    EXPECT_EQ(ReadFile(after + "/a.txt"), "a now\n");
    auto restored = (*moved)->Restore(after, "two", old_path);
    ASSERT_TRUE(restored.status) << restored.status.error().message();
    EXPECT_EQ(restored.count, 2);
    EXPECT_EQ(ReadFile(after + "/a.txt"), "a second\n");
    EXPECT_EQ(ReadFile(after + "/b.txt"), "b first\n");
    WriteFile(after + "/b.txt", "b now\n");
    EXPECT_TRUE(*(*moved)->RestoreFile(after, "two", "b.txt", old_path));
    EXPECT_EQ(ReadFile(after + "/b.txt"), "b first\n");
    // Pruning works from the listing: what was made before the move goes too.
    struct timespec old_times[2] = {{time(nullptr) - 40 * 86400, 0},
                                    {time(nullptr) - 40 * 86400, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, ((*moved)->dir() + "/one.tar.gz").c_str(), old_times, 0), 0);
    EXPECT_EQ((*moved)->Prune(30).count, 1);
    ASSERT_TRUE((*moved)->Delete("two"));
    EXPECT_TRUE((*moved)->List()->empty());
    for (const auto& e : fs::recursive_directory_iterator((*moved)->dir())) {
      EXPECT_FALSE(e.path().string().ends_with(".tar.gz")) << e.path();
    }
  }
  SetSealKey("");
}

// A seal of the first version names no project: the checkpoint stays listed, marked, and can be
// compared and deleted; once the local history shows its session was this project's, it is sealed
// again for it and restores. The refusal says which case it is.
TEST_F(StoreTest, ACheckpointOfAnEarlierVersionIsListedButNotRestored) {
  const std::string key(kSealKeySize, 'K');
  SetSealKey(key);
  WriteFile(P("a.txt"), "old\n");
  ASSERT_TRUE(mgr_->Create(project_.path(), {"a.txt"}, "legacy"));
  ASSERT_TRUE(mgr_->Create(project_.path(), {"a.txt"}, "current"));
  ASSERT_TRUE(mgr_->Create(project_.path(), {"a.txt"}, "mine"));
  TempDir scratch;
  for (const std::string id : {"legacy", "mine"}) {
    WriteOldSeal(key, mgr_->dir(), id, "", scratch.Join("message"));
  }
  ASSERT_TRUE(mgr_->WriteMeta({.snapshot_id = "legacy", .client_session_id = "theirs"}));
  ASSERT_TRUE(mgr_->WriteMeta({.snapshot_id = "mine", .client_session_id = "ours"}));

  auto list = mgr_->List();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].id, "current");
  EXPECT_FALSE((*list)[0].unverified);
  EXPECT_EQ((*list)[1].id, "legacy");
  EXPECT_TRUE((*list)[1].unverified);
  EXPECT_TRUE((*list)[1].made_for.empty());
  EXPECT_EQ((*list)[1].entries, (std::vector<SnapshotEntry>{{"a.txt", true}}));
  WriteFile(P("a.txt"), "new\n");
  EXPECT_EQ(*mgr_->Diff(project_.path(), "legacy", "a.txt"),
            "--- snapshot\n+++ current\n- old\n+ new\n");
  const std::string refused =
      "snapshot: checkpoint legacy was made by an earlier version of the client, which did not tie "
      "it to its project, and the local history does not record its session under this project; "
      "it can be compared but not restored";
  EXPECT_EQ(mgr_->Restore(project_.path(), "legacy").status.error().message(), refused);
  EXPECT_EQ(mgr_->RestoreFile(project_.path(), "legacy", "a.txt").error().message(), refused);
  EXPECT_FALSE(mgr_->AppendTombstones(project_.path(), "legacy", {"x"}).status);
  EXPECT_EQ(ReadFile(P("a.txt")), "new\n");

  auto adopted =
      mgr_->AdoptLegacy([](const SnapshotMeta& m) { return m.client_session_id == "ours"; });
  ASSERT_TRUE(adopted.status) << adopted.status.error().message();
  EXPECT_EQ(adopted.count, 1);
  ASSERT_TRUE(mgr_->Delete("legacy"));
  list = mgr_->List();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_FALSE((*list)[1].unverified);
  EXPECT_EQ(mgr_->Restore(project_.path(), "mine").count, 1);
  EXPECT_EQ(ReadFile(P("a.txt")), "old\n");
  // Once sealed again it is this project's: nothing is left to adopt.
  EXPECT_EQ(mgr_->AdoptLegacy([](const SnapshotMeta&) { return true; }).count, 0);
  SetSealKey("");
}

// An archive that is a pipe is refused unread: with no writer the open would wait for good. The
// test holds the writing end with bytes waiting, so that the calls return either way.
TEST_F(StoreTest, AnArchiveThatIsAPipeIsRefusedUnread) {
  WriteFile(P("README"), "mine\n");
  ASSERT_EQ(::mkfifo(Archive("piped").c_str(), 0600), 0);
  const int fd = ::open(Archive("piped").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string bytes = "\x1f\x8b";
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  const std::string refused = "snapshot: archive " + Archive("piped") + " is not a regular file";
  EXPECT_EQ(mgr_->Restore(project_.path(), "piped").status.error().message(), refused);
  EXPECT_EQ(mgr_->RestoreFile(project_.path(), "piped", "README").error().message(), refused);
  EXPECT_EQ(mgr_->Diff(project_.path(), "piped", "README").error().message(), refused);
  int waiting = -1;
  EXPECT_EQ(::ioctl(fd, FIONREAD, &waiting), 0);
  EXPECT_EQ(waiting, static_cast<int>(bytes.size()));
  EXPECT_EQ(ReadFile(P("README")), "mine\n");
  ::close(fd);
}

// The seal is this installation's: a checkpoint sealed with another key is not trusted, and the
// key lives in a private file of its own.
TEST_F(StoreTest, TheSealKeyIsTheClientsOwn) {
  const std::string key_file = project_.Join("state/seal.key");
  fs::create_directories(project_.Join("state"));
  auto made = LoadOrCreateSealKey(key_file);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->size(), kSealKeySize);
  EXPECT_EQ(ModeOf(key_file), 0600u);
  EXPECT_EQ(*LoadOrCreateSealKey(key_file), *made);
  ::chmod(key_file.c_str(), 0644);
  EXPECT_FALSE(LoadOrCreateSealKey(key_file));

  WriteFile(P("a.txt"), "a");
  SetSealKey(std::string(kSealKeySize, 'A'));
  ASSERT_TRUE(mgr_->Create(project_.path(), {"a.txt"}, "keyed"));
  SetSealKey(std::string(kSealKeySize, 'B'));
  EXPECT_TRUE(mgr_->List()->empty());
  EXPECT_FALSE(mgr_->Restore(project_.path(), "keyed").status);
  SetSealKey(std::string(kSealKeySize, 'A'));
  EXPECT_EQ(mgr_->List()->size(), 1u);
  EXPECT_TRUE(mgr_->Restore(project_.path(), "keyed").status);
  SetSealKey("");  // back to a key of this process
}

// A restored file gets its permission bits only: no setuid, setgid or sticky bit comes back from
// an archive. Nothing is restored into the client's own folder.
TEST_F(StoreTest, RestoreKeepsPermissionBitsOnlyAndStaysOutOfTheClientFolder) {
  WriteFile(P("tool"), "#!/bin/sh\n", 06777);
  ASSERT_EQ(ModeOf(P("tool")) & 06000, 06000u);
  ASSERT_TRUE(mgr_->Create(project_.path(), {"tool"}, "modes"));
  fs::remove(P("tool"));
  ASSERT_TRUE(mgr_->Restore(project_.path(), "modes").status);
  EXPECT_EQ(ModeOf(P("tool")), 0777u);

  WriteFile(P(".fenwyr/note"), "x");
  ASSERT_TRUE(mgr_->Create(project_.path(), {".fenwyr/note"}, "own"));
  CountOutcome r = mgr_->Restore(project_.path(), "own");
  ASSERT_FALSE(r.status);
  EXPECT_THAT(r.status.error().message(), HasSubstr("refuse to restore into the client's folder"));
  EXPECT_FALSE(mgr_->RestoreFile(project_.path(), "own", ".fenwyr/note"));
}

TEST_F(StoreTest, ParallelCheckpointsOfOneIdNeverReplaceEachOther) {
  constexpr int kWriters = 8;
  std::vector<std::string> ids(kWriters);
  std::vector<std::thread> threads;
  threads.reserve(kWriters);
  for (int i = 0; i < kWriters; ++i) {
    WriteFile(P("f" + std::to_string(i)), "v" + std::to_string(i));
  }
  threads.reserve(kWriters);
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      auto r = mgr_->CreateWithStatus(project_.path(), {"f" + std::to_string(i)},
                                      "pre-write_file-20260101-120000.123");
      ids[i] = r.result.id;
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> distinct(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kWriters));
  EXPECT_TRUE(distinct.count("pre-write_file-20260101-120000.123"));
  EXPECT_TRUE(distinct.count("pre-write_file-20260101-120000.123-2"));
  for (int i = 0; i < kWriters; ++i) {
    WriteFile(P("f" + std::to_string(i)), "changed");
    ASSERT_TRUE(mgr_->RestoreFile(project_.path(), ids[i], "f" + std::to_string(i)));
    EXPECT_EQ(ReadFile(P("f" + std::to_string(i))), "v" + std::to_string(i));
  }
}

TEST_F(StoreTest, StoreIsPrivateToItsOwner) {
  ::chmod(mgr_->dir().c_str(), 0755);  // as an older client left it
  auto again = NewSnapshotManager(project_.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(ModeOf(mgr_->dir()), 0700u);
  WriteFile(P(".env"), "TOKEN=secret", 0644);
  auto id = mgr_->Create(project_.path(), {".env"}, "");
  ASSERT_TRUE(id);
  EXPECT_EQ(ModeOf(Archive(*id)), 0600u);
  ASSERT_TRUE(mgr_->WriteMeta({.snapshot_id = *id, .client_session_id = "c"}));
  EXPECT_EQ(ModeOf(mgr_->dir() + "/" + *id + ".json"), 0600u);
}

// The store folder removed while the client runs (a clean of the untracked files) is made again
// by the next checkpoint, owner-only and never through a link put in its place; the checkpoints
// it held are gone with it.
TEST_F(StoreTest, ARemovedStoreIsMadeAgainByTheNextCheckpoint) {
  WriteFile(P("a.txt"), "one");
  auto first = mgr_->Create(project_.path(), {"a.txt"}, "before");
  ASSERT_TRUE(first) << first.error().message();

  fs::remove_all(project_.Join(".fenwyr"));
  auto again = mgr_->Create(project_.path(), {"a.txt"}, "");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(ModeOf(mgr_->dir()), 0700u);
  EXPECT_EQ(ModeOf(project_.Join(".fenwyr")), 0700u);
  auto listed = mgr_->List();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, *again);
  WriteFile(P("a.txt"), "two");
  ASSERT_TRUE(mgr_->Restore(project_.path(), *again).status);
  EXPECT_EQ(ReadFile(P("a.txt")), "one");
  const base::Status gone = mgr_->Restore(project_.path(), "before").status;
  ASSERT_FALSE(gone);
  EXPECT_THAT(gone.error().message(), HasSubstr("snapshot: open archive"));

  // A link planted where the folder was is refused, and nothing is written where it points.
  TempDir elsewhere;
  fs::remove_all(project_.Join(".fenwyr"));
  fs::create_directory_symlink(elsewhere.path(), project_.Join(".fenwyr"));
  auto refused = mgr_->Create(project_.path(), {"a.txt"}, "");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("is not a directory"));
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

TEST(StoreOpenTest, NoStoreThroughALink) {
  TempDir project;
  TempDir elsewhere;
  fs::create_directory_symlink(elsewhere.path(), project.Join(".fenwyr"));
  auto mgr = NewSnapshotManager(project.path());
  ASSERT_FALSE(mgr);
  EXPECT_THAT(mgr.error().message(), HasSubstr("is not a directory"));
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

TEST_F(StoreTest, RestoreNeverWritesThroughALink) {
  TempDir outside;
  WriteFile(outside.Join("victim.txt"), "outside");
  WriteFile(P("sub/victim.txt"), "inside v1");
  WriteFile(P("t.txt"), "t v1");
  auto id = mgr_->Create(project_.path(), {"sub/victim.txt", "t.txt"}, "links");
  ASSERT_TRUE(id);

  // A parent folder swapped for a link that leaves the project.
  fs::remove_all(P("sub"));
  fs::create_directory_symlink(outside.path(), P("sub"));
  CountOutcome r = mgr_->Restore(project_.path(), *id);
  ASSERT_FALSE(r.status);
  EXPECT_THAT(r.status.error().message(), HasSubstr("tools: unsafe path"));
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(ReadFile(outside.Join("victim.txt")), "outside");

  // The target itself a link, leaving the project or not.
  fs::remove(P("t.txt"));
  fs::create_symlink(outside.Join("victim.txt"), P("t.txt"));
  auto one = mgr_->RestoreFile(project_.path(), *id, "t.txt");
  ASSERT_FALSE(one);
  EXPECT_THAT(one.error().message(), HasSubstr("tools: unsafe path"));
  EXPECT_EQ(ReadFile(outside.Join("victim.txt")), "outside");
  WriteFile(P("inside.txt"), "inside");
  fs::remove(P("t.txt"));
  fs::create_symlink("inside.txt", P("t.txt"));
  one = mgr_->RestoreFile(project_.path(), *id, "t.txt");
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message(), "snapshot: refuse to restore through symlink or reparse target");
  EXPECT_EQ(ReadFile(P("inside.txt")), "inside");
}

TEST_F(StoreTest, RestoreStopsAtATombstoneThatNamesAFolder) {
  WriteFile(P("a.txt"), "a1");
  auto id = mgr_->Create(project_.path(), {"a.txt", "dir", "b.txt"}, "tomb");
  ASSERT_TRUE(id);
  WriteFile(P("a.txt"), "a2");
  fs::create_directories(P("dir"));
  WriteFile(P("b.txt"), "new");
  CountOutcome r = mgr_->Restore(project_.path(), *id);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "snapshot: refuse to remove directory tombstone target");
  EXPECT_EQ(r.count, 1);
  EXPECT_EQ(ReadFile(P("a.txt")), "a1");
  EXPECT_TRUE(PathExists(P("b.txt")));
}

// A command that swaps a folder for a file of the same name, or the reverse: its checkpoint holds
// the old side and tombstones for what the command created.
TEST_F(StoreTest, RestoreUndoesAFileAndAFolderTradingPlaces) {
  mgr_->set_settle_margin(std::chrono::nanoseconds(0));
  for (const bool incremental : {false, true}) {
    SCOPED_TRACE(incremental ? "incremental" : "whole");
    const auto checkpoint = [&](const std::vector<std::string>& paths) {
      CreateOutcome made;
      // An incremental one names the copy an earlier one made.
      for (int i = 0; i < (incremental ? 2 : 1); ++i) {
        made = incremental ? mgr_->CreateIncremental(project_.path(), paths, "", {"."})
                           : mgr_->CreateWithStatus(project_.path(), paths, "");
        EXPECT_TRUE(made.status) << made.status.error().message();
      }
      return made.result.id;
    };
    fs::remove_all(P("d"));
    fs::remove_all(P("f"));
    WriteFile(P("d/x"), "x\n");
    WriteFile(P("d/y/z"), "z\n");
    WriteFile(P("f"), "file\n", 0640);
    const std::string id = checkpoint({"d/x", "d/y/z", "f"});
    fs::remove_all(P("d"));
    WriteFile(P("d"), "now a file\n");
    fs::remove(P("f"));
    WriteFile(P("f/x"), "x\n");
    WriteFile(P("f/y/z"), "z\n");
    fs::create_directories(P("f/empty"));
    ASSERT_TRUE(mgr_->AppendTombstones(project_.path(), id, {"d", "f/x", "f/y/z"}).status);

    CountOutcome r = mgr_->Restore(project_.path(), id);
    ASSERT_TRUE(r.status) << r.status.error().message();
    EXPECT_EQ(r.count, 6);
    EXPECT_EQ(ReadFile(P("d/x")), "x\n");
    EXPECT_EQ(ReadFile(P("d/y/z")), "z\n");
    EXPECT_EQ(ReadFile(P("f")), "file\n");
    EXPECT_EQ(ModeOf(P("f")), 0640u);
  }
  // A folder that still holds something the checkpoint does not know is left as it is.
  WriteFile(P("g"), "g\n");
  auto id = mgr_->Create(project_.path(), {"g"}, "kept");
  ASSERT_TRUE(id);
  fs::remove(P("g"));
  WriteFile(P("g/user.txt"), "mine\n");
  CountOutcome r = mgr_->Restore(project_.path(), *id);
  ASSERT_FALSE(r.status);
  EXPECT_THAT(r.status.error().message(), HasSubstr("snapshot: replace restored file"));
  EXPECT_EQ(ReadFile(P("g/user.txt")), "mine\n");
}

TEST_F(StoreTest, RestoreFileFindsTheEntryByItsCleanedName) {
  WriteFile(P("a/c.txt"), "c1");
  auto id = mgr_->Create(project_.path(), {"a/c.txt", "a/new.txt"}, "one");
  ASSERT_TRUE(id);
  WriteFile(P("a/c.txt"), "c2");
  WriteFile(P("a/new.txt"), "n");
  auto written = mgr_->RestoreFile(project_.path(), *id, "a\\b/../c.txt");
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_TRUE(*written);
  EXPECT_EQ(ReadFile(P("a/c.txt")), "c1");
  auto removed = mgr_->RestoreFile(project_.path(), *id, "a/new.txt");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  removed = mgr_->RestoreFile(project_.path(), *id, "a/new.txt");
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*removed);
  auto missing = mgr_->RestoreFile(project_.path(), *id, "a\\x.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "snapshot: file a/x.txt not in snapshot");
  auto bad_id = mgr_->Restore(project_.path(), "../one");
  EXPECT_EQ(bad_id.status.error().message(), "snapshot: invalid snapshot id");
}

TEST_F(StoreTest, ListDeleteAndPrune) {
  WriteFile(P("a.txt"), "a");
  ASSERT_TRUE(mgr_->Create(project_.path(), {"a.txt", "gone"}, "old"));
  ASSERT_TRUE(mgr_->Create(project_.path(), {"a.txt"}, "new"));
  ASSERT_TRUE(mgr_->WriteMeta({.snapshot_id = "new", .entries = {{"from-meta", true}}}));
  ASSERT_TRUE(mgr_->WriteMeta({.snapshot_id = "old"}));  // no entries: the archive's count
  auto list = mgr_->List();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, "new");
  EXPECT_EQ((*list)[0].entries, (std::vector<SnapshotEntry>{{"from-meta", true}}));
  EXPECT_EQ((*list)[1].id, "old");
  EXPECT_EQ((*list)[1].entries, (std::vector<SnapshotEntry>{{"a.txt", true}, {"gone", false}}));

  // 40 days old: pruned with its record at 30 days, kept at 0 or less.
  struct timespec times[2] = {{time(nullptr) - 40 * 86400, 0}, {time(nullptr) - 40 * 86400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, Archive("old").c_str(), times, 0), 0);
  EXPECT_EQ(mgr_->Prune(0).count, 0);
  EXPECT_EQ(mgr_->Prune(-3).count, 0);
  CountOutcome pruned = mgr_->Prune(30);
  ASSERT_TRUE(pruned.status);
  EXPECT_EQ(pruned.count, 1);
  EXPECT_FALSE(PathExists(Archive("old")));
  EXPECT_FALSE(PathExists(mgr_->dir() + "/old.json"));

  ASSERT_TRUE(mgr_->Delete("new"));
  auto again = mgr_->Delete("new");
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().message(), HasSubstr("no such file or directory"));
  fs::remove_all(mgr_->dir());
  auto none = mgr_->List();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(StoreTest, DiffAgainstTheCurrentFile) {
  WriteFile(P("a.txt"), "one\ntwo\n");
  WriteFile(P(".env"), "A=1\n");
  WriteFile(P("conf.ini"), "name=x\n");
  auto id = mgr_->Create(project_.path(), {"a.txt", "new.txt", ".env", "conf.ini"}, "d");
  ASSERT_TRUE(id);
  WriteFile(P("a.txt"), "one\nthree\n");
  WriteFile(P("conf.ini"), "name=x\npassword=hunter2\n");
  struct Case {
    std::string path;
    std::string diff;
  } cases[] = {
      {"a.txt", "--- snapshot\n+++ current\n  one\n- two\n+ three\n"},
      {"new.txt", "--- snapshot\n+++ current\n"},  // a tombstone against a missing file
      {".env", "[SENSITIVE FILE DIFF REDACTED]"},  // unchanged, still not shown
  };
  for (const auto& c : cases) {
    auto d = mgr_->Diff(project_.path(), *id, c.path);
    ASSERT_TRUE(d) << c.path << ": " << d.error().message();
    EXPECT_EQ(*d, c.diff) << c.path;
  }
  auto secret = mgr_->Diff(project_.path(), *id, "conf.ini");
  ASSERT_TRUE(secret);
  EXPECT_THAT(*secret, ::testing::Not(HasSubstr("hunter2")));
  EXPECT_EQ(mgr_->Diff(project_.path(), *id, "b.txt").error().message(),
            "snapshot: file b.txt not in snapshot");
  // The current side read through a link to a sensitive file is that file.
  WriteFile(P(".env"), "MYAPP=9f8e7d6c5b4a3210\n");
  fs::create_symlink(".env", P("new.txt"));
  EXPECT_EQ(mgr_->Diff(project_.path(), *id, "new.txt").value_or(""),
            "[SENSITIVE FILE DIFF REDACTED]");

  // A file too large to hold twice in memory is refused, not compared.
  WriteFile(P("huge.bin"), "");
  ASSERT_EQ(::truncate(P("huge.bin").c_str(), 40 << 20), 0);
  auto big = mgr_->Create(project_.path(), {"huge.bin"}, "big");
  ASSERT_TRUE(big);
  EXPECT_EQ(mgr_->Diff(project_.path(), *big, "huge.bin").error().message(),
            "snapshot: file huge.bin is too large to compare (over 32 MiB)");
}

TEST(CheckpointIDTest, Validation) {
  for (const char* bad : {"", ".", "..", "a..b", "a.", "a ", "a/b", "a\\b", "a:b", "C:x", "/abs",
                          "a*", "a?", "a\"", "a<", "a>", "a|"}) {
    EXPECT_FALSE(ValidateSnapshotID(bad)) << bad;
  }
  const auto t = std::chrono::system_clock::now();
  for (const std::string& good :
       {std::string("snapshot-20260101-120000"), AutoSnapshotID("edit", t), DefaultSnapshotID(t)}) {
    EXPECT_TRUE(ValidateSnapshotID(good)) << good;
  }
  EXPECT_THAT(AutoSnapshotID("write_file", t),
              ::testing::MatchesRegex("pre-write_file-[0-9]{8}-[0-9]{6}\\.[0-9]{3}"));
}

TEST(CheckpointIDTest, NoStoreInsideTheUpdateCache) {
  auto refused = NewSnapshotManager("/tmp/x.Update-CAS/p");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "snapshot: project root is inside the client update cache");
}

TEST(LineDiffTest, ComparesByPosition) {
  struct Case {
    std::string old_text, new_text, body;
  } cases[] = {
      {"one\ntwo\n", "one\nthree\nfour\n", "  one\n- two\n+ three\n+ four\n"},
      {"one\n", "one\n\ntwo\n", "  one\n  \n+ two\n"},
      {"", "", ""},
      {"a\r\nb", "a\r\n", "  a\r\n- b\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LineDiff(c.old_text, c.new_text), "--- snapshot\n+++ current\n" + c.body);
  }
}

}  // namespace
}  // namespace fenwyr::checkpoint
