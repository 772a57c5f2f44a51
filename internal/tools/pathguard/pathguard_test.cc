#include "internal/tools/pathguard/pathguard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "internal/tools/pathguard/pathguard_testing.h"
#include "internal/utils/filex/filex.h"

namespace fenwyr::pathguard {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

mode_t Mode(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// <tmp>/proj is the project root, <tmp>/outside a place the tools must never reach.
class GuardTest : public ::testing::Test {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/pathguard-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    root_ = (base_ / "proj").string();
    out_ = base_ / "outside";
    fs::create_directories(fs::path(root_) / "dir" / "sub");
    fs::create_directories(out_ / "b");
    Put(fs::path(root_) / "file.txt", "hello");
    Put(fs::path(root_) / "dir" / "inner.txt", "inner");
    Put(out_ / "secret.txt", "SECRET");
    Put(out_ / "b" / "f.txt", "SECRET");
  }
  void TearDown() override {
    SetDirectoryPolicy(nullptr);
    SetDirectoryTraversalPolicy(nullptr);
    fs::remove_all(base_);
  }
  fs::path P(const std::string& rel) const { return fs::path(root_) / rel; }

  fs::path base_;
  std::string root_;
  fs::path out_;
};

enum class Want { kContent, kUnsafe, kNotExist, kPlain };

struct ReadCase {
  const char* name;
  std::string path;
  Want want;
  std::string text;  // content, or a part of the error message
};

TEST_F(GuardTest, ReadRequestsAgainstFixtureTree) {
  fs::create_symlink("file.txt", P("link_file"));
  fs::create_symlink("dir", P("link_dir"));
  fs::create_symlink("../outside", P("link_out_rel"));
  fs::create_symlink(out_, P("link_out_abs"));
  fs::create_symlink("loop_b", P("loop_a"));
  fs::create_symlink("loop_a", P("loop_b"));
  fs::create_symlink("missing.txt", P("dangling"));
  fs::create_directories(P(".SSH"));
  Put(P(".SSH/id_rsa"), "KEY");
  fs::create_directories(P("home/.Aws"));
  Put(P("home/.Aws/credentials"), "KEY");
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0600), 0);
  std::string long_path;
  while (long_path.size() < 4096) long_path += "abcdefg/";
  long_path.resize(4096);

  const std::vector<ReadCase> cases = {
      {"plain file", "file.txt", Want::kContent, "hello"},
      {"nested file", "dir/inner.txt", Want::kContent, "inner"},
      {"file link inside the root", "link_file", Want::kContent, "hello"},
      {"directory link inside the root", "link_dir/inner.txt", Want::kContent, "inner"},
      {"dot-dot through a link", "link_dir/../file.txt", Want::kContent, "hello"},
      {"dot-dot clamped at the root", "../../file.txt", Want::kContent, "hello"},
      {"absolute path read beneath the root", "/file.txt", Want::kContent, "hello"},
      {"absolute path outside", "/etc/passwd", Want::kUnsafe, "resolve parent of /etc/passwd"},
      {"dot-dot to outside", "../outside/secret.txt", Want::kUnsafe, "resolve parent of"},
      {"relative link leaving the root", "link_out_rel/secret.txt", Want::kUnsafe,
       "resolve parent of"},
      {"absolute link leaving the root", "link_out_abs/secret.txt", Want::kUnsafe,
       "resolve parent of"},
      {"link loop", "loop_a", Want::kUnsafe, "too many links"},
      {"dangling link", "dangling", Want::kNotExist, ""},
      {"missing file", "nope.txt", Want::kNotExist, "nope.txt"},
      {"NUL byte", std::string("file.txt\0/../../outside/secret.txt", 34), Want::kUnsafe, "NUL"},
      {"4096-byte path", long_path, Want::kUnsafe, ""},
      {"case variant of a denied folder", ".SSH/id_rsa", Want::kUnsafe, "SSH 密钥"},
      {"case variant of a Linux row", "home/.Aws/credentials", Want::kUnsafe, "AWS"},
      {"directory", "dir", Want::kPlain, "tools: path is a directory"},
      {"FIFO is not read", "fifo", Want::kPlain, "tools: path is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = SecureReadFile(root_, c.path);
    switch (c.want) {
      case Want::kContent:
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->data, c.text);
        break;
      case Want::kUnsafe:
        ASSERT_FALSE(got);
        EXPECT_TRUE(IsUnsafePathError(got.error())) << got.error().message();
        EXPECT_THAT(got.error().message(), StartsWith("tools: unsafe path: "));
        EXPECT_THAT(got.error().message(), HasSubstr(c.text));
        break;
      case Want::kNotExist:
        ASSERT_FALSE(got);
        EXPECT_TRUE(base::Is(got.error(), filex::kNotExist)) << got.error().message();
        EXPECT_FALSE(IsUnsafePathError(got.error()));
        EXPECT_THAT(got.error().message(), HasSubstr(c.text));
        break;
      case Want::kPlain:
        ASSERT_FALSE(got);
        EXPECT_FALSE(IsUnsafePathError(got.error()));
        EXPECT_EQ(got.error().message(), c.text);
        break;
    }
  }
}

