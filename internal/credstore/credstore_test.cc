/*
 * Runs the store against real files in a temporary home folder, one folder per test. The fixture
 * points HOME there and empties the key cache, and a ResetForTesting inside a test plays the part
 * of a process restart, since only then is the key file read again. Many tests go around the
 * store: they write key and credentials files by hand, loosen modes, or swap owners and links, and
 * then check what Load, Save or Update makes of them. Full supplies a record with every field set,
 * and DiskJSON opens the stored file without the store's help.
 */
#include "internal/credstore/credstore.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/base/timeutil.h"
#include "internal/utils/cryptox/cryptox.h"

namespace fenwyr::credstore {
namespace {

namespace fs = std::filesystem;

// A missing file reads as an empty string, so the comparison that follows fails instead of this
// helper.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& p, std::string_view data) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

// The mask drops the file type bits, leaving values that compare directly with 0600 or 0700.
mode_t Mode(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Every field differs from its default and from the others, so a lost or swapped field breaks
// equality. The values follow the order of the struct's members.
Credentials Full() {
  return Credentials{"u-1",         "a@example.com", "ROLE_USER",  "https://svc.example",
                     "jwt.a.b",     "refresh",       "dev-1",      "trusted",
                     1700000000001, 1700000000002,   1700000000003};
}

class CredstoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/credstore-test-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    // Copied into a string because the later setenv may invalidate the pointer getenv returned.
    old_home_ = getenv("HOME") ? getenv("HOME") : "";
    ::setenv("HOME", home_.c_str(), 1);
    // Without this a key cached by an earlier test would be used with the new folder.
    ResetForTesting();
  }
  void TearDown() override {
    ResetForTesting();
    ::setenv("HOME", old_home_.c_str(), 1);
    fs::remove_all(home_);
  }
  fs::path Folder() const { return home_ / ".fenwyr"; }
  fs::path CredFile() const { return Folder() / "credentials.bin"; }
  fs::path KeyFile() const { return Folder() / "credstore.key"; }
  // The plaintext as sealed on disk, opened with the key file.
  std::string DiskJSON() {
    // Both files are read from disk, so this also shows that the key the store used is the one it
    // wrote.
    auto plain = cryptox::OpenWithKey(ReadFile(KeyFile()), ReadFile(CredFile()));
    EXPECT_TRUE(plain) << plain.error().message();
    return plain ? *plain : "";
  }

  fs::path home_;
  std::string old_home_;
};

TEST_F(CredstoreTest, NothingStored) {
  auto c = Load();
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), ErrNoCredentials));
  EXPECT_EQ(c.error().message(), "credstore: no credentials stored");
  EXPECT_FALSE(Exists());
  EXPECT_TRUE(Clear());
  EXPECT_EQ(Dir(), Folder().string());
  // Load, Exists, Clear and Dir have all run by now. None may create the folder, which holds
  // because LoadLocked returns before it asks for the key.
  EXPECT_FALSE(fs::exists(Folder()));
}

// The first Load can use the cached key; the one after the reset succeeds only if the key was
// really written to disk.
TEST_F(CredstoreTest, RoundTripSurvivesRestartSealed) {
  ASSERT_TRUE(Save(Full()));
  EXPECT_TRUE(Exists());
  EXPECT_EQ(Load(), Full());
  ResetForTesting();  // a new process reads the key from disk
  EXPECT_EQ(Load(), Full());
  const std::string blob = ReadFile(CredFile());
  // Looks for two of the saved tokens in the raw file, where sealing must have hidden them.
  EXPECT_EQ(blob.find("jwt.a.b"), std::string::npos);
  EXPECT_EQ(blob.find("refresh"), std::string::npos);
  ASSERT_TRUE(Save(Full()));
  EXPECT_NE(ReadFile(CredFile()), blob) << "every save seals afresh";
}

TEST_F(CredstoreTest, JSONHoldsAllKeysInOrder) {
  Credentials c;
  c.user_id = "u<1>";
  c.last_server_contact = -5;
  ASSERT_TRUE(Save(c));
  EXPECT_EQ(DiskJSON(),
            R"({"user_id":"u\u003c1\u003e","email":"","role":"","server_url":"","access_jwt":"",)"
            R"("refresh_token":"","device_id":"","trust_level":"","last_verified_at":0,)"
            R"("last_server_contact_at":-5,"updated_at":0})");
}

