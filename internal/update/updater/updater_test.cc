// The staging, the swap, the process entry's rollback and the desktop module carried in the
// executable, over a pretend installation in a temporary folder. Nothing here executes a file:
// the pretend executables are not executable, so the entry's run of the old version fails and
// says so instead of replacing the test.

#include "internal/update/updater/updater.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include "internal/base/json.h"
#include "internal/utils/filex/filex.h"
#include "tests/support/support.h"

namespace fenwyr::updater {
namespace {

using ::testing::HasSubstr;

std::string Read(const std::string& path) {
  auto r = filex::ReadFile(path);
  return r ? *r : "<missing>";
}

void Write(const std::string& path, const std::string& data, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  ::chmod(path.c_str(), mode);
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The release's stand-in built beside this test: run with --version, it prints what
// FENWYR_TEST_PRINTED_VERSION says.
std::string VersionHelper() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().string() +
         "/fenwyr_updater_version_helper";
}

// An ELF file (a copy of the release's stand-in) that carries `module` in the desktop module's
// section, or no such section when `module` is empty.
std::string MakeELF(const std::string& dir, const std::string& name, const std::string& module) {
  std::string out = dir + "/" + name;
  if (module.empty()) {
    std::filesystem::copy_file(VersionHelper(), out,
                               std::filesystem::copy_options::overwrite_existing);
    return out;
  }
  Write(dir + "/payload", module);
  auto r = testsupport::RunProgram(
      {"objcopy", "--add-section", std::string(kDesktopModuleSection) + "=" + dir + "/payload",
       "--set-section-flags", std::string(kDesktopModuleSection) + "=noload,readonly",
       VersionHelper(), out});
  EXPECT_TRUE(r && r->exit_status == 0) << (r ? r->err : r.error().message());
  return out;
}

class InstallTest : public ::testing::Test {
 public:
  void SetUp() override {
    exe_ = tmp_.path() + "/fenwyr";
    module_ = tmp_.path() + "/fenwyr-desktop.so";
    Write(exe_, "exe 0.9.0");
    Write(module_, "module 0.9.0");
  }
  std::string Record() { return TrialRecordPath(exe_); }
  base::Json RecordJson() {
    auto j = base::ParseJSON(Read(Record()));
    return j ? *j : base::Json();
  }
  // A swap of both files, staged with the new contents.
  base::Status SwapNew() {
    Write(exe_ + ".new", "exe 1.0.0", 0755);
    Write(module_ + ".new", "module 1.0.0", 0755);
    return Swap({{module_, module_ + ".new"}, {exe_, exe_ + ".new"}}, Record(), "0.9.0", "1.0.0");
  }
  // The record as a swap by another process `pid` left it; by default that process is the one
  // now running under `pid`.
  void SetRecord(std::string_view state, int64_t pid,
                 const std::optional<std::string>& process = std::nullopt) {
    base::Json j = RecordJson();
    j["state"] = state;
    j["pid"] = pid;
    j["process"] = process.value_or(ProcessIdentity(pid));
    Write(Record(), base::WriteJSON(j));
  }
  EntryResult Enter() {
    char arg0[] = "fenwyr";
    char* argv[] = {arg0, nullptr};
    return AtProcessEntryFor(exe_, 1, argv);
  }
  // A pid that no process has: one that has just exited.
  static int64_t GonePid() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
  }