TEST_F(GuardTest, UnderRootIsCaseSensitiveAndSlashBound) {
  struct Case {
    const char* root;
    const char* candidate;
    bool want;
  } cases[] = {
      {"/t/proj", "/t/proj", true},
      {"/t/proj/", "/t/proj", true},
      {"/t/proj", "/t/proj/a/b", true},
      {"/t/proj", "/t/PROJ/a", false},
      {"/t/Proj", "/t/proj", false},
      {"/t/proj", "/t/projx/a", false},
      {"/t/proj", "/t/proj/../other", false},
      {"/", "/anything", true},
      {"/t/proj", "/t", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UnderRoot(c.root, c.candidate), c.want) << c.root << " " << c.candidate;
  }
}

TEST_F(GuardTest, SecureJoinClampsAndResolvesLinksBeneathTheRoot) {
  fs::create_symlink("/dir", P("abs_in"));  // an absolute target restarts at the root
  struct Case {
    const char* path;
    std::string want;
  } cases[] = {
      {"", root_},
      {"../../x", root_ + "/x"},
      {"/etc/x", root_ + "/etc/x"},
      {"abs_in/inner.txt", root_ + "/dir/inner.txt"},
      {"a//b/./c/..", root_ + "/a/b"},
      {"D:\\Windows\\win.ini", root_ + "/D:\\Windows\\win.ini"},
  };
  for (const auto& c : cases) {
    auto got = SecureJoin(root_, c.path);
    ASSERT_TRUE(got) << c.path;
    EXPECT_EQ(*got, c.want) << c.path;
  }
  EXPECT_FALSE(SecureJoin(root_ + "/../proj", "x"));
}

// Another process swaps a component for a link while the walk is under way; the hook stages the
// swap at an exact step. The walk must refuse, never read through the link.
TEST_F(GuardTest, ComponentSwappedDuringWalkIsRefused) {
  struct Case {
    const char* name;
    const char* swap_at;  // the walked prefix after which the swap happens
    std::function<void(GuardTest&)> swap;
    const char* want;
  } cases[] = {
      {"directory becomes a link out", "a",
       [](GuardTest& t) {
         fs::rename(t.P("a/b"), t.P("a/b.old"));
         fs::create_symlink(t.out_ / "b", t.P("a/b"));
       },
       "contains a symlink or reparse point"},
      {"file becomes a link out", "a/b/f.txt",
       [](GuardTest& t) {
         fs::remove(t.P("a/b/f.txt"));
         fs::create_symlink(t.out_ / "b" / "f.txt", t.P("a/b/f.txt"));
       },
       "contains a symlink or reparse point"},
      {"file replaced by another file", "a/b/f.txt",
       [](GuardTest& t) {
         Put(t.P("other"), "OTHER");
         fs::rename(t.P("other"), t.P("a/b/f.txt"));
       },
       "changed while opening"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(P("a"));
    fs::create_directories(P("a/b"));
    Put(P("a/b/f.txt"), "inside");
    int fired = 0;
    {
      testing::ScopedWalkHook hook([&](std::string_view walked) {
        if (walked == c.swap_at && fired++ == 0) c.swap(*this);
      });
      auto got = SecureReadFile(root_, "a/b/f.txt");
      ASSERT_FALSE(got) << got->data;
      EXPECT_TRUE(IsUnsafePathError(got.error())) << got.error().message();
      EXPECT_THAT(got.error().message(), HasSubstr(c.want));
    }
    EXPECT_EQ(fired, 1);
  }
}

// A whole-file read takes no more memory than the limit allows: a sparse file claiming 16 GiB is
// refused before anything is read, with an error that names the limit; a file at the limit is
// read.
TEST_F(GuardTest, AWholeFileReadIsRefusedPastItsLimit) {
  struct Case {
    const char* name;
    int64_t size;
    bool read;
  };
  const Case cases[] = {
      {"sparse-16g", int64_t{16} << 30, false},
      {"one-past", kMaxWholeFileBytes + 1, false},
      {"at-limit", kMaxWholeFileBytes, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put(P(c.name), "");
    fs::resize_file(P(c.name), static_cast<uintmax_t>(c.size));
    auto got = SecureReadFile(root_, c.name);
    if (c.read) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->data.size(), static_cast<size_t>(c.size));
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), kFileTooLarge));
    EXPECT_FALSE(IsUnsafePathError(got.error()));
    EXPECT_EQ(got.error().message(), std::string("tools: ") + c.name +
                                         " is larger than the 64 MiB limit for reading a "
                                         "file whole");
  }
}