TEST_F(CredstoreTest, FileModesAreOwnerOnly) {
  fs::create_directories(Folder());
  // Starts with a folder open to others, so that Save has to tighten it to 0700 and not merely
  // create it.
  fs::permissions(Folder(), fs::perms(0755));
  ASSERT_TRUE(Save(Full()));
  EXPECT_EQ(Mode(Folder()), 0700u);
  EXPECT_EQ(Mode(KeyFile()), 0600u);
  EXPECT_EQ(Mode(CredFile()), 0600u);
  EXPECT_EQ(ReadFile(KeyFile()).size(), 32u);
  // Files loosened behind our back are tightened when read again.
  fs::permissions(CredFile(), fs::perms(0644));
  fs::permissions(KeyFile(), fs::perms(0644));
  // Needed for the key file: with the key still cached it would not be read, and its mode would
  // stay 0644.
  ResetForTesting();
  ASSERT_TRUE(Load());
  EXPECT_EQ(Mode(KeyFile()), 0600u);
  EXPECT_EQ(Mode(CredFile()), 0600u);
}

// The first five blobs fail when they are opened with the key. The last four are sealed properly,
// so they open and fail in DecodeJSON instead.
TEST_F(CredstoreTest, DamagedFilesAreRefused) {
  auto key = cryptox::NewKey();
  auto seal = [&](std::string_view plain) { return *cryptox::SealWithKey(*key, plain); };
  const std::string good = seal(EncodeJSON(Full()));
  std::string tampered = good;
  // Flips a single bit; the blob keeps its length, so only the check of its content can refuse it.
  tampered[20] ^= 1;
  struct Case {
    const char* name;
    std::string blob;
    const char* want;
  } cases[] = {
      {"tampered", tampered, "cryptox: invalid ciphertext"},
      {"truncated", good.substr(0, good.size() - 1), "cryptox: invalid ciphertext"},
      {"shorter than a blob", good.substr(0, 28), "cryptox: invalid ciphertext"},
      {"wrong version byte", "\x02" + good.substr(1), "cryptox: invalid ciphertext"},
      {"empty file", "", "cryptox: invalid ciphertext"},
      {"not JSON", seal("{nope"), "credstore: decode: "},
      {"not an object", seal("[]"), "credstore: decode: not a JSON object"},
      {"wrong type", seal(R"({"user_id":5})"), "credstore: decode: wrong type for \"user_id\""},
      {"fraction", seal(R"({"updated_at":1.5})"),
       "credstore: decode: wrong type for \"updated_at\""},
  };
  fs::create_directories(Folder());
  // Must be written before the first Load, because the store then caches this key for all the
  // cases.
  WriteFile(KeyFile(), *key);
  for (const auto& c : cases) {
    WriteFile(CredFile(), c.blob);
    auto loaded = Load();
    ASSERT_FALSE(loaded) << c.name;
    // rfind with position 0 matches only at the start, so this is a prefix test. It lets the
    // parser add its own wording after "credstore: decode: ".
    EXPECT_EQ(loaded.error().message().rfind(c.want, 0), 0u)
        << c.name << ": " << loaded.error().message();
    // Update must not take a damaged file for a missing one, so the callback fails the test if it
    // runs at all.
    auto updated = Update([](Credentials&) { ADD_FAILURE() << "change applied"; });
    EXPECT_FALSE(updated) << c.name;
  }
  // The next save replaces the damaged file.
  ASSERT_TRUE(Save(Full()));
  EXPECT_EQ(Load(), Full());
}

// "extra" is unknown, "role" is null and the other fields are absent; all of this must load
// without an error and leave defaults.
TEST_F(CredstoreTest, UnknownAndMissingKeysReadAsEmpty) {
  fs::create_directories(Folder());
  auto key = cryptox::NewKey();
  WriteFile(KeyFile(), *key);
  WriteFile(CredFile(),
            *cryptox::SealWithKey(*key, R"({"email":"e","extra":[1],"updated_at":7,"role":null})"));
  Credentials want;
  want.email = "e";
  want.updated_at = 7;
  EXPECT_EQ(Load(), want);
}

TEST_F(CredstoreTest, WrongSizedKeyIsReplaced) {
  // One byte below and one above the right size of 32, so that neither a short nor a long key is
  // accepted.
  for (size_t n : {31, 33}) {
    ResetForTesting();
    ASSERT_TRUE(Save(Full()));
    const std::string old_key = ReadFile(KeyFile());
    // For 31 no filler is added; for 33 the first 31 bytes get two more, 31 + 2 = 33.
    WriteFile(KeyFile(), old_key.substr(0, 31) + std::string(n - 31, 'x'));
    ResetForTesting();
    auto loaded = Load();
    ASSERT_FALSE(loaded) << n;
    // The record was sealed with the old key, so it no longer opens. That is an error, not "no
    // credentials stored".
    EXPECT_EQ(loaded.error().message(), "cryptox: invalid ciphertext");
    EXPECT_EQ(ReadFile(KeyFile()).size(), 32u);
    EXPECT_NE(ReadFile(KeyFile()), old_key);
  }
}

