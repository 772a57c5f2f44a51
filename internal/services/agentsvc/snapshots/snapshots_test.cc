/*
 * Runs the checkpoint code against a real store in a temporary project, with a fake session host
 * standing in for the agent service. The fixture opens the store before each of its tests; a
 * typical test then creates files, calls an entry point, plays the part of the tool or command by
 * changing the files itself, and restores. Results are read from four places: the refusal text,
 * the chain, the stored record and the emitted events. Tests that install a directory policy reset
 * it before they end, because it lives outside the fixture.
 */
#include "internal/services/agentsvc/snapshots/snapshots.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/tools/checkpoint/checkpoint_testing.h"
#include "internal/tools/pathguard/pathguard.h"

namespace fenwyr::agentsvc::snapshots {
namespace {

using checkpoint::testing::PathExists;
using checkpoint::testing::ReadFile;
using checkpoint::testing::TempDir;
using checkpoint::testing::WriteFile;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Holds the state in plain public members, so a test can inspect or replace it directly. It takes
// no locks, which suits tests that call it from one thread.
class FakeHost : public SessionHost {
 public:
  CheckpointState Checkpoints() override { return state; }
  void SetCheckpoints(CheckpointState s) override { state = std::move(s); }
  void AppendToChain(const std::string& id) override {
    // With the state cleared there is no chain and the id is dropped, as the interface asks for a
    // run that has ended.
    if (state.chain) state.chain->Append(id);
  }
  SessionIDs CurrentSessionIDs() override { return ids; }
  void Emit(std::string_view name, const base::Json& data) override {
    // Events are stored as serialised text, so the tests also pin the key order and which keys are
    // left out.
    events.push_back({std::string(name), base::WriteJSON(data)});
  }
  int RetentionDays(const std::string&) override { return retention; }
  std::chrono::system_clock::time_point Now() override { return now; }

  CheckpointState state;
  SessionIDs ids{"cli-1", "srv-1"};
  int retention = 30;
  // The clock is read once and then stands still, so checkpoints in one test share a timestamp
  // unless the test moves it.
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
  std::vector<std::pair<std::string, std::string>> events;
};

class SnapshotsTest : public ::testing::Test {
 protected:
  void SetUp() override { InitSnapshot(host_, root()); }
  const std::string& root() const { return project_.path(); }
  std::string P(const std::string& rel) const { return project_.Join(rel); }
  // Needs an open store: after ClearSnapshot the pointer is null and this must not be called.
  checkpoint::SnapshotManager& mgr() { return *host_.state.mgr; }
  std::vector<std::string> Chain() { return host_.state.chain->All(); }