TEST_F(GuardTest, LimitedReadOpenStatAndList) {
  auto limited = SecureReadFileLimited(root_, "file.txt", 3);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->data, "hell");  // one more than the limit tells the caller there is more
  EXPECT_EQ(SecureReadFileLimited(root_, "file.txt", -5)->data, "h");
  EXPECT_EQ(SecureReadFileLimited(root_, "file.txt", 100)->data, "hello");
  // A sparse file claiming 64 GiB: the limit bounds what is read and held.
  Put(P("sparse"), "");
  fs::resize_file(P("sparse"), 64ull << 30);
  auto sparse = SecureReadFileLimited(root_, "sparse", 10);
  ASSERT_TRUE(sparse);
  EXPECT_EQ(sparse->data, std::string(11, '\0'));
  EXPECT_EQ(sparse->info.size, int64_t{64} << 30);

  auto opened = SecureOpenFile(root_, "dir/inner.txt");
  ASSERT_TRUE(opened);
  char buf[16];
  EXPECT_EQ(*opened->file.Read(buf, sizeof buf), 5u);
  EXPECT_EQ(opened->info.size, 5);

  auto st = SecureStat(root_, "dir");
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->IsDir());
  EXPECT_EQ(st->name, "dir");
  auto root_st = SecureStat(root_, ".");
  ASSERT_TRUE(root_st);
  EXPECT_TRUE(root_st->IsDir());
  EXPECT_TRUE(base::Is(SecureStat(root_, "nope").error(), filex::kNotExist));

  fs::create_symlink("inner.txt", P("dir/ln"));
  auto entries = SecureReadDir(root_, "dir");
  ASSERT_TRUE(entries);
  std::map<std::string, uint32_t> types;
  for (const auto& e : *entries) types[e.name] = e.type;
  EXPECT_EQ(types.size(), 3u);
  EXPECT_EQ(types["sub"], static_cast<uint32_t>(S_IFDIR));
  EXPECT_EQ(types["inner.txt"], static_cast<uint32_t>(S_IFREG));
  EXPECT_EQ(types["ln"], static_cast<uint32_t>(S_IFLNK));
  auto not_dir = SecureReadDir(root_, "file.txt");
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().message(), "tools: path is not a directory");
}

