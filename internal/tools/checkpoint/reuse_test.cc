// Incremental checkpoints: what a later one copies, what it names, and that every restore, diff
// and listing of it is the whole checkpoint.

#include "internal/tools/checkpoint/reuse.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "internal/tools/checkpoint/checkpoint_testing.h"
#include "internal/tools/checkpoint/store.h"

namespace fenwyr::checkpoint {
namespace {

using ::testing::HasSubstr;
using testing::ModeOf;
using ::testing::Not;
using testing::PathExists;
using testing::ReadFile;
using testing::RunProgram;
using testing::TempDir;
using testing::WriteFile;
namespace fs = std::filesystem;

const std::string kOdd = "caf\xe9 menu.txt";  // not UTF-8

class ReuseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = NewSnapshotManager(project_.path());
    ASSERT_TRUE(m) << m.error().message();
    mgr_ = *m;
    // Files of a test are written moments before its checkpoints.
    mgr_->set_settle_margin(std::chrono::nanoseconds(0));
    WriteFile(P("a.txt"), "alpha\n");
    WriteFile(P("run.sh"), "echo run\n", 0750);
    WriteFile(P("dir/c.txt"), "gamma\n");
    WriteFile(P(kOdd), "menu\n", 0600);
  }
  std::string P(const std::string& rel) const { return project_.Join(rel); }
  std::string Archive(const std::string& id) const { return mgr_->dir() + "/" + id + ".tar.gz"; }
  std::string Checkpoint(const std::string& id) {
    auto made = mgr_->CreateIncremental(project_.path(), files_, id, {"."});
    EXPECT_TRUE(made.status) << made.status.error().message();
    EXPECT_FALSE(made.result.partial);
    for (const auto& p : made.result.paths) EXPECT_EQ(p.status, kStatusArchived) << p.path;
    return made.result.id;
  }
  // What GNU tar finds in an archive.
  std::string Listing(const std::string& archive) {
    auto list = RunProgram({"tar", "--quoting-style=literal", "-tzf", archive});
    EXPECT_EQ(list.exit_code, 0) << list.out;
    return list.out;
  }
  void ExpectFirstState() {
    EXPECT_EQ(ReadFile(P("a.txt")), "alpha\n");
    EXPECT_EQ(ReadFile(P("run.sh")), "echo run\n");
    EXPECT_EQ(ModeOf(P("run.sh")), 0750u);
    EXPECT_EQ(ReadFile(P("dir/c.txt")), "gamma\n");
    EXPECT_EQ(ReadFile(P(kOdd)), "menu\n");
    EXPECT_EQ(ModeOf(P(kOdd)), 0600u);
  }

  TempDir project_;
  std::shared_ptr<SnapshotManager> mgr_;
  std::vector<std::string> files_ = {"a.txt", "run.sh", "dir/c.txt", kOdd};
};

// Replaces a file by another of the same size and modification time: only its identity tells.
void ReplaceKeepingSizeAndTime(const std::string& path, const std::string& data) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  ASSERT_EQ(static_cast<size_t>(st.st_size), data.size());
  WriteFile(path + ".new", data, st.st_mode & 07777);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (path + ".new").c_str(), times, 0), 0);
  ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
}