  testsupport::TempDir tmp_;
  std::string exe_, module_;
};

TEST_F(InstallTest, SwapKeepsTheOldFilesAndRecordsTheSwap) {
  ASSERT_TRUE(SwapNew());
  EXPECT_EQ(Read(exe_), "exe 1.0.0");
  EXPECT_EQ(Read(module_), "module 1.0.0");
  EXPECT_EQ(Read(exe_ + ".old"), "exe 0.9.0");
  EXPECT_EQ(Read(module_ + ".old"), "module 0.9.0");
  EXPECT_FALSE(Exists(exe_ + ".new"));
  struct stat st {};
  ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  const base::Json r = RecordJson();
  EXPECT_EQ(r["state"], "swapped");
  EXPECT_EQ(r["to"], "1.0.0");
  EXPECT_EQ(r["pid"], ::getpid());
  ASSERT_EQ(r["files"].size(), 2u);

  // A second update replaces the one rollback kept.
  Write(exe_ + ".new", "exe 1.1.0", 0755);
  ASSERT_TRUE(Swap({{exe_, exe_ + ".new"}}, Record(), "1.0.0", "1.1.0"));
  EXPECT_EQ(Read(exe_ + ".old"), "exe 1.0.0");
}

TEST_F(InstallTest, AFailedSwapLeavesTheInstalledVersionAndSaysWhy) {
  struct Case {
    const char* what;
    std::function<void(InstallTest&)> stage;
    const char* message;
  };
  const Case cases[] = {
      {"the executable was never staged",
       [](InstallTest& t) { Write(t.module_ + ".new", "module 1.0.0"); }, "staged"},
      // The module goes in first; the executable's rename fails and the module goes back.
      {"the executable cannot take its place",
       [](InstallTest& t) {
         Write(t.module_ + ".new", "module 1.0.0");
         std::filesystem::create_directory(t.exe_ + ".new");
       },
       "replace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.stage(*this);
    auto st =
        Swap({{module_, module_ + ".new"}, {exe_, exe_ + ".new"}}, Record(), "0.9.0", "1.0.0");
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), HasSubstr(c.message));
    EXPECT_THAT(st.error().message(), HasSubstr("unchanged"));
    EXPECT_EQ(Read(exe_), "exe 0.9.0");
    EXPECT_EQ(Read(module_), "module 0.9.0");
    EXPECT_EQ(Read(module_ + ".new"), "module 1.0.0") << "the release stays staged for a retry";
    EXPECT_FALSE(Exists(Record()));
    std::filesystem::remove_all(exe_ + ".new");
    std::filesystem::remove_all(module_ + ".new");
  }
}

TEST_F(InstallTest, TheRelaunchedVersionIsOnTrialUntilItCommits) {
  ASSERT_TRUE(SwapNew());
  SetRecord("swapped", GonePid());
  const EntryResult entry = Enter();
  EXPECT_TRUE(entry.trial);
  EXPECT_EQ(entry.to_version, "1.0.0");
  EXPECT_EQ(RecordJson()["state"], "starting");
  // While this start is on trial, another start of the install leaves it alone.
  {
    std::thread other([&] { EXPECT_FALSE(Enter().trial); });
    other.join();
    EXPECT_EQ(RecordJson()["state"], "starting");
  }
  CommitStart();
  EXPECT_FALSE(Exists(Record()));
  EXPECT_EQ(Read(exe_), "exe 1.0.0");
  EXPECT_EQ(Read(exe_ + ".old"), "exe 0.9.0") << "one rollback stays";
  EXPECT_FALSE(Enter().trial);
}

TEST_F(InstallTest, AStartThatNeverCameUpIsRolledBackAndNotOfferedAgain) {
  ASSERT_TRUE(SwapNew());
  SetRecord("starting", GonePid());
  const EntryResult entry = Enter();
  EXPECT_FALSE(entry.trial);
  EXPECT_EQ(entry.rolled_back_version, "1.0.0");
  EXPECT_EQ(Read(exe_), "exe 0.9.0");
  EXPECT_EQ(Read(module_), "module 0.9.0");
  EXPECT_EQ(RecordJson()["state"], "failed");
  EXPECT_EQ(FailedVersion(exe_), "1.0.0");
  // The old executable runs in this process's place; this one is not executable.
  EXPECT_THAT(entry.error, HasSubstr("could not run " + exe_));
  EXPECT_FALSE(Enter().trial) << "a failed record changes nothing more";
  EXPECT_EQ(Read(exe_), "exe 0.9.0");
}

// The watcher the old version leaves at a relaunch: a new version that ends before it commits is
// put back, however early it failed (here before any of its own code ran); one that commits is
// left in place.
TEST_F(InstallTest, TheOldVersionsWatcherPutsBackANewOneThatEndedBeforeCommitting) {
  for (const bool commits : {false, true}) {
    SCOPED_TRACE(commits ? "committed" : "ended");
    ASSERT_TRUE(SwapNew());
    SetRecord("swapped", GonePid());
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::thread watcher([&] { WatchTrial({.fd = fds[0], .record = Record()}); });
    if (commits) {
      ASSERT_EQ(::setenv("FENWYR_UPDATE_TRIAL_FD", std::to_string(fds[1]).c_str(), 1), 0);
      EXPECT_TRUE(Enter().trial);
      EXPECT_EQ(std::getenv("FENWYR_UPDATE_TRIAL_FD"), nullptr);
      CommitStart();
    } else {
      ::close(fds[1]);
    }
    watcher.join();
    EXPECT_EQ(Read(exe_), commits ? "exe 1.0.0" : "exe 0.9.0");
    EXPECT_EQ(Read(module_), commits ? "module 1.0.0" : "module 0.9.0");
    EXPECT_EQ(FailedVersion(exe_), commits ? "" : "1.0.0");
    EXPECT_EQ(Exists(Record()), !commits);
  }
}