// A key file that is there but cannot be read (here a link, which is not followed) is refused,
// not replaced: what was sealed with it opens again once the file can be read.
TEST_F(CredstoreTest, AKeyThatCannotBeReadIsKept) {
  ASSERT_TRUE(Save(Full()));
  const std::string key = ReadFile(KeyFile());
  const fs::path elsewhere = home_ / "key-elsewhere";
  fs::rename(KeyFile(), elsewhere);
  // Opening the link fails with something other than ENOENT, which is the branch that keeps the
  // key.
  fs::create_symlink(elsewhere, KeyFile());
  ResetForTesting();
  auto loaded = Load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message().rfind("credstore: read key: " + KeyFile().string(), 0), 0u)
      << loaded.error().message();
  EXPECT_TRUE(fs::is_symlink(KeyFile()));
  EXPECT_EQ(ReadFile(elsewhere), key);

  fs::remove(KeyFile());
  fs::rename(elsewhere, KeyFile());
  // The failed attempt is cached as well, so restoring the file alone would not help.
  ResetForTesting();
  loaded = Load();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->user_id, "u-1");
}

// Other secrets of the user go under the same key: they open while it stays, and no longer once
// it was replaced, which tells the caller rather than failing.
TEST_F(CredstoreTest, SecretsSealedWithTheStoreKeyOpenOnlyWithIt) {
  // What opening gives: the text, "none" when it does not open, or the error.
  auto open = [](std::string_view blob) -> std::string {
    auto r = OpenSecret(blob);
    if (!r) return "error: " + r.error().message();
    return r->value_or("none");
  };
  auto blob = SealSecret("hunter2");
  ASSERT_TRUE(blob) << blob.error().message();
  EXPECT_EQ(blob->find("hunter2"), std::string::npos);
  EXPECT_NE(*SealSecret("hunter2"), *blob) << "every seal is fresh";
  // Makes the next open read the key from disk, as a new process would.
  ResetForTesting();
  EXPECT_EQ(open(*blob), "hunter2");
  std::string damaged = *blob;
  damaged[20] ^= 1;
  EXPECT_EQ(open(damaged), "none");
  EXPECT_EQ(open("short"), "none");

  // Nine bytes is the wrong size, so the next use writes a new key and the old blob stops opening.
  WriteFile(KeyFile(), "not a key");
  ResetForTesting();
  EXPECT_EQ(open(*blob), "none");
}

// The second Update changes only email; access_jwt must still be "t1", which shows it began from
// the stored record.
TEST_F(CredstoreTest, UpdateStartsEmptyAndKeepsOtherFields) {
  auto first = Update([](Credentials& c) { c.access_jwt = "t1"; });
  ASSERT_TRUE(first);
  Credentials want;
  want.access_jwt = "t1";
  EXPECT_EQ(*first, want);
  EXPECT_EQ(Load(), want);
  auto second = Update([](Credentials& c) { c.email = "e"; });
  want.email = "e";
  EXPECT_EQ(second, want);
}

TEST_F(CredstoreTest, UpdateExistingWritesOnlyAStoredAcceptedRecord) {
  auto set_token = [](Credentials& c) -> base::Status {
    c.access_jwt = "new";
    return base::Ok();
  };
  auto missing = UpdateExisting(set_token);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNoCredentials));
  EXPECT_FALSE(Exists());

  ASSERT_TRUE(Save(Full()));
  // Edits the record before failing, so the Load below proves that the edit stayed in memory.
  auto refused = UpdateExisting([](Credentials& c) -> base::Status {
    c.access_jwt = "new";
    return base::Fail("changed meanwhile");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "changed meanwhile");
  EXPECT_EQ(Load(), Full());

  auto updated = UpdateExisting(set_token);
  ASSERT_TRUE(updated) << updated.error().message();
  Credentials want = Full();
  want.access_jwt = "new";
  EXPECT_EQ(*updated, want);
  EXPECT_EQ(Load(), want);
}