TEST_F(GuardTest, AtomicWriteReplacesKeepsModeAndRefusesChangedTargets) {
  // New file; a missing directory on the way is refused, not created.
  ASSERT_TRUE(SecureWriteAtomic(root_, "dir/new.txt", "fresh", 0640, true, std::nullopt));
  EXPECT_EQ(Slurp(P("dir/new.txt")), "fresh");
  EXPECT_EQ(Mode(P("dir/new.txt")), 0640u);
  auto deep = SecureWriteAtomic(root_, "nodir/x.txt", "x", 0644, true, std::nullopt);
  ASSERT_FALSE(deep);
  EXPECT_TRUE(IsUnsafePathError(deep.error()));
  EXPECT_THAT(deep.error().message(), HasSubstr("resolve parent of nodir/x.txt"));

  // Replacing what the caller read.
  auto before = SecureStat(root_, "file.txt");
  ASSERT_TRUE(before);
  ASSERT_TRUE(SecureWriteAtomic(root_, "file.txt", "v2", 0600, false, *before));
  EXPECT_EQ(Slurp(P("file.txt")), "v2");
  EXPECT_EQ(Mode(P("file.txt")), 0600u);

  // Another process replaced the file after the caller read it: nothing is written.
  before = SecureStat(root_, "file.txt");
  Put(P("other"), "theirs");
  fs::rename(P("other"), P("file.txt"));
  auto changed = SecureWriteAtomic(root_, "file.txt", "mine", 0644, false, *before);
  ASSERT_FALSE(changed);
  EXPECT_THAT(changed.error().message(), HasSubstr("path file.txt changed before replace"));
  EXPECT_EQ(Slurp(P("file.txt")), "theirs");
  // Written in place after the caller read it: the same file, but not what the caller read.
  auto read = SecureReadFile(root_, "file.txt");
  ASSERT_TRUE(read);
  { std::ofstream(P("file.txt"), std::ios::app) << " and more"; }
  auto in_place = SecureWriteAtomic(root_, "file.txt", "mine", 0644, false, read->info);
  ASSERT_FALSE(in_place);
  EXPECT_THAT(in_place.error().message(), HasSubstr("changed before replace"));
  EXPECT_EQ(Slurp(P("file.txt")), "theirs and more");
  auto exists = SecureWriteAtomic(root_, "file.txt", "mine", 0644, true, std::nullopt);
  ASSERT_FALSE(exists);
  EXPECT_THAT(exists.error().message(), HasSubstr("changed before replace"));
  auto gone = SecureWriteAtomic(root_, "dir/vanished.txt", "x", 0644, false, *before);
  ASSERT_FALSE(gone);
  EXPECT_THAT(gone.error().message(), HasSubstr("disappeared before replace"));

  // A dangling link inside the root: the write lands on its target, inside the root.
  fs::create_symlink("made.txt", P("dangling"));
  ASSERT_TRUE(SecureWriteAtomic(root_, "dangling", "via", 0644, true, std::nullopt));
  EXPECT_EQ(Slurp(P("made.txt")), "via");
  EXPECT_TRUE(fs::is_symlink(P("dangling")));

  // Backups are owner-only whatever mode the caller asks for; no temporary file stays behind.
  ASSERT_TRUE(SecureWriteAtomic(root_, ".env.fenwyr.bak", "K=v", 0644, true, std::nullopt));
  EXPECT_EQ(Mode(P(".env.fenwyr.bak")), 0600u);
  for (const auto& e : fs::recursive_directory_iterator(root_)) {
    EXPECT_THAT(e.path().filename().string(), ::testing::Not(StartsWith(".fenwyr-write-")));
  }
}

// A directory on the way is swapped for a link out of the root while the write is under way.
// Before the re-check the write is refused; after the re-check has opened the directory, the
// write lands in the directory that was checked (now renamed), never behind the link, and the
// check after the replacement reports the change.
TEST_F(GuardTest, AtomicWriteNeverFollowsALinkSwappedIn) {
  struct Case {
    const char* name;
    const char* swap_at;
    int occurrence;
    bool written;
  } cases[] = {
      {"before the re-check", "dir/inner.txt", 1, false},
      {"during the re-check", "dir", 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(P("dir.old"));
    if (fs::is_symlink(P("dir"))) fs::remove(P("dir"));
    fs::create_directories(P("dir"));
    Put(P("dir/inner.txt"), "inner");
    int seen = 0;
    testing::ScopedWalkHook hook([&](std::string_view walked) {
      if (walked == c.swap_at && ++seen == c.occurrence) {
        fs::rename(P("dir"), P("dir.old"));
        fs::create_symlink(out_, P("dir"));
      }
    });
    auto got = SecureWriteAtomic(root_, "dir/inner.txt", "mine", 0644, false, std::nullopt);
    ASSERT_FALSE(got);
    EXPECT_TRUE(IsUnsafePathError(got.error())) << got.error().message();
    EXPECT_EQ(Slurp(P("dir.old/inner.txt")), c.written ? "mine" : "inner");
    EXPECT_FALSE(fs::exists(out_ / "inner.txt"));
    for (const auto& e : fs::directory_iterator(P("dir.old"))) {
      EXPECT_THAT(e.path().filename().string(), ::testing::Not(StartsWith(".fenwyr-write-")));
    }
  }
}

TEST_F(GuardTest, RemoveChecksIdentity) {
  auto dir = SecureRemoveFile(root_, "dir", std::nullopt);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "tools: path is a directory");

  auto before = SecureStat(root_, "file.txt");
  Put(P("other"), "theirs");
  fs::rename(P("other"), P("file.txt"));
  auto changed = SecureRemoveFile(root_, "file.txt", *before);
  ASSERT_FALSE(changed);
  EXPECT_THAT(changed.error().message(), HasSubstr("path file.txt changed before removal"));
  EXPECT_TRUE(fs::exists(P("file.txt")));

  ASSERT_TRUE(SecureRemoveFile(root_, "file.txt", std::nullopt));
  EXPECT_FALSE(fs::exists(P("file.txt")));
  EXPECT_TRUE(
      base::Is(SecureRemoveFile(root_, "file.txt", std::nullopt).error(), filex::kNotExist));
}

