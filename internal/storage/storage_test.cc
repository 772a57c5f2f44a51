/*
 * Exercises the settings file, the instance lock, the size count and the database holder against
 * real files in temporary directories. The settings tests point the data directory at such a
 * directory through the environment, so LoadConfig and the default path resolve inside it. Lock
 * and size tests pass their paths directly, and the holder test needs no files.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "internal/storage/config.h"
#include "internal/storage/db.h"
#include "internal/storage/instance_lock.h"
#include "internal/storage/storage_testing.h"
#include "internal/utils/filex/filex.h"

namespace fenwyr::storage {
namespace {

using testing::WriteText;

// If stat fails, the zeroed struct gives mode 0, which matches none of the modes expected here.
int Mode(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return static_cast<int>(st.st_mode & 0777);
}

TEST(ConfigTest, MissingOrDamagedFileMeansTheDefaultPath) {
  testing::TempDir dir;
  testing::ScopedAppData env(dir.path());
  const std::string want = dir.path() + "/Fenwyr/fenwyr.db";
  // The null entry, meaning no file, must stay first: later entries leave storage.json behind in
  // the shared directory.
  for (const char* content :
       {static_cast<const char*>(nullptr), "{not json", R"({"dataPath":5})"}) {
    if (content != nullptr) {
      ASSERT_TRUE(filex::EnsureDir(dir.path() + "/Fenwyr"));
      WriteText(dir.path() + "/Fenwyr/storage.json", content);
    }
    auto cfg = LoadConfig();
    ASSERT_TRUE(cfg);
    EXPECT_EQ((*cfg)->Get().data_path, "");
    EXPECT_EQ(*(*cfg)->EffectiveDBPath(), want) << (content ? content : "missing");
  }
}

TEST(ConfigTest, SetAndResetRewriteTheFile) {
  testing::TempDir dir;
  testing::ScopedAppData env(dir.path());
  auto cfg = LoadConfig();
  ASSERT_TRUE(cfg);
  ASSERT_TRUE((*cfg)->SetDataPath("/data/x.db"));
  const std::string file = dir.path() + "/Fenwyr/storage.json";
  EXPECT_EQ(*filex::ReadFile(file), "{\n  \"dataPath\": \"/data/x.db\"\n}");
  EXPECT_EQ(Mode(file), 0600);
  EXPECT_EQ(Mode(dir.path() + "/Fenwyr"), 0700);
  // A second LoadConfig starts from the disk, so this shows the path was saved and not just
  // remembered by cfg.
  EXPECT_EQ(*(*LoadConfig())->EffectiveDBPath(), "/data/x.db");

  ASSERT_TRUE((*cfg)->ResetDataPath());
  // An empty path is left out of the document, so no key remains.
  EXPECT_EQ(*filex::ReadFile(file), "{}");
}

TEST(InstanceLockTest, SecondHolderFailsUntilTheFirstIsGone) {
  testing::TempDir dir;
  const std::string data = dir.Join("Fenwyr");
  {
    auto first = AcquireInstanceLock(data);
    ASSERT_TRUE(first) << first.error().message();
    // flock locks belong to the open file, not the process, so a second open here conflicts just
    // as another process would.
    auto second = AcquireInstanceLock(data);
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().message().find("another instance of Fenwyr is already running"),
              std::string::npos);
  }
  // Leaving the block destroyed the first lock, which closed its descriptor.
  EXPECT_TRUE(AcquireInstanceLock(data));
}

TEST(InstanceLockTest, DataDirectoryIsOwnerOnlyAndOurs) {
  testing::TempDir dir;
  const std::string data = dir.Join("Fenwyr");
  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
  // The umask can trim the mode given to mkdir but not the one given to chmod, so the directory is
  // surely open here.
  ASSERT_EQ(::chmod(data.c_str(), 0777), 0);
  { ASSERT_TRUE(AcquireInstanceLock(data)); }
  EXPECT_EQ(Mode(data), 0700);

  // A folder of another user is not used at all; only root can make one here.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
  ASSERT_EQ(::chown(data.c_str(), 4242, 4242), 0);
  // The mode is already 0700 by now, so ownership alone causes the refusal.
  auto refused = AcquireInstanceLock(data);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("owned by another user"), std::string::npos)
      << refused.error().message();
}

TEST(FileSizeTest, CountsCompanionFilesWhenPresent) {
  testing::TempDir dir;
  const std::string db = dir.Join("a.db");
  // None of the three files exists yet, which counts as 0 and not as an error.
  EXPECT_EQ(*FileSize(db), 0);
  WriteText(db, std::string(100, 'x'));
  EXPECT_EQ(*FileSize(db), 100);
  WriteText(db + "-wal", std::string(20, 'x'));
  WriteText(db + "-shm", std::string(3, 'x'));
  // 100 for the database, 20 for the log and 3 for the shared-memory file.
  EXPECT_EQ(*FileSize(db), 123);
}

TEST(HolderTest, SwapReturnsWhatCurrentGaveBefore) {
  // Null connections are enough, since the holder only passes pointers around.
  auto a = std::make_shared<DB>(nullptr, "a");
  auto b = std::make_shared<DB>(nullptr, "b");
  Holder h(a);
  auto before = h.Current();
  EXPECT_EQ(h.Swap(b), before);
  EXPECT_EQ(h.Current(), b);
  EXPECT_TRUE(a->Close());  // a DB without a connection closes as a no-op
}

}  // namespace
}  // namespace fenwyr::storage