TEST_F(ReuseTest, LaterCheckpointsCopyOnlyWhatChangedAndRestoreWhole) {
  const std::string first = Checkpoint("first");
  const std::string same = Checkpoint("same");
  // Nothing changed: the archive holds the list alone.
  EXPECT_EQ(Listing(Archive(same)), std::string(kUnchangedEntry) + "\n");

  WriteFile(P("a.txt"), "alpha, edited\n");
  ReplaceKeepingSizeAndTime(P("dir/c.txt"), "GAMMA\n");
  const std::string edited = Checkpoint("edited");
  const std::string listed = Listing(Archive(edited));
  EXPECT_THAT(listed, HasSubstr("a.txt\n"));
  EXPECT_THAT(listed, HasSubstr("dir/c.txt\n"));
  EXPECT_THAT(listed, Not(HasSubstr("run.sh")));
  EXPECT_THAT(listed, Not(HasSubstr(kOdd)));

  // Every file changed, one removed: each checkpoint restores as a whole one.
  WriteFile(P("a.txt"), "later\n");
  WriteFile(P("run.sh"), "rm -rf /\n", 0777);
  fs::remove(P(kOdd));
  WriteFile(P("dir/c.txt"), "later\n");
  CountOutcome r = mgr_->Restore(project_.path(), same);
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(r.count, 4);
  ExpectFirstState();

  r = mgr_->Restore(project_.path(), edited);
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(r.count, 2);
  EXPECT_EQ(ReadFile(P("a.txt")), "alpha, edited\n");
  EXPECT_EQ(ReadFile(P("dir/c.txt")), "GAMMA\n");
  EXPECT_EQ(ReadFile(P("run.sh")), "echo run\n");
  EXPECT_EQ(ModeOf(P("run.sh")), 0750u);

  // One file, a diff and the listing reach the unchanged files too.
  WriteFile(P("run.sh"), "echo changed\n");
  auto one = mgr_->RestoreFile(project_.path(), same, "run.sh");
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(ReadFile(P("run.sh")), "echo run\n");
  WriteFile(P(kOdd), "menu\nmore\n");
  auto diff = mgr_->Diff(project_.path(), edited, kOdd);
  ASSERT_TRUE(diff) << diff.error().message();
  EXPECT_EQ(*diff, "--- snapshot\n+++ current\n  menu\n+ more\n");
  auto list = mgr_->List();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  for (const auto& info : *list) EXPECT_EQ(info.entries.size(), 4u) << info.id;

  // GNU tar restores the same state from the first archive and the later one over it.
  TempDir out;
  for (const auto& id : {first, edited}) {
    auto x = RunProgram({"tar", "-xzf", Archive(id), "-C", out.path()});
    ASSERT_EQ(x.exit_code, 0) << x.out;
  }
  EXPECT_EQ(ReadFile(out.Join("a.txt")), "alpha, edited\n");
  EXPECT_EQ(ReadFile(out.Join("dir/c.txt")), "GAMMA\n");
  EXPECT_EQ(ReadFile(out.Join(kOdd)), "menu\n");
}

TEST_F(ReuseTest, FilesChangedJustBeforeACheckpointAreCopiedAgain) {
  mgr_->set_settle_margin(std::chrono::seconds(2));
  Checkpoint("first");
  const std::string again = Checkpoint("again");
  // Their times cannot tell a change in the same moment from none.
  const std::string listed = Listing(Archive(again));
  for (const auto& f : files_) EXPECT_THAT(listed, HasSubstr(f + "\n"));
}

// A restore writes only the files that differ from the checkpoint, in bytes or permission bits;
// the rest keep their identity, so the next checkpoint still names them.
TEST_F(ReuseTest, ARestoreWritesOnlyWhatDiffers) {
  const std::string first = Checkpoint("first");
  auto ino = [&](const std::string& f) {
    struct stat st {};
    EXPECT_EQ(::lstat(P(f).c_str(), &st), 0);
    return st.st_ino;
  };
  const auto untouched = ino(kOdd);
  WriteFile(P("a.txt"), "alpha, edited\n");
  ReplaceKeepingSizeAndTime(P("dir/c.txt"), "GAMMA\n");
  ASSERT_EQ(::chmod(P("run.sh").c_str(), 0700), 0);
  CountOutcome r = mgr_->Restore(project_.path(), first);
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(r.count, 3);
  ExpectFirstState();
  EXPECT_EQ(ino(kOdd), untouched);
  auto one = mgr_->RestoreFile(project_.path(), first, kOdd);
  ASSERT_TRUE(one);
  EXPECT_FALSE(*one);

  const std::string listed = Listing(Archive(Checkpoint("next")));
  for (const auto& f : {"a.txt", "run.sh", "dir/c.txt"}) {
    EXPECT_THAT(listed, HasSubstr(std::string(f) + "\n"));
  }
  EXPECT_THAT(listed, Not(HasSubstr(kOdd)));
}

