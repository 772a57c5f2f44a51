#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>

#include "internal/tools/checkpoint/checkpoint_testing.h"
#include "internal/tools/checkpoint/store.h"
#include "tests/support/support.h"

namespace fenwyr::checkpoint {
namespace {

using ::testing::HasSubstr;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

class MetaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = NewSnapshotManager(project_.path());
    ASSERT_TRUE(m);
    mgr_ = *m;
  }
  std::string MetaFile(const std::string& id) { return mgr_->dir() + "/" + id + ".json"; }
  // The archive a record stands beside: listings show only records of this client's archives.
  void Archive(const std::string& id) {
    auto made = mgr_->Create(project_.path(), {}, id);
    ASSERT_TRUE(made && *made == id);
  }
  std::string ServerOf(const std::string& id) { return mgr_->ReadMeta(id)->server_session_id; }

  TempDir project_;
  std::shared_ptr<SnapshotManager> mgr_;
};

TEST_F(MetaTest, RecordTextAndRoundTrip) {
  SnapshotMeta m{"pre-edit-1",
                 "cli",
                 "",
                 "call<1>",
                 "edit",
                 "tool",
                 1700000000123,
                 {{"a.txt", true}, {"new.txt", false}},
                 false};
  ASSERT_TRUE(mgr_->WriteMeta(m));
  EXPECT_EQ(
      ReadFile(MetaFile("pre-edit-1")),
      R"({"snapshot_id":"pre-edit-1","client_session_id":"cli","server_session_id":"",)"
      R"("call_id":"call\u003c1\u003e","tool":"edit","source":"tool","created_at":1700000000123,)"
      R"("entries":[{"path":"a.txt","existed":true},{"path":"new.txt","existed":false}]})");
  EXPECT_EQ(*mgr_->ReadMeta("pre-edit-1"), m);
  m.partial = true;
  ASSERT_TRUE(mgr_->WriteMeta(m));
  EXPECT_THAT(ReadFile(MetaFile("pre-edit-1")), ::testing::EndsWith(R"(],"partial":true})"));
  // The write went through a temporary file that is gone.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(mgr_->dir()),
                          std::filesystem::directory_iterator()),
            1);
  EXPECT_EQ(mgr_->WriteMeta({.snapshot_id = "a/b"}).error().message(),
            "snapshot: invalid snapshot id");
}

TEST_F(MetaTest, ReadingOddRecords) {
  Archive("noid");
  WriteFile(MetaFile("noid"), R"({"client_session_id":"c"})");
  EXPECT_EQ(mgr_->ReadMeta("noid")->snapshot_id, "noid");
  WriteFile(MetaFile("broken"), "{not json");
  auto broken = mgr_->ReadMeta("broken");
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().message(), ::testing::StartsWith("snapshot: parse meta broken: "));
  WriteFile(MetaFile("typed"), R"({"entries":"many"})");
  EXPECT_FALSE(mgr_->ReadMeta("typed"));
  EXPECT_FALSE(mgr_->ReadMeta("missing"));
  // Skipped by listings: a nameless record, a folder named like a record, unreadable records.
  WriteFile(MetaFile(""), R"({"client_session_id":"c"})");
  std::filesystem::create_directories(MetaFile("dir"));
  auto listed = mgr_->ListMetas({"c"});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].snapshot_id, "noid");
}

TEST_F(MetaTest, AFileRevertedIsKeptInItsRecord) {
  WriteFile(project_.Join("a.txt"), "before");
  WriteFile(project_.Join("b.txt"), "b");
  auto made = mgr_->Create(project_.path(), {"a.txt", "b.txt"}, "pre-1");
  ASSERT_TRUE(made);
  ASSERT_TRUE(mgr_->WriteMeta({.snapshot_id = "pre-1",
                               .client_session_id = "cli",
                               .tool = "write_file",
                               .entries = {{"a.txt", true}, {"b.txt", true}}}));
  WriteFile(project_.Join("a.txt"), "after");
  ASSERT_TRUE(*mgr_->RestoreFile(project_.path(), "pre-1", "./a.txt"));
  EXPECT_EQ(ReadFile(project_.Join("a.txt")), "before");
  const auto entries = mgr_->ReadMeta("pre-1")->entries;
  EXPECT_EQ(entries, (std::vector<SnapshotEntry>{{"a.txt", true, true}, {"b.txt", true, false}}));
  EXPECT_THAT(ReadFile(MetaFile("pre-1")),
              HasSubstr(R"({"path":"a.txt","existed":true,"reverted":true},)"
                        R"({"path":"b.txt","existed":true}])"));
  // Reverted again with nothing to write, it stays so; a checkpoint without a record gets none.
  EXPECT_FALSE(*mgr_->RestoreFile(project_.path(), "pre-1", "a.txt"));
  EXPECT_TRUE(mgr_->ReadMeta("pre-1")->entries[0].reverted);
  ASSERT_TRUE(mgr_->Create(project_.path(), {"b.txt"}, "manual"));
  ASSERT_TRUE(mgr_->RestoreFile(project_.path(), "manual", "b.txt"));
  EXPECT_FALSE(std::filesystem::exists(MetaFile("manual")));
}