// Four threads make five changes each, every thread to a field of its own. If loading and saving
// were not under one lock, a save could write back an old value of another thread's field and its
// count would end below 5.
TEST_F(CredstoreTest, ConcurrentUpdatesKeepEachOthersChanges) {
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(Update([&](Credentials& c) {
          // Threads 0 to 2 each count in one number; thread 3 finds nullptr and appends to email
          // instead.
          int64_t* fields[] = {&c.last_verified, &c.last_server_contact, &c.updated_at, nullptr};
          if (fields[t]) {
            ++*fields[t];
          } else {
            c.email += "x";
          }
        }));
      }
    });
  }
  for (auto& th : threads) th.join();
  auto c = Load();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->last_verified, 5);
  EXPECT_EQ(c->last_server_contact, 5);
  EXPECT_EQ(c->updated_at, 5);
  EXPECT_EQ(c->email, "xxxxx");
}

TEST_F(CredstoreTest, TouchServerContact) {
  using std::chrono::milliseconds;
  // The ages in the table lie 10 s or more away from the 60 s limit, so a short delay while the
  // test runs does not change a result.
  const int64_t now = base::NowUnixMs();
  struct Case {
    const char* name;
    int64_t last_contact;
    milliseconds interval;
    bool stamps;
  } cases[] = {
      {"never contacted", 0, milliseconds(60'000), true},
      {"10 s ago within 60 s", now - 10'000, milliseconds(60'000), false},
      {"70 s ago past 60 s", now - 70'000, milliseconds(60'000), true},
      {"zero interval", now - 10'000, milliseconds(0), true},
      {"negative interval", now - 10'000, milliseconds(-1), true},
  };
  for (const auto& c : cases) {
    Credentials seed = Full();
    seed.last_server_contact = c.last_contact;
    // A value the clock cannot give, so an unwanted stamp would show.
    seed.updated_at = 42;
    ASSERT_TRUE(Save(seed));
    const std::string before = ReadFile(CredFile());
    // Read before the call, so a stamp made by it cannot be smaller.
    const int64_t t0 = base::NowUnixMs();
    ASSERT_TRUE(TouchServerContact(c.interval)) << c.name;
    auto after = Load();
    ASSERT_TRUE(after);
    // Sealing is fresh each time, so the bytes differ even when the record does not.
    EXPECT_NE(ReadFile(CredFile()), before) << c.name << ": file rewritten";
    if (c.stamps) {
      EXPECT_GE(after->last_server_contact, t0) << c.name;
      EXPECT_EQ(after->updated_at, after->last_server_contact) << c.name;
    } else {
      EXPECT_EQ(*after, seed) << c.name;
    }
  }
}

TEST_F(CredstoreTest, ClearRemovesOnlyTheCredentials) {
  ASSERT_TRUE(Save(Full()));
  ASSERT_TRUE(Clear());
  EXPECT_FALSE(Exists());
  // The key has to stay because secrets sealed through SealSecret depend on it too.
  EXPECT_TRUE(fs::exists(KeyFile()));
  EXPECT_TRUE(base::Is(Load().error(), ErrNoCredentials));
  EXPECT_TRUE(Clear());
}

TEST_F(CredstoreTest, RefusesFilesOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
  const uid_t other = 65534;
  ASSERT_TRUE(Save(Full()));

  ASSERT_EQ(::chown(CredFile().c_str(), other, other), 0);
  auto loaded = Load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(),
            "credstore: read: " + CredFile().string() + " is not owned by the current user");
  // Ownership is given back after each step, so that the next refusal can come only from the file
  // or folder it is about.
  ASSERT_EQ(::chown(CredFile().c_str(), 0, 0), 0);

  ASSERT_EQ(::chown(KeyFile().c_str(), other, other), 0);
  // With the key cached, Save would not look at the key file and would succeed.
  ResetForTesting();
  auto saved = Save(Full());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(),
            "credstore: read key: " + KeyFile().string() + " is not owned by the current user");
  ASSERT_EQ(::chown(KeyFile().c_str(), 0, 0), 0);

  ASSERT_EQ(::chown(Folder().c_str(), other, other), 0);
  ResetForTesting();
  saved = Save(Full());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(),
            "credstore: ensure dir: " + Folder().string() + " is not owned by the current user");
  // The failed attempt is cached for the life of the process.
  ASSERT_EQ(::chown(Folder().c_str(), 0, 0), 0);
  // No reset comes before this call, so the cached error is returned although the folder is ours
  // again.
  EXPECT_FALSE(Save(Full()));
}

}  // namespace
}  // namespace fenwyr::credstore