TEST_F(GuardTest, PolicyHooksJudgeTheRealPath) {
  std::vector<std::string> seen;
  SetDirectoryPolicy([&](const std::string& abs) -> base::Status {
    seen.push_back(abs);
    if (abs.ends_with("/dir/inner.txt")) return base::Fail("access policy: denied by user");
    return base::Ok();
  });
  fs::create_symlink("dir", P("link_dir"));
  auto got = SecureReadFile(root_, "link_dir/inner.txt");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "tools: unsafe path: access policy: denied by user");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), fs::canonical(P("dir/inner.txt")).string());
  EXPECT_TRUE(SecureReadFile(root_, "file.txt"));

  std::vector<std::string> dirs;
  SetDirectoryTraversalPolicy([&](const std::string& abs) -> base::Status {
    dirs.push_back(abs);
    return base::Fail("traversal denied");
  });
  auto walk_dir = ValidateWalkCandidate(root_, P("dir").string(), true);
  ASSERT_FALSE(walk_dir);
  EXPECT_EQ(walk_dir.error().message(), "traversal denied");
  EXPECT_TRUE(ValidateWalkCandidate(root_, P("file.txt").string(), false));
  auto outside = ValidateWalkCandidate(root_, (out_ / "secret.txt").string(), false);
  ASSERT_FALSE(outside);
  EXPECT_THAT(outside.error().message(), HasSubstr("outside the project root"));
  EXPECT_FALSE(ValidateTraversalPath(root_, "dir"));
}

// A hard link inside the project to a file of a place where secrets live reads that file: the
// file is refused by its identity, whatever its name here. Each row names the file in the fake
// home and the link made to it inside the project; the links after the first are made after the
// index of the sensitive files was built.
TEST_F(GuardTest, HardLinksToSensitiveFilesAreRefusedByIdentity) {
  const fs::path home = base_ / "home";
  fs::create_directories(home / ".ssh");
  fs::create_directories(home / ".aws");
  Put(home / ".ssh" / "id_ed25519", "KEY");
  Put(home / ".aws" / "credentials", "AWS");
  Put(out_ / "notes.txt", "plain");
  testing::ScopedSensitivePlaces places({{(home / ".ssh").string(), "SSH 密钥和配置(含私钥)"},
                                         {(home / ".aws").string(), "AWS 凭据和配置"}});
  struct Case {
    fs::path target;
    std::string link;
    const char* reason;  // nullptr: read as any file
  } cases[] = {
      {home / ".ssh" / "id_ed25519", "deploy_key", "SSH"},
      {home / ".aws" / "credentials", "dir/creds.txt", "AWS"},
      {out_ / "notes.txt", "notes.txt", nullptr},
  };
  for (const auto& c : cases) {
    fs::create_hard_link(c.target, P(c.link));
    auto read = SecureReadFile(root_, c.link);
    auto opened = SecureOpenFile(root_, c.link);
    if (c.reason == nullptr) {
      EXPECT_TRUE(read) << c.link;
      EXPECT_TRUE(opened) << c.link;
      continue;
    }
    ASSERT_FALSE(read) << c.link;
    EXPECT_TRUE(IsUnsafePathError(read.error())) << read.error().message();
    EXPECT_THAT(read.error().message(), HasSubstr(c.reason));
    EXPECT_FALSE(opened) << c.link;
    EXPECT_FALSE(SecureReadFileLimited(root_, c.link, 10)) << c.link;
  }
}