  TempDir project_;
  FakeHost host_;
};

// Names one existing and one new file in a single call, so both kinds of entry, content to bring
// back and a file to remove, go through record, event and restore.
TEST_F(SnapshotsTest, AWriteLeavesARollbackPointWithItsRecordAndEvent) {
  WriteFile(P("a.txt"), "v1");
  const std::string refusal =
      MaybeSnapshotBeforeWrite(host_, "call-1", "write_file",
                               R"({"path":"a.txt","file_path":"new.txt","content":"x"})", root());
  ASSERT_EQ(refusal, "");
  ASSERT_EQ(Chain().size(), 1u);
  const std::string id = Chain()[0];
  EXPECT_THAT(id, ::testing::StartsWith("pre-write_file-"));
  auto meta = mgr().ReadMeta(id);
  ASSERT_TRUE(meta);
  // The creation time is taken from the record itself; the other fields are compared with fixed
  // values.
  EXPECT_EQ(*meta, (checkpoint::SnapshotMeta{id,
                                             "cli-1",
                                             "srv-1",
                                             "call-1",
                                             "write_file",
                                             "tool",
                                             meta->created_at,
                                             {{"a.txt", true}, {"new.txt", false}},
                                             false}));
  ASSERT_EQ(host_.events.size(), 1u);
  EXPECT_EQ(host_.events[0].first, "diag:snapshot");
  // Compared as a whole string: this also proves that "partial", "unverified" and "made_for" are
  // absent when they are false or empty.
  EXPECT_EQ(
      host_.events[0].second,
      R"({"id":")" + id + R"(","label":")" + id + R"(","file_count":2,"created_at":)" +
          std::to_string(meta->created_at) +
          R"(,"entries":[{"path":"a.txt","existed":true},{"path":"new.txt","existed":false}],)"
          R"("tool":"write_file","call_id":"call-1","source":"tool"})");

  // The write happens; the rollback brings a.txt back and removes the new file.
  WriteFile(P("a.txt"), "v2");
  // Creates the second file only after the checkpoint, where its entry says that it did not exist.
  WriteFile(P("new.txt"), "x");
  checkpoint::CountOutcome r = mgr().Restore(root(), id);
  ASSERT_TRUE(r.status);
  EXPECT_EQ(ReadFile(P("a.txt")), "v1");
  EXPECT_FALSE(PathExists(P("new.txt")));
}

// The fake clock does not move, so both calls ask for an id built from the same tool and time.
TEST_F(SnapshotsTest, TwoWritesInTheSameMillisecondAreBothRestorable) {
  WriteFile(P("a.txt"), "a1");
  WriteFile(P("b.txt"), "b1");
  ASSERT_EQ(MaybeSnapshotBeforeWrite(host_, "c1", "edit", R"({"path":"a.txt"})", root()), "");
  ASSERT_EQ(MaybeSnapshotBeforeWrite(host_, "c2", "edit", R"({"path":"b.txt"})", root()), "");
  const auto chain = Chain();
  ASSERT_EQ(chain.size(), 2u);
  // The store keeps the ids apart with a suffix; without it the second archive would collide with
  // the first.
  EXPECT_EQ(chain[1], chain[0] + "-2");
  WriteFile(P("a.txt"), "a2");
  WriteFile(P("b.txt"), "b2");
  // Each checkpoint holds one file, so restoring the first must leave b.txt to the second.
  ASSERT_TRUE(mgr().Restore(root(), chain[0]).status);
  ASSERT_TRUE(mgr().Restore(root(), chain[1]).status);
  EXPECT_EQ(ReadFile(P("a.txt")), "a1");
  EXPECT_EQ(ReadFile(P("b.txt")), "b1");
}

// None of the named files exists, so no case can be refused; what differs is whether a checkpoint
// is taken and which paths it records.
TEST_F(SnapshotsTest, WhatAWriteCheckpoints) {
  struct Case {
    std::string tool;
    std::string args;
    std::vector<std::string> paths;
  } cases[] = {
      {"write_file", R"({"path":"a","file_path":"a"})", {"a"}},
      {"write_file", R"({"path":"a","file_path":"b"})", {"a", "b"}},
      {"apply_patch", R"({"path":"a","patch":"..."})", {"a"}},
      // The keys the tools read, exactly.
      {"edit", R"({"path":"a","PATH":"b","File_Path":"c"})", {"a"}},
      {"delete_file", R"({"path":7})", {"7"}},
      {"write_file", R"({"content":"x"})", {}},
      {"write_file", "not json", {}},
      {"read", R"({"path":"a"})", {}},
  };
  for (const auto& c : cases) {
    // Cleared for each case so that the count below belongs to it alone. The chain is not cleared,
    // which is why its last id is the one read.
    host_.events.clear();
    ASSERT_EQ(MaybeSnapshotBeforeWrite(host_, "c", c.tool, c.args, root()), "") << c.args;
    if (c.paths.empty()) {
      // No event means that no checkpoint was announced: the tool is not covered, or its arguments
      // hold no usable path.
      EXPECT_TRUE(host_.events.empty()) << c.args;
      continue;
    }
    ASSERT_EQ(host_.events.size(), 1u) << c.args;
    auto meta = mgr().ReadMeta(Chain().back());
    std::vector<std::string> got;
    for (const auto& e : meta->entries) got.push_back(e.path);
    EXPECT_EQ(got, c.paths) << c.args;
  }
}

// Goes through three situations in turn: an existing file without a rollback point, a new file in
// the same broken store, and no store at all.
TEST_F(SnapshotsTest, AWriteWithoutRollbackPointIsRefused) {
  WriteFile(P("a.txt"), "a");
  // The store cannot take an archive: a file stands where its folder was.
  fs::remove_all(P(".fenwyr/snapshots"));
  // A plain file in the folder's place makes archiving fail without relying on permissions, which
  // would not stop a test run as root.
  WriteFile(P(".fenwyr/snapshots"), "not a folder");
  // Both paths are passed but only a.txt is in the message: the new file has no content that could
  // be lost.
  EXPECT_EQ(
      MaybeSnapshotBeforeWrite(host_, "c", "edit", R"({"path":"a.txt","file_path":"new"})", root()),
      SnapshotBlockReason({"a.txt"}));
  // A new file has nothing to lose.
  EXPECT_EQ(MaybeSnapshotBeforeWrite(host_, "c", "write_file", R"({"path":"new"})", root()), "");
  // Failed attempts leave no trace either: a chain id or an event would promise a rollback that
  // does not exist.
  EXPECT_TRUE(Chain().empty());
  EXPECT_TRUE(host_.events.empty());

  // Six names show the cut: five are listed and the suffix gives the total of six.
  EXPECT_EQ(SnapshotBlockReason({"1", "2", "3", "4", "5", "6"}),
            "已阻止本次写入：无法为 1、2、3、4、5 等 6 个文件 建立回滚点，改动后将无法恢复原内容。"
            "常见原因是磁盘空间不足、文件被其他程序占用，或项目目录权限不足（快照写入 "
            ".fenwyr/snapshots/）。请释放磁盘空间、关闭占用该文件的程序或修正目录权限后重试；若确认"
            "不需要回滚保护，可自行备份后手动修改该文件。");

  // Without a store the write goes ahead unprotected (and says so in the log).
  ClearSnapshot(host_);
  EXPECT_EQ(MaybeSnapshotBeforeWrite(host_, "c", "edit", R"({"path":"a.txt"})", root()), "");
}

// The record and the archive must name the file behind the link; a checkpoint of the link's own
// name would not bring back the content that the write replaces.
TEST_F(SnapshotsTest, AWriteThroughALinkInsideTheProjectCheckpointsWhatItChanges) {
  WriteFile(P("src/main.c"), "main v1");
  WriteFile(P("docs/guide.md"), "guide v1");
  // One link to a file and one to a folder, both relative, so that a link can be followed as the
  // last component or in the middle of a path.
  fs::create_symlink("src/main.c", P("current.c"));
  fs::create_symlink("docs", P("manual"));
  // In "sub/../../current.c" the first ".." cancels "sub" and the second stays at the root; the
  // link current.c then leads to src/main.c.
  struct Case {
    std::string tool;
    std::string path;
    std::string target;
    bool existed;
  } cases[] = {
      {"write_file", "current.c", "src/main.c", true},
      {"edit", "manual/guide.md", "docs/guide.md", true},
      {"write_file", "manual/new.md", "docs/new.md", false},
      // The tools read a leading "/" and a ".." at the root beneath the root.
      {"apply_patch", "/src/main.c", "src/main.c", true},
      {"write_file", "../docs/guide.md", "docs/guide.md", true},
      {"delete_file", "sub/../../current.c", "src/main.c", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.path);
    const std::string args = base::WriteJSON(base::Json{{"path", c.path}});
    ASSERT_EQ(MaybeSnapshotBeforeWrite(host_, "c", c.tool, args, root()), "");
    const std::string id = Chain().back();
    // One entry with the target's name, although the argument named the link.
    EXPECT_EQ(mgr().ReadMeta(id)->entries,
              (std::vector<checkpoint::SnapshotEntry>{{c.target, c.existed}}));
    // Read afresh in each case because several cases share a target; the restore at the end of a
    // case hands the next one the same content.
    const std::string before = ReadFile(P(c.target));
    WriteFile(P(c.target), "changed");
    ASSERT_TRUE(mgr().RestoreFile(root(), id, c.target));
    if (c.existed) {
      EXPECT_EQ(ReadFile(P(c.target)), before);
    } else {
      EXPECT_FALSE(PathExists(P(c.target)));
    }
  }
  // The restores wrote to the targets and did not replace the link with a regular file.
  EXPECT_TRUE(fs::is_symlink(P("current.c")));
}

// In these cases the tool itself will say no, so the checkpoint step has to return empty text and
// leave nothing behind, rather than answer with a refusal of its own.
TEST_F(SnapshotsTest, AWriteTheToolRefusesTakesNoCheckpoint) {
  fs::create_directories(P("folder"));
  fs::create_directories(P("private"));
  WriteFile(P("private/plan.txt"), "plan");
  // Links into a forbidden folder, into the client's own folder and out of the project: judging
  // the argument's text alone would let all three pass.
  fs::create_symlink("private", P("plans"));
  fs::create_symlink(".fenwyr", P("store"));
  TempDir outside;
  WriteFile(outside.Join("x.txt"), "outside");
  fs::create_symlink(outside.path(), P("out"));
  // A named pipe is neither a regular file nor a folder. Opening one for reading normally waits
  // for a writer, so trying to archive it could hang.
  ASSERT_EQ(::mkfifo(P("pipe").c_str(), 0600), 0);
  // The policy is given the absolute path; "plans/plan.txt" is caught only if the link to
  // "private" has been resolved first.
  pathguard::SetDirectoryPolicy([](const std::string& abs) -> base::Status {
    if (abs.find("/private/") != std::string::npos) return base::Fail("denied by policy");
    return base::Ok();
  });
  struct Case {
    std::string tool;
    std::string path;
  } cases[] = {
      {"delete_file", "folder"},
      {"write_file", "folder"},
      {"write_file", ".fenwyr/snapshots/x.tar.gz"},
      {"edit", "store/snapshots/x.json"},
      {"write_file", "out/x.txt"},
      {"write_file", "out/new.txt"},
      {"edit", "plans/plan.txt"},
      {"write_file", "pipe"},
      {"write_file", "missing/folder/x.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.path);
    const std::string args = base::WriteJSON(base::Json{{"path", c.path}});
    // Empty although nothing was checkpointed: the refusal is left to the tool, which knows the
    // exact reason.
    EXPECT_EQ(MaybeSnapshotBeforeWrite(host_, "c", c.tool, args, root()), "");
  }
  pathguard::SetDirectoryPolicy(nullptr);
  EXPECT_TRUE(Chain().empty());
  EXPECT_TRUE(host_.events.empty());
  EXPECT_TRUE(mgr().List()->empty());
  // Looks at the folder itself as well as the listing, so a stray archive without a listed
  // checkpoint would be noticed. A default-constructed iterator is the end, so equality means
  // empty.
  EXPECT_EQ(fs::directory_iterator(P(".fenwyr/snapshots")), fs::directory_iterator());
}

// The cases cover, in turn, spellings that fold into one, paths outside or blank, order kept as
// given, the root swallowing its neighbours, and an absolute path made relative.
TEST_F(SnapshotsTest, ConfinementOfCommandPaths) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> out;
  } cases[] = {
      {{"src", " src/ ", "src/../src", "lib\\x"}, {"src", "lib/x"}},
      {{"../x", "/etc", "", "  "}, {}},
      {{"run", "build"}, {"run", "build"}},
      {{"src", root(), "lib"}, {"."}},
      {{root() + "/docs"}, {"docs"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ConfineToProjectRoot(root(), c.in), c.out) << c.in[0];
}

// A read-only command still gets a checkpoint beforehand, since what it will do is unknown;
// finishing must then remove it.
TEST_F(SnapshotsTest, ACommandThatChangesNothingLeavesNothing) {
  WriteFile(P("src/a.c"), "a");
  CommandPreparation prep = PrepareCommandChanges(host_, "c1", "run_command", root(), {}, false);
  ASSERT_EQ(prep.refusal, "");
  ASSERT_NE(prep.guard, nullptr);
  // No path was named, so the root stands for the whole project.
  EXPECT_EQ(prep.guard->roots, std::vector<std::string>{"."});
  EXPECT_FALSE(prep.guard->snapshot_id.empty());
  FinishCommandChanges(host_, prep.guard);
  EXPECT_TRUE(host_.events.empty());
  EXPECT_TRUE(mgr().List()->empty());
  // The guard is for run_command; other tools get neither guard nor refusal.
  EXPECT_EQ(PrepareCommandChanges(host_, "c", "write_file", root(), {}, false).guard, nullptr);
}

// Size and modification time match before and after, so a comparison of those alone sees no
// change. The checkpoint has to survive because the content did change.
TEST_F(SnapshotsTest, ACommandThatRewritesAFileUnderItsOldTimesKeepsItsRollbackPoint) {
  WriteFile(P("src/a.c"), "aaaa");
  // Taken before the command, to be put back after the rewrite.
  struct stat st {};
  ASSERT_EQ(::stat(P("src/a.c").c_str(), &st), 0);
  CommandPreparation prep = PrepareCommandChanges(host_, "c1", "run_command", root(), {}, false);
  ASSERT_NE(prep.guard, nullptr);
  // As `cp -p` of a file of the same size and time would leave it.
  WriteFile(P("src/a.c"), "bbbb");
  // utimensat expects the access time first and the modification time second. It can set these
  // two, while the change time is stamped by the system.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, P("src/a.c").c_str(), times, 0), 0);
  FinishCommandChanges(host_, prep.guard);
  // Not an empty listing, as it would be after a command that really left the file alone.
  ASSERT_EQ(mgr().List()->size(), 1u);
  ASSERT_TRUE(mgr().Restore(root(), prep.guard->snapshot_id).status);
  EXPECT_EQ(ReadFile(P("src/a.c")), "aaaa");
}

// One command adds, modifies and deletes, which covers the three groups that FinishCommandChanges
// turns into entries.
TEST_F(SnapshotsTest, ACommandsChangesAreRecordedAndRolledBack) {
  WriteFile(P("src/keep.c"), "keep");
  WriteFile(P("src/edit.c"), "old");
  WriteFile(P("src/rm.c"), "remove me");
  // Lies outside "src", so it belongs to neither scan and must not show up in the record.
  WriteFile(P("other.txt"), "outside the command's reach");
  CommandPreparation prep =
      PrepareCommandChanges(host_, "c1", "run_command", root(), {"src"}, true);
  ASSERT_EQ(prep.refusal, "");
  // The command.
  WriteFile(P("src/edit.c"), "new content");
  fs::remove(P("src/rm.c"));
  WriteFile(P("src/gen/new.c"), "generated");
  FinishCommandChanges(host_, prep.guard);

  ASSERT_EQ(host_.events.size(), 1u);
  const std::string& id = prep.guard->snapshot_id;
  auto meta = mgr().ReadMeta(id);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->source, "command");
  // The order is fixed: added, then modified, then deleted. Only the added file is marked as not
  // having existed.
  EXPECT_EQ(meta->entries,
            (std::vector<checkpoint::SnapshotEntry>{
                {"src/gen/new.c", false}, {"src/edit.c", true}, {"src/rm.c", true}}));
  EXPECT_FALSE(meta->partial);
  EXPECT_THAT(host_.events[0].second, HasSubstr(R"("file_count":3)"));
  EXPECT_THAT(host_.events[0].second, HasSubstr(R"("source":"command")"));

  // Undoing reverses each kind of change: the old text returns, the deleted file is back, and the
  // generated one is removed.
  ASSERT_TRUE(mgr().Restore(root(), id).status);
  EXPECT_EQ(ReadFile(P("src/edit.c")), "old");
  EXPECT_EQ(ReadFile(P("src/rm.c")), "remove me");
  EXPECT_FALSE(PathExists(P("src/gen/new.c")));
}

// The second checkpoint may refer to copies made for the first, whose own checkpoint is already
// deleted; restoring proves that those copies outlive it.
TEST_F(SnapshotsTest, LaterCommandsNameWhatEarlierOnesCopiedAndStillRollBack) {
  mgr().set_settle_margin(std::chrono::nanoseconds(0));
  WriteFile(P("src/edit.c"), "old");
  // The unusual mode is there for the last check, which shows that permissions come back along
  // with the content.
  WriteFile(P("src/keep.c"), "keep", 0750);
  // An `ls`: its checkpoint is dropped, the copies it made stay for the next command.
  CommandPreparation ls = PrepareCommandChanges(host_, "c1", "run_command", root(), {}, false);
  FinishCommandChanges(host_, ls.guard);
  EXPECT_TRUE(mgr().List()->empty());

  CommandPreparation edit = PrepareCommandChanges(host_, "c2", "run_command", root(), {}, true);
  ASSERT_EQ(edit.refusal, "");
  WriteFile(P("src/edit.c"), "new");
  // Both files are overwritten, so both restores depend on stored content and not on what happens
  // to be on disk.
  WriteFile(P("src/keep.c"), "changed too");
  FinishCommandChanges(host_, edit.guard);
  ASSERT_EQ(mgr().List()->size(), 1u);
  auto restored = mgr().Restore(root(), edit.guard->snapshot_id);
  ASSERT_TRUE(restored.status) << restored.status.error().message();
  EXPECT_EQ(ReadFile(P("src/edit.c")), "old");
  EXPECT_EQ(ReadFile(P("src/keep.c")), "keep");
  EXPECT_EQ(checkpoint::testing::ModeOf(P("src/keep.c")), 0750u);
}

// The folder does not exist when the command is prepared, so even a destructive command passes:
// there is nothing it could destroy.
TEST_F(SnapshotsTest, ACommandOverAnEmptyPlaceRecordsWhatItCreated) {
  CommandPreparation prep =
      PrepareCommandChanges(host_, "c1", "run_command", root(), {"out"}, true);
  ASSERT_EQ(prep.refusal, "");
  // No checkpoint yet, because the first scan found no files to archive.
  EXPECT_TRUE(prep.guard->snapshot_id.empty());
  WriteFile(P("out/a.txt"), "a");
  FinishCommandChanges(host_, prep.guard);
  // Filled in by FinishCommandChanges through the shared guard, once there was a created file to
  // record.
  ASSERT_FALSE(prep.guard->snapshot_id.empty());
  auto meta = mgr().ReadMeta(prep.guard->snapshot_id);
  EXPECT_EQ(meta->entries, (std::vector<checkpoint::SnapshotEntry>{{"out/a.txt", false}}));
  ASSERT_TRUE(mgr().Restore(root(), prep.guard->snapshot_id).status);
  // The checkpoint holds no file content here; the tombstone alone makes the restore remove the
  // file.
  EXPECT_FALSE(PathExists(P("out/a.txt")));
}

TEST_F(SnapshotsTest, ADestructiveCommandOverTooManyFilesIsRefused) {
  fs::create_directories(P("node_modules/pkg"));
  // The "<=" creates one file more than the limit, the smallest number that truncates the scan:
  // 20001 files for a limit of 20000.
  for (int i = 0; i <= checkpoint::kMaxScanFiles; ++i) {
    // Empty files made with bare system calls, as only their number matters and there are many of
    // them.
    int fd = ::open(P("node_modules/pkg/" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  CommandPreparation prep =
      PrepareCommandChanges(host_, "c1", "run_command", root(), {"node_modules"}, true);
  EXPECT_EQ(prep.guard, nullptr);
  // The expected text spells out 20000 and 12, so changing either scan limit means changing this
  // string too.
  EXPECT_EQ(
      prep.refusal,
      "本次命令具有破坏性，但待保护范围超出可扫描上限（20000 个文件 / 12 层目录），无法建立完整"
      "的可回退快照。请缩小命令作用范围，或确认放弃回退保护后重试。");
  // Not destructive: it runs, its protection marked incomplete.
  prep = PrepareCommandChanges(host_, "c2", "run_command", root(), {"node_modules"}, false);
  EXPECT_EQ(prep.refusal, "");
  ASSERT_NE(prep.guard, nullptr);
  EXPECT_TRUE(prep.guard->partial);
}

// The same files and the same policy are tried twice, so the destructive flag alone decides
// between a refusal and a partial guard.
TEST_F(SnapshotsTest, ADestructiveCommandWhoseFilesCannotBeCopiedIsRefused) {
  WriteFile(P("data/ok.txt"), "ok");
  WriteFile(P("data/refused.txt"), "x");
  // The user's policy refuses one file the command would reach.
  pathguard::SetDirectoryPolicy([](const std::string& abs) -> base::Status {
    // Only one of the two files is refused, which is why the message below counts 1 although the
    // scan saw both.
    if (abs.ends_with("/refused.txt")) return base::Fail("denied by policy");
    return base::Ok();
  });
  CommandPreparation prep =
      PrepareCommandChanges(host_, "c1", "run_command", root(), {"data"}, true);
  CommandPreparation mild =
      PrepareCommandChanges(host_, "c2", "run_command", root(), {"data"}, false);
  // Reset before the checks, so that a failing assertion cannot leave the policy in place for
  // later tests.
  pathguard::SetDirectoryPolicy(nullptr);
  EXPECT_EQ(prep.guard, nullptr);
  EXPECT_THAT(
      prep.refusal,
      ::testing::StartsWith("已阻止本次命令：它具有破坏性，但无法为受影响范围内的 1 个既有文件"));
  // Not destructive: it runs, its checkpoint marked incomplete.
  ASSERT_NE(mild.guard, nullptr);
  EXPECT_TRUE(mild.guard->partial);
  // One checkpoint and not two: the destructive attempt deleted its incomplete one when it was
  // refused.
  ASSERT_EQ(mgr().List()->size(), 1u);
  EXPECT_EQ((*mgr().List())[0].id, mild.guard->snapshot_id);
}

// Reaches the store by a plain name, a "./" spelling, an absolute path and a link. The last two
// cases must run: one is not destructive, the other merely begins with the same letters.
TEST_F(SnapshotsTest, ADestructiveCommandOnTheCheckpointStoreSaysItDeletesThem) {
  WriteFile(P("src/a.c"), "a");
  // The text "cache/snapshots" does not mention the client's folder, so only following the link
  // reveals it.
  fs::create_symlink(".fenwyr", P("cache"));
  struct Case {
    std::vector<std::string> targets;
    bool destructive;
    std::string refused_target;  // empty: it runs
  } cases[] = {
      {{".fenwyr/snapshots"}, true, ".fenwyr/snapshots"},
      {{"src", "./.fenwyr"}, true, "./.fenwyr"},
      {{root() + "/.fenwyr/snapshots/x.tar.gz"}, true, root() + "/.fenwyr/snapshots/x.tar.gz"},
      {{"cache/snapshots"}, true, "cache/snapshots"},
      {{".fenwyr"}, false, ""},
      {{"src", ".fenwyrrc"}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.targets.back());
    CommandPreparation prep =
        PrepareCommandChanges(host_, "c", "run_command", root(), c.targets, c.destructive);
    if (c.refused_target.empty()) {
      EXPECT_EQ(prep.refusal, "");
      EXPECT_NE(prep.guard, nullptr);
      continue;
    }
    EXPECT_EQ(prep.guard, nullptr);
    // The message quotes the target as the command gave it, so the user can recognise it, and not
    // the name it resolves to.
    EXPECT_EQ(prep.refusal,
              "已阻止本次命令：它具有破坏性，而目标 " + c.refused_target +
                  " 位于 .fenwyr 之内，那里存放着本客户端的检查点（.fenwyr/snapshots/"
                  "）。执行会删除客户端的检查点，这一改动本身无法回滚。若要清理检查点，"
                  "请在客户端的检查点列表中删除。");
  }
}

// On POSIX systems a backslash may be part of a file name, so this is one file in the root and not
// a file in a folder "win".
TEST_F(SnapshotsTest, AFileWhoseNameHoldsABackslashHasNoRollbackPoint) {
  // What unzip leaves of an archive made on Windows; the store would take it for win/name.txt.
  WriteFile(P("win\\name.txt"), "from a zip");
  WriteFile(P("plain.txt"), "plain");
  CommandPreparation prep = PrepareCommandChanges(host_, "c1", "run_command", root(), {}, true);
  // A single such file is enough to refuse a destructive command, even though plain.txt could be
  // archived.
  EXPECT_EQ(prep.guard, nullptr);
  EXPECT_THAT(
      prep.refusal,
      ::testing::StartsWith("已阻止本次命令：它具有破坏性，但无法为受影响范围内的 1 个既有文件"));
  CommandPreparation mild = PrepareCommandChanges(host_, "c2", "run_command", root(), {}, false);
  ASSERT_NE(mild.guard, nullptr);
  // The scan was complete and the store did its part; the flag comes from the one name that was
  // left out.
  EXPECT_TRUE(mild.guard->partial);
}

// Needs no project or store: these conversions work on values alone, so the fixture is not used.
TEST(SnapshotItemsTest, ItemsOfListingsAndRecords) {
  using checkpoint::SnapshotInfo;
  const auto t0 = std::chrono::system_clock::time_point(std::chrono::milliseconds(1000));
  const auto t1 = std::chrono::system_clock::time_point(std::chrono::milliseconds(2000));
  // Given oldest first, so the expected output can only come from sorting by time. The "new" entry
  // also has no files, which leaves "entries" out while "file_count" stays at 0.
  auto items = SnapshotItemsFromInfos(
      {SnapshotInfo{"old", "old", t0, {{"a", true}}, true}, SnapshotInfo{"new", "new", t1, {}}});
  EXPECT_EQ(base::WriteJSON(ToJSON(items)),
            R"([{"id":"new","label":"new","file_count":0,"created_at":2000},)"
            R"({"id":"old","label":"old","file_count":1,"created_at":1000,)"
            R"("entries":[{"path":"a","existed":true}],"unverified":true}])");
  // An empty list is written as an array, not as null.
  EXPECT_EQ(base::WriteJSON(ToJSON(std::vector<SnapshotItem>{})), "[]");
  // Given newest first, the opposite of the expected order: times 20 and 10 have to come out as 10
  // and 20.
  auto records =
      SnapshotItemsFromMetas({{"b", "", "", "c2", "edit", "tool", 20, {}, true},
                              {"a", "", "", "c1", "run_command", "command", 10, {}, false}});
  EXPECT_EQ(records[0].id, "a");
  // The label repeats the id, and the session ids of a record do not reach the interface.
  EXPECT_EQ(base::WriteJSON(ToJSON(records[1])),
            R"({"id":"b","label":"b","file_count":0,"created_at":20,"tool":"edit","call_id":"c2",)"
            R"("source":"tool","partial":true})");
}

}  // namespace
}  // namespace fenwyr::agentsvc::snapshots