// The user stops the new version before it came up: the old one goes back, but the release is
// not refused; the next start would offer it again. The same holds when no watcher saw it.
TEST_F(InstallTest, AStopByTheUserBeforeTheCommitRollsBackWithoutRefusing) {
  for (const bool watched : {true, false}) {
    SCOPED_TRACE(watched ? "watched" : "no watcher");
    ASSERT_TRUE(SwapNew());
    SetRecord("swapped", GonePid());
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::thread watcher;
    if (watched) {
      watcher = std::thread([&] { WatchTrial({.fd = fds[0], .record = Record()}); });
    } else {
      ::close(fds[0]);
    }
    ASSERT_EQ(::setenv("FENWYR_UPDATE_TRIAL_FD", std::to_string(fds[1]).c_str(), 1), 0);
    ASSERT_TRUE(Enter().trial);
    EndTrialByUserStop();
    if (watched) {
      watcher.join();
    } else {
      EXPECT_EQ(RecordJson()["state"], "stopped");
      Enter();
    }
    EXPECT_EQ(Read(exe_), "exe 0.9.0");
    EXPECT_EQ(Read(module_), "module 0.9.0");
    EXPECT_EQ(FailedVersion(exe_), "");
    EXPECT_FALSE(Exists(Record()));
  }
}

// A new version that neither commits nor ends is killed at its deadline, put back and refused,
// and the old one is started again with the arguments and the hand-off of the version before.
TEST_F(InstallTest, ANewVersionPastItsDeadlineIsEndedAndTheOldOneStartsAgain) {
  ASSERT_TRUE(SwapNew());
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const pid_t hung = ::fork();
  if (hung == 0) {
    for (;;) ::pause();
  }
  ::close(fds[1]);
  // Its pipe's other end went with the fork; the record names it as the process that swapped.
  SetRecord("starting", hung);
  // The old version here is a script that says how it was started.
  const std::string started = tmp_.path() + "/started";
  Write(exe_ + ".old",
        "#!/bin/sh\nprintf '%s ' \"$1\" > " + started +
            "\ncat <&\"$FENWYR_UPDATE_HANDOFF_FD\" >> " + started + "\n",
        0755);
  WatchTrial({.fd = fds[0],
              .record = Record(),
              .deadline = std::chrono::milliseconds(1),
              .argv = {"fenwyr", "--browser"},
              .handed_down = "handed"});
  int status = 0;
  ASSERT_EQ(::waitpid(hung, &status, 0), hung);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(Read(module_), "module 0.9.0");
  EXPECT_EQ(FailedVersion(exe_), "1.0.0");
  // Started as this process's child here; it ends once it has written.
  ASSERT_GT(::waitpid(-1, &status, 0), 0);
  const std::string said = Read(started);
  EXPECT_THAT(said, ::testing::StartsWith("--browser "));
  EXPECT_THAT(said, ::testing::EndsWith("handed"));
}

TEST_F(InstallTest, AnInterruptedSwapIsPutRightByTheNextStart) {
  // The module went in, then the process died before the executable's turn.
  ASSERT_TRUE(SwapNew());
  SetRecord("swapping", GonePid());
  ASSERT_EQ(::rename((exe_ + ".old").c_str(), exe_.c_str()), 0);
  ASSERT_EQ(::link(exe_.c_str(), (exe_ + ".old").c_str()), 0);
  const EntryResult entry = Enter();
  EXPECT_EQ(entry.rolled_back_version, "");
  EXPECT_EQ(Read(exe_), "exe 0.9.0");
  EXPECT_EQ(Read(module_), "module 0.9.0");
  EXPECT_FALSE(Exists(Record()));
}