// The project's .fenwyr folder holds the checkpoints that undo the tools' changes: no tool
// writes or removes anything there. Reading stays possible.
TEST_F(GuardTest, NothingIsWrittenInsideTheClientFolder) {
  fs::create_directories(P(".fenwyr/snapshots"));
  Put(P(".fenwyr/snapshots/pre-x.tar.gz"), "archive");
  const char* paths[] = {".fenwyr/snapshots/pre-x.tar.gz", ".fenwyr/snapshots/new.json",
                         "dir/../.fenwyr/x", ".fenwyr"};
  for (const char* path : paths) {
    auto write = SecureWriteAtomic(root_, path, "x", 0644, false, std::nullopt);
    ASSERT_FALSE(write) << path;
    EXPECT_TRUE(IsUnsafePathError(write.error())) << write.error().message();
    EXPECT_THAT(write.error().message(), HasSubstr(".fenwyr"));
  }
  auto removed = SecureRemoveFile(root_, ".fenwyr/snapshots/pre-x.tar.gz", std::nullopt);
  ASSERT_FALSE(removed);
  EXPECT_TRUE(IsUnsafePathError(removed.error()));
  EXPECT_EQ(Slurp(P(".fenwyr/snapshots/pre-x.tar.gz")), "archive");
  EXPECT_TRUE(SecureReadFile(root_, ".fenwyr/snapshots/pre-x.tar.gz"));
  // A name that only begins like it is an ordinary file.
  EXPECT_TRUE(SecureWriteAtomic(root_, ".fenwyrrc", "x", 0644, true, std::nullopt));
}

// What a file tool's change would reach, refused as the tool's own read and write refuse it.
TEST_F(GuardTest, AChangeTargetIsWhatTheToolWouldChange) {
  fs::create_symlink("dir/inner.txt", P("alias.txt"));
  fs::create_symlink("dir", P("d"));
  fs::create_symlink(out_, P("out"));
  fs::create_directories(P(".fenwyr"));
  struct Case {
    std::string path;
    std::string name;  // empty: refused
    bool exists;
    std::string error;
  } cases[] = {
      {"file.txt", "file.txt", true, ""},
      {"alias.txt", "dir/inner.txt", true, ""},
      {"d/inner.txt", "dir/inner.txt", true, ""},
      {"d/new.txt", "dir/new.txt", false, ""},
      {"/dir/../file.txt", "file.txt", true, ""},
      {"dir", "", false, "tools: path is a directory"},
      {".", "", false, "tools: path is a directory"},
      {"d/../.fenwyr/x", "", false, "is inside the client's own folder .fenwyr"},
      // A link's absolute target is read beneath the root, where nothing is.
      {"out/secret.txt", "", false, "tools: unsafe path"},
      {"missing/x.txt", "", false, "resolve parent of"},
  };
  for (const auto& c : cases) {
    auto got = CheckChangeTarget(root_, c.path);
    if (c.name.empty()) {
      ASSERT_FALSE(got) << c.path;
      EXPECT_THAT(got.error().message(), HasSubstr(c.error)) << c.path;
      continue;
    }
    ASSERT_TRUE(got) << c.path << ": " << got.error().message();
    EXPECT_EQ(got->name, c.name) << c.path;
    EXPECT_EQ(got->exists, c.exists) << c.path;
  }
}

// A call's own check judges what that call's operations reach, walks included, and ends with it.
TEST_F(GuardTest, ACallPolicyJudgesTheCallsOperations) {
  std::vector<std::string> walked;
  {
    ScopedCallPolicy policy([](const std::string& abs) -> base::Status {
      if (abs.ends_with("/dir/inner.txt")) return base::Fail("拒绝：命中权限规则 \"private\"");
      return base::Ok();
    });
    EXPECT_TRUE(DirectoryPolicyInstalled());
    auto read = SecureReadFile(root_, "dir/inner.txt");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "tools: unsafe path: 拒绝：命中权限规则 \"private\"");
    EXPECT_FALSE(SecureStat(root_, "dir/inner.txt"));
    EXPECT_FALSE(SecureWriteAtomic(root_, "dir/inner.txt", "x", 0644, false, std::nullopt));
    EXPECT_TRUE(SecureReadFile(root_, "file.txt"));
    const WalkedEntryChecker checker;
    std::thread other([&] {  // a walk's worker thread
      EXPECT_FALSE(checker.Check(fs::canonical(P("dir/inner.txt")).string(), false));
      EXPECT_TRUE(checker.Check(fs::canonical(P("file.txt")).string(), false));
    });
    other.join();
  }
  EXPECT_FALSE(DirectoryPolicyInstalled());
  EXPECT_TRUE(SecureReadFile(root_, "dir/inner.txt"));
}