// What the process writes to its standard error while `f` runs.
template <typename F>
std::string StderrOf(F&& f) {
  TempDir dir;
  const int file = ::open(dir.Join("err").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  const int saved = ::dup(2);
  ::fflush(stderr);
  ::dup2(file, 2);
  f();
  ::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(file);
  return ReadFile(dir.Join("err"));
}

// Files whose times lie ahead of the clock (a zip's local-time stamps, a copy from a machine whose
// clock runs ahead) are checked by content, so a later checkpoint names them instead of copying
// the project again; a checkpoint that can name nothing says so.
TEST_F(ReuseTest, FilesDatedInTheFutureAreCheckedByContent) {
  mgr_->set_settle_margin(std::chrono::seconds(2));
  const struct timespec ahead = {::time(nullptr) + 86400, 0};
  const struct timespec times[2] = {ahead, ahead};
  for (const auto& f : files_) ASSERT_EQ(::utimensat(AT_FDCWD, P(f).c_str(), times, 0), 0);
  // Their last change is a moment ago: the times of the next copies cannot settle either.
  std::string first;
  const std::string said = StderrOf([&] { first = Checkpoint("first"); });
  EXPECT_THAT(said, HasSubstr("checkpoint reused no earlier copy"));
  EXPECT_THAT(said, HasSubstr("files=4"));
  EXPECT_THAT(said, HasSubstr("to_check_by_content=4"));
  const std::string second = Checkpoint("second");
  EXPECT_EQ(Listing(Archive(second)), std::string(kUnchangedEntry) + "\n");

  // Once their last change has settled they are plain records again; a changed one is copied.
  mgr_->set_settle_margin(std::chrono::nanoseconds(0));
  ASSERT_EQ(Listing(Archive(Checkpoint("third"))), std::string(kUnchangedEntry) + "\n");
  WriteFile(P("a.txt"), "alpha, edited\n");
  const std::string edited = Checkpoint("edited");
  EXPECT_EQ(Listing(Archive(edited)), "a.txt\n" + std::string(kUnchangedEntry) + "\n");

  WriteFile(P("dir/c.txt"), "changed\n");
  WriteFile(P("a.txt"), "changed\n");
  ASSERT_TRUE(mgr_->Restore(project_.path(), second).status);
  ExpectFirstState();
}

TEST_F(ReuseTest, DeletedCheckpointsKeepTheirBytesWhileOthersNameThem) {
  const std::string first = Checkpoint("first");
  const std::string same = Checkpoint("same");
  ASSERT_TRUE(mgr_->Delete(first));
  EXPECT_FALSE(PathExists(Archive(first)));
  auto list = mgr_->List();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);

  WriteFile(P("a.txt"), "changed\n");
  CountOutcome r = mgr_->Restore(project_.path(), same);
  ASSERT_TRUE(r.status) << r.status.error().message();
  ExpectFirstState();

  // Once every file was copied again, nothing names the first copy and it goes.
  ASSERT_TRUE(mgr_->Delete(same));
  for (const auto& f : files_) WriteFile(P(f), "new content of " + f);
  const std::string fresh = Checkpoint("fresh");
  EXPECT_FALSE(PathExists(mgr_->dir() + "/base/" + first + ".tar.gz"));
  r = mgr_->Restore(project_.path(), fresh);
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(ReadFile(P("a.txt")), "new content of a.txt");
}

TEST_F(ReuseTest, ADeletionThatCannotLockTheStoreKeepsWhatOthersName) {
  const std::string first = Checkpoint("first");
  const std::string same = Checkpoint("same");
  const std::string lock = mgr_->dir() + "/base/lock";
  ASSERT_EQ(::unlink(lock.c_str()), 0);
  ASSERT_EQ(::mkdir(lock.c_str(), 0700), 0);
  EXPECT_FALSE(mgr_->Delete(first));
  ASSERT_EQ(::rmdir(lock.c_str()), 0);
  WriteFile(P("a.txt"), "changed\n");
  CountOutcome r = mgr_->Restore(project_.path(), same);
  ASSERT_TRUE(r.status) << r.status.error().message();
  ExpectFirstState();
  EXPECT_TRUE(mgr_->Delete(first));
}

TEST_F(ReuseTest, AHolderLostBehindTheStoresBackFailsTheRestoreClearly) {
  const std::string first = Checkpoint("first");
  const std::string same = Checkpoint("same");
  ASSERT_EQ(::unlink(Archive(first).c_str()), 0);
  CountOutcome r = mgr_->Restore(project_.path(), same);
  ASSERT_FALSE(r.status);
  EXPECT_THAT(r.status.error().message(), HasSubstr("snapshot: open archive"));
  // The next checkpoint copies what the lost one held.
  const std::string next = Checkpoint("next");
  EXPECT_THAT(Listing(Archive(next)), HasSubstr("a.txt\n"));
}