TEST_F(InstallTest, ASwapStillUnderWayInAnotherProcessIsLeftAlone) {
  ASSERT_TRUE(SwapNew());
  for (const char* state : {"swapping", "swapped"}) {
    SCOPED_TRACE(state);
    SetRecord(state, ::getppid());
    const EntryResult entry = Enter();
    EXPECT_FALSE(entry.trial);
    EXPECT_EQ(RecordJson()["state"], state);
    EXPECT_EQ(Read(exe_), "exe 1.0.0");
  }
  // So is an install whose folder another start holds.
  SetRecord("starting", GonePid());
  const int dir = ::open(tmp_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::flock(dir, LOCK_EX), 0);
  Enter();
  EXPECT_EQ(RecordJson()["state"], "starting");
  ::close(dir);
}

// The process that swapped died (a crash, a power cut) and its pid now belongs to another
// process: the swap is not under way, and the next start finishes it as it would any other.
TEST_F(InstallTest, APidTakenOverByAnotherProcessIsNotTheSwap) {
  const std::string swapper = ProcessIdentity(::getpid());
  ASSERT_FALSE(swapper.empty());
  EXPECT_NE(ProcessIdentity(::getppid()), swapper);

  ASSERT_TRUE(SwapNew());
  SetRecord("swapping", ::getppid(), swapper);
  ASSERT_EQ(::rename((exe_ + ".old").c_str(), exe_.c_str()), 0);
  ASSERT_EQ(::link(exe_.c_str(), (exe_ + ".old").c_str()), 0);
  Enter();
  EXPECT_EQ(Read(exe_), "exe 0.9.0");
  EXPECT_EQ(Read(module_), "module 0.9.0") << "the half-done swap is put back";
  EXPECT_FALSE(Exists(Record()));

  ASSERT_TRUE(SwapNew());
  SetRecord("swapped", ::getppid(), swapper);
  EXPECT_TRUE(Enter().trial) << "the new version's first start is on trial";
  EXPECT_EQ(RecordJson()["state"], "starting");
  CommitStart();
}

TEST(ELFSectionTest, TheModuleSectionIsReadBackExactly) {
  testsupport::TempDir tmp;
  const std::string payload = std::string(
                                  "\x7f"
                                  "ELF module",
                                  10) +
                              std::string(70000, 'm');
  const std::string with = MakeELF(tmp.path(), "with", payload);
  auto r = ReadELFSection(with, kDesktopModuleSection);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(**r, payload);

  const std::string without = MakeELF(tmp.path(), "without", "");
  r = ReadELFSection(without, kDesktopModuleSection);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->has_value());

  Write(tmp.path() + "/text", "#!/bin/sh\necho not elf\n");
  EXPECT_FALSE(ReadELFSection(tmp.path() + "/text", kDesktopModuleSection));
  // Cut before its section headers (at the end of the file).
  const std::string bytes = Read(with);
  Write(tmp.path() + "/cut", bytes.substr(0, bytes.size() / 2));
  r = ReadELFSection(tmp.path() + "/cut", kDesktopModuleSection);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("out of the file"));
}

// A provider that "downloads" a prepared file.
class FakeProvider : public Provider {
 public:
  std::string Name() const override { return "fake"; }
  base::Result<std::optional<Release>> Check(const base::Context&, const CheckRequest& r) override {
    request = r;
    return release;
  }
  base::Status Download(const base::Context&, const Release&, const std::string& out,
                        const ByteProgress&) override {
    if (!error.empty()) return base::Fail(error);
    std::filesystem::copy_file(artifact, out, std::filesystem::copy_options::overwrite_existing);
    return base::Ok();
  }
  std::optional<Release> release;
  std::string artifact;
  base::Error error;
  CheckRequest request;
};

class UpdaterTest : public InstallTest {
 public:
  void SetUp() override {
    InstallTest::SetUp();
    provider_ = std::make_shared<FakeProvider>();
    provider_->release = Release{"1.0.0", 100, std::nullopt, nullptr};
    provider_->artifact = MakeELF(tmp_.path(), "artifact", "module 1.0.0");
    updater_ = std::make_unique<Updater>(Options{Install{exe_, module_}, [this] { quits_++; }});
    ASSERT_TRUE(updater_->Init({"0.9.0", provider_, "", ""}));
    ASSERT_EQ(::setenv("FENWYR_TEST_PRINTED_VERSION", "fenwyr 1.0.0", 1), 0);
  }
  std::shared_ptr<FakeProvider> provider_ = std::make_shared<FakeProvider>();
  std::unique_ptr<Updater> updater_;
  std::atomic<int> quits_{0};
};