// A mount point inside the root counts like a link. The mount is made in a user and mount
// namespace of a child process; where the system allows no such namespace the test is skipped.
TEST_F(GuardTest, MountPointInsideTheRootIsRefused) {
  fs::create_directories(P("mnt"));
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto write_file = [](const char* path, const std::string& text) {
      std::ofstream f(path);
      f << text;
      return static_cast<bool>(f);
    };
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(77);
    write_file("/proc/self/setgroups", "deny");
    if (!write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1") ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(out_.c_str(), P("mnt").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(77);
    }
    auto read = SecureReadFile(root_, "mnt/secret.txt");
    auto write = SecureWriteAtomic(root_, "mnt/new.txt", "x", 0644, true, std::nullopt);
    const bool refused = !read && IsUnsafePathError(read.error()) &&
                         read.error().message().ends_with("contains a symlink or reparse point") &&
                         !write && IsUnsafePathError(write.error()) &&
                         !fs::exists(out_ / "new.txt");
    ::_exit(refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no user and mount namespaces here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The root's descriptor is reused only while the root's path names the same directory.
TEST_F(GuardTest, ReplacedRootIsOpenedAfresh) {
  ASSERT_EQ(SecureReadFile(root_, "file.txt")->data, "hello");
  fs::rename(root_, base_ / "proj.old");
  fs::create_directories(root_);
  Put(P("file.txt"), "new root");
  ASSERT_EQ(SecureReadFile(root_, "file.txt")->data, "new root");
  fs::remove_all(root_);
  fs::create_directory_symlink(out_, root_);
  auto got = SecureReadFile(root_, "secret.txt");
  ASSERT_TRUE(got);  // a root that is a link is taken where it leads
  EXPECT_EQ(got->data, "SECRET");
}

TEST(SensitiveLocations, TableRowsAndOwnFolders) {
  const std::string data = "/home/u/.config/Fenwyr";
  const std::string cred = "/home/u/.fenwyr";
  struct Case {
    const char* path;
    const char* reason;  // part of the reason, or nullptr when not sensitive
  } cases[] = {
      {"C:/Users/u/AppData/Local/Google/Chrome/User Data/Default/Login Data", "Chrome"},
      {"/home/u/.ssh/id_ed25519", "SSH"},
      {"/home/u/.ssh", nullptr},  // the folder itself: names only
      {"/home/u/.SSH/id_rsa", "SSH"},
      {"/home/u/.mozilla/firefox/x.default/logins.json", "Firefox"},
      {"/home/u/.config/google-chrome/Default/Cookies", "Chrome"},
      {"/home/u/.config/chromium/Default/Login Data", "Chromium"},
      {"/home/u/.config/BraveSoftware/Brave-Browser/Default/Cookies", "Brave"},
      {"/home/u/.gnupg/private-keys-v1.d/k.key", "GnuPG"},
      {"/home/u/.local/share/keyrings/login.keyring", "密钥环"},
      {"/home/u/.password-store/mail.gpg", "pass"},
      {"/home/u/.aws/credentials", "AWS"},
      {"/home/u/.kube/config", "Kubernetes"},
      {"/home/u/.docker/config.json", "Docker"},
      {"/home/u/.docker/daemon.json", nullptr},
      {"/home/u/.netrc", ".netrc"},
      {"/home/u/.config/Fenwyr/fenwyr.db", "Fenwyr 应用数据"},
      {"/home/u/.config/Fenwyr", "Fenwyr 应用数据"},
      {"/home/u/.config/Fenwyr-other/x", nullptr},
      {"/home/u/.fenwyr/credentials.bin", "Fenwyr 登录凭据"},
      {"/home/u/proj/.fenwyr/snapshots/x.json", nullptr},  // a project's own folder
      {"/home/u/AppData/x/coins.wallet", "钱包"},
      {"/home/u/AppData/x/wallet.dat", nullptr},
      {"/home/u/proj/src/main.cc", nullptr},
  };
  for (const auto& c : cases) {
    auto got = testing::SensitiveReasonFor(c.path, data, cred);
    if (c.reason == nullptr) {
      EXPECT_FALSE(got) << c.path << ": " << got.value_or("");
    } else {
      ASSERT_TRUE(got) << c.path;
      EXPECT_THAT(*got, HasSubstr(c.reason)) << c.path;
    }
  }
}

}  // namespace
}  // namespace fenwyr::pathguard