// What a crash can leave behind: an archive without its seal or cut short, a holders record lost.
TEST_F(ReuseTest, ACrashNeverLeavesALaterCheckpointNamingBytesItCannotRead) {
  const std::vector<std::pair<std::string, void (*)(const std::string&)>> cases = {
      {"unsealed",
       [](const std::string& archive) {
         ASSERT_EQ(::unlink((archive.substr(0, archive.size() - 7) + ".seal").c_str()), 0);
       }},
      {"cut short",
       [](const std::string& archive) { ASSERT_EQ(::truncate(archive.c_str(), 20), 0); }},
  };
  // Every file written again as it was, so that the next checkpoint copies it.
  const auto rewrite = [&] {
    for (const auto& f : files_) {
      const mode_t mode = ModeOf(P(f));
      const std::string data = ReadFile(P(f));
      fs::remove(P(f));
      WriteFile(P(f), data, mode);
    }
  };
  for (const auto& [name, crash] : cases) {
    SCOPED_TRACE(name);
    rewrite();
    const std::string first = Checkpoint("first-" + std::to_string(name.size()));
    crash(Archive(first));
    const std::string next = Checkpoint("next-" + std::to_string(name.size()));
    WriteFile(P("a.txt"), "changed\n");
    CountOutcome r = mgr_->Restore(project_.path(), next);
    ASSERT_TRUE(r.status) << r.status.error().message();
    ExpectFirstState();
  }

  // The holders record lost: deleting a checkpoint still keeps what a later one names.
  rewrite();
  const std::string a = Checkpoint("a");
  const std::string b = Checkpoint("b");
  rewrite();
  Checkpoint("c");
  ASSERT_EQ(::unlink((mgr_->dir() + "/base/holders").c_str()), 0);
  ASSERT_TRUE(mgr_->Delete(a));
  CountOutcome r = mgr_->Restore(project_.path(), b);
  ASSERT_TRUE(r.status) << r.status.error().message();
  ExpectFirstState();
}

TEST_F(ReuseTest, AHeadOrBaseFolderTheProjectBroughtIsNotTrusted) {
  Checkpoint("first");
  // A base folder that is a link is not used.
  const std::string base = mgr_->dir() + "/base";
  fs::rename(base, mgr_->dir() + "/elsewhere");
  fs::create_directory_symlink(mgr_->dir() + "/elsewhere", base);
  const std::string linked = Checkpoint("linked");
  EXPECT_THAT(Listing(Archive(linked)), HasSubstr("a.txt\n"));
  EXPECT_TRUE(fs::is_symlink(base));
  fs::remove(base);
  fs::rename(mgr_->dir() + "/elsewhere", base);

  // A head whose seal is not this client's says nothing.
  std::string head = ReadFile(base + "/head");
  ASSERT_THAT(head, HasSubstr("a.txt"));
  const size_t mac = head.find(' ') + 1;
  head[mac] = head[mac] == '0' ? '1' : '0';
  WriteFile(base + "/head", head, 0600);
  const std::string forged = Checkpoint("forged");
  EXPECT_THAT(Listing(Archive(forged)), HasSubstr("a.txt\n"));
  EXPECT_TRUE(mgr_->Restore(project_.path(), forged).status);
}

TEST_F(ReuseTest, ManyUnchangedFilesAreFoundSideBySide) {
  // Enough files for several threads to look at them.
  files_.clear();
  for (int i = 0; i < 4100; ++i) {
    files_.push_back("m" + std::to_string(i % 41) + "/f" + std::to_string(i) + ".txt");
    WriteFile(P(files_.back()), "file " + std::to_string(i));
  }
  std::sort(files_.begin(), files_.end());
  Checkpoint("first");
  const std::string same = Checkpoint("same");
  EXPECT_EQ(Listing(Archive(same)), std::string(kUnchangedEntry) + "\n");
  fs::remove_all(P("m7"));
  auto one = mgr_->RestoreFile(project_.path(), same, "m7/f48.txt");
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(ReadFile(P("m7/f48.txt")), "file 48");
}

TEST(UnchangedListTest, RoundTripsAnyName) {
  const std::vector<UnchangedFile> files = {
      {"a b/c\nd.txt", "pre-run_command-20261219-101010.123", 12, 0644, 1766000000},
      {kOdd, "x", 0, 0755, 0}};
  auto back = DecodeUnchanged(EncodeUnchanged(files));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, files);
  for (const std::string bad :
       {"", "fenwyr-unchanged-v1\nh1:x\nU3:ab", "fenwyr-unchanged-v1\nX1:a\n",
        "fenwyr-unchanged-v1\nU1:a1:01:01:01:0\n"}) {
    EXPECT_FALSE(DecodeUnchanged(bad)) << bad;
  }
}

}  // namespace
}  // namespace fenwyr::checkpoint