TEST_F(UpdaterTest, ChecksStagesAndSwapsTheRelease) {
  auto found = updater_->Check({});
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ(provider_->request.current_version, "0.9.0");
  EXPECT_EQ(provider_->request.platform, "linux");
  EXPECT_EQ(updater_->State(), "available");
  EXPECT_EQ(updater_->DownloadedPath(), "");
  ASSERT_TRUE(updater_->DownloadAndInstall({}));
  EXPECT_EQ(updater_->State(), "ready");
  EXPECT_EQ(updater_->DownloadedPath(), exe_ + ".new");
  EXPECT_EQ(Read(module_ + ".new"), "module 1.0.0") << "the module comes out of the executable";
  struct stat st {};
  ASSERT_EQ(::stat((module_ + ".new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(Read(exe_), "exe 0.9.0") << "staged beside, not in place";

  ASSERT_TRUE(updater_->Restart({}));
  EXPECT_EQ(quits_, 1);
  EXPECT_TRUE(RelaunchPending());
  EXPECT_EQ(updater_->State(), "restarting");
  EXPECT_EQ(Read(module_), "module 1.0.0");
  EXPECT_EQ(Read(exe_), Read(provider_->artifact));
  EXPECT_EQ(Read(exe_ + ".old"), "exe 0.9.0");
  EXPECT_EQ(RecordJson()["state"], "swapped");
}

TEST_F(UpdaterTest, SkippedAndFailedVersionsAreNotOffered) {
  updater_->SkipVersion(" v1.0.0 ");
  auto found = updater_->Check({});
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->has_value());
  EXPECT_FALSE(updater_->DownloadAndInstall({}));
  updater_->SkipVersion("");
  ASSERT_TRUE(updater_->Check({})->has_value());

  // A version whose start failed earlier: the check says so rather than that nothing is newer.
  Write(Record(), R"({"state":"failed","from":"0.9.0","to":"1.0.0","pid":1,"files":[]})");
  Updater again(Options{Install{exe_, module_}, nullptr});
  ASSERT_TRUE(again.Init({"0.9.0", provider_, "", ""}));
  auto refused = again.Check({});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("1.0.0"));
  EXPECT_THAT(refused.error().message(), HasSubstr("rolled back"));
  EXPECT_EQ(again.State(), "idle");
  EXPECT_FALSE(again.DownloadAndInstall({}));
  provider_->release->version = "1.0.1";
  EXPECT_TRUE(again.Check({})->has_value()) << "a later one is";
}

// A kill while a download was tried with --version leaves it beside the install: the next start
// removes it, unless a download in another process still holds it; a link there loses only its
// name.
TEST_F(UpdaterTest, WhatADownloadLeftGoesAtTheNextStartUnlessHeld) {
  const std::string next = exe_ + ".new.next", next_module = module_ + ".new.next";
  const std::string elsewhere = tmp_.path() + "/elsewhere";
  auto start = [&] {
    Updater u(Options{Install{exe_, module_}, nullptr});
    ASSERT_TRUE(u.Init({"0.9.0", provider_, "", ""}));
  };
  Write(next, "left");
  Write(next_module, "left");
  start();
  EXPECT_FALSE(Exists(next));
  EXPECT_FALSE(Exists(next_module));

  Write(next, "being tried");
  Write(elsewhere, "not ours");
  std::filesystem::create_symlink(elsewhere, next_module);
  const int held = ::open(next.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  start();
  EXPECT_EQ(Read(next), "being tried");
  EXPECT_FALSE(std::filesystem::is_symlink(next_module));
  EXPECT_EQ(Read(elsewhere), "not ours");
  ::close(held);
  start();
  EXPECT_FALSE(Exists(next));
}

TEST_F(UpdaterTest, NothingHalfStagedStays) {
  struct Case {
    const char* what;
    std::function<void(UpdaterTest&)> arrange;
    const char* message;
  };
  const Case cases[] = {
      {"the download fails",
       [](UpdaterTest& t) { t.provider_->error = base::Error::New("selfupdate: bad signature"); },
       "selfupdate: bad signature"},
      {"the release carries no desktop module",
       [](UpdaterTest& t) { t.provider_->artifact = MakeELF(t.tmp_.path(), "bare", ""); },
       "carries no desktop module"},
      // Needs a library this system lacks: its loader gives up after the exec has succeeded, so
      // every later start would fail before the code that puts the old version back.
      {"the release does not start here",
       [](UpdaterTest& t) {
         std::string elf = Read(t.provider_->artifact);
         const std::string libc("libc.so.6\0", 10);
         size_t at = elf.find(libc);
         ASSERT_NE(at, std::string::npos);
         for (; at != std::string::npos; at = elf.find(libc, at)) elf.replace(at, 4, "libq");
         Write(t.provider_->artifact, elf, 0755);
       },
       "does not start on this system"},
      // Installed, it would be offered its own release again and show the wrong version.
      {"the release says it is the version before",
       [](UpdaterTest&) { ::setenv("FENWYR_TEST_PRINTED_VERSION", "fenwyr 0.9.0", 1); },
       "does not say it is version 1.0.0"},
      {"the release says it is a later one",
       [](UpdaterTest&) { ::setenv("FENWYR_TEST_PRINTED_VERSION", "fenwyr 1.0.0.1", 1); },
       "does not say it is version 1.0.0"},
      {"the release says nothing", [](UpdaterTest&) { ::unsetenv("FENWYR_TEST_PRINTED_VERSION"); },
       "does not say it is version 1.0.0"},
  };
  // And when a release was staged before the download that fails, that one stays staged.
  for (const bool staged_before : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (staged_before ? ", one staged before" : ""));
      std::filesystem::remove_all(tmp_.path());
      std::filesystem::create_directories(tmp_.path());
      SetUp();
      std::string staged;
      if (staged_before) {
        ASSERT_TRUE(updater_->Check({}));
        ASSERT_TRUE(updater_->DownloadAndInstall({}));
        staged = Read(exe_ + ".new");
      }
      c.arrange(*this);
      ASSERT_TRUE(updater_->Check({}));
      auto st = updater_->DownloadAndInstall({});
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().message(), HasSubstr(c.message));
      std::set<std::string> names;
      for (const auto& e : std::filesystem::directory_iterator(tmp_.path())) {
        names.insert(e.path().filename().string());
      }
      EXPECT_EQ(names.count("fenwyr.new.next") + names.count("fenwyr-desktop.so.new.next"), 0u);
      EXPECT_EQ(Read(exe_), "exe 0.9.0");
      if (staged_before) {
        EXPECT_EQ(updater_->State(), "ready");
        EXPECT_EQ(updater_->DownloadedPath(), exe_ + ".new");
        EXPECT_EQ(Read(exe_ + ".new"), staged);
        EXPECT_EQ(Read(module_ + ".new"), "module 1.0.0");
      } else {
        EXPECT_EQ(updater_->State(), "available");
        EXPECT_FALSE(Exists(exe_ + ".new"));
        EXPECT_FALSE(Exists(module_ + ".new"));
        EXPECT_FALSE(updater_->Restart({}));
      }
    }
  }
}