TEST_F(MetaTest, ListingFillsTheServerIDOfOneSessionOnly) {
  for (const char* id : {"a1", "b1", "c1"}) Archive(id);
  ASSERT_TRUE(mgr_->WriteMeta({.snapshot_id = "a1", .client_session_id = "cli-A"}));
  ASSERT_TRUE(mgr_->WriteMeta({.snapshot_id = "b1", .client_session_id = "cli-B"}));
  ASSERT_TRUE(mgr_->WriteMeta(
      {.snapshot_id = "c1", .client_session_id = "cli-C", .server_session_id = "srv-C"}));

  EXPECT_TRUE(mgr_->ListMetas({})->empty());
  EXPECT_TRUE(mgr_->ListMetas({"", ""})->empty());
  auto alone = mgr_->ListMetas({"cli-A"});
  ASSERT_EQ(alone->size(), 1u);
  EXPECT_EQ((*alone)[0].server_session_id, "");

  // Two sessions listed together: neither record takes the other's client id as its server id.
  auto two = mgr_->ListMetas({"cli-A", "cli-B"});
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ(ServerOf("a1"), "");
  EXPECT_EQ(ServerOf("b1"), "");

  // A client id with its server id: filled in, written back.
  auto paired = mgr_->ListMetas({"cli-A", "srv-A"});
  ASSERT_EQ(paired->size(), 1u);
  EXPECT_EQ((*paired)[0].server_session_id, "srv-A");
  EXPECT_EQ(ServerOf("a1"), "srv-A");
  // Found by its server id alone afterwards.
  EXPECT_EQ(mgr_->ListMetas({"srv-C"})->size(), 1u);
}

TEST_F(MetaTest, AdoptServerSessionID) {
  for (const char* id : {"a1", "a2", "b1"}) Archive(id);
  ASSERT_TRUE(mgr_->WriteMeta({.snapshot_id = "a1", .client_session_id = "cli"}));
  ASSERT_TRUE(mgr_->WriteMeta(
      {.snapshot_id = "a2", .client_session_id = "cli", .server_session_id = "srv-old"}));
  ASSERT_TRUE(mgr_->WriteMeta({.snapshot_id = "b1", .client_session_id = "other"}));
  for (auto [c, s] : std::vector<std::pair<std::string, std::string>>{
           {"cli", "cli"}, {"  ", "srv"}, {"cli", " \t"}}) {
    ASSERT_TRUE(mgr_->AdoptServerSessionID(c, s));
  }
  EXPECT_EQ(ServerOf("a1"), "");
  ASSERT_TRUE(mgr_->AdoptServerSessionID(" cli ", " srv-new "));
  EXPECT_EQ(ServerOf("a1"), "srv-new");
  EXPECT_EQ(ServerOf("a2"), "srv-new");
  EXPECT_EQ(ServerOf("b1"), "");
}

// A cloned repository can ship records of its own: adopting a session id neither rewrites them
// nor reads them, however large they are.
TEST_F(MetaTest, AdoptLeavesRecordsWithoutAnArchiveOfOursAlone) {
  const std::string planted = R"({"snapshot_id":"p1","client_session_id":"cli"})";
  WriteFile(MetaFile("p1"), planted);
  ASSERT_TRUE(mgr_->AdoptServerSessionID("cli", "srv"));
  EXPECT_EQ(ReadFile(MetaFile("p1")), planted);
}

// A seal that is a pipe is never read: a pipe with no writer, or an empty one, would hold the
// listing (and the session adopting its id) for good. The test holds the writing end with a
// line waiting, so that on a read the call takes the line instead of hanging.
TEST_F(MetaTest, ASealThatIsAPipeIsNotRead) {
  WriteFile(MetaFile("f1"), R"({"snapshot_id":"f1","client_session_id":"cli"})");
  WriteFile(mgr_->dir() + "/f1.tar.gz", "");
  const std::string seal = mgr_->dir() + "/f1.seal";
  ASSERT_EQ(::mkfifo(seal.c_str(), 0600), 0);
  const int fd = ::open(seal.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string line = "v1 0 e3b0 00\n";
  ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  auto waiting = [fd] {
    int n = -1;
    return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
  };
  EXPECT_TRUE(mgr_->ListMetas({"cli"})->empty());
  ASSERT_EQ(waiting(), static_cast<int>(line.size()));
  EXPECT_TRUE(mgr_->List()->empty());
  ASSERT_EQ(waiting(), static_cast<int>(line.size()));
  ASSERT_TRUE(mgr_->AdoptServerSessionID("cli", "srv"));
  EXPECT_EQ(waiting(), static_cast<int>(line.size()));
  ::close(fd);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(FENWYR_SANITIZE_THREAD)
// In a child whose address space allows 256 MiB more than it holds, beside a sparse record of
// 16 GiB: had the record been read, the child would die instead of returning. (The sanitizers'
// reserved shadow makes such a limit meaningless, so their builds skip it.)
TEST_F(MetaTest, AdoptTakesNoMemoryForAPlantedRecord) {
  const std::string huge = MetaFile("huge");
  {
    const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{16} << 30), 0);
    ::close(fd);
  }
  const int exit = testsupport::RunUnderAddressLimit(
      256u << 20, [&] { return mgr_->AdoptServerSessionID("cli", "srv") ? 0 : 5; });
  EXPECT_EQ(exit, 0) << "6: out of memory; negative: the child died";
}
#endif

}  // namespace
}  // namespace fenwyr::checkpoint