TEST_F(UpdaterTest, AnUninitialisedUpdaterRefuses) {
  Updater bare(Options{Install{exe_, ""}, nullptr});
  EXPECT_EQ(bare.State(), "uninitialized");
  auto r = bare.Check({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "updater: not initialized");
  EXPECT_FALSE(bare.Init({"0.9.0", nullptr, "", ""}));
  EXPECT_FALSE(bare.Init({" ", provider_, "", ""}));
}

TEST(InstallWritableTest, EveryFolderOfTheInstallMustTakeAFile) {
  testsupport::TempDir tmp;
  EXPECT_TRUE(InstallWritable({tmp.path() + "/fenwyr", tmp.path() + "/lib/x.so"}).ok == false);
  std::filesystem::create_directory(tmp.path() + "/lib");
  const Writable w = InstallWritable({tmp.path() + "/fenwyr", tmp.path() + "/lib/x.so"});
  EXPECT_TRUE(w.ok);
  EXPECT_EQ(w.reason, "");
  const Writable system = InstallWritable({"/proc/self/fenwyr", ""});
  EXPECT_FALSE(system.ok);
  EXPECT_EQ(system.reason, "installation_directory_not_writable");
  // Nothing is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()),
                          std::filesystem::directory_iterator()),
            1);
}

}  // namespace
}  // namespace fenwyr::updater
