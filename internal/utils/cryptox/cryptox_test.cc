/*
 * Checks the sealed blob's layout, the errors for bad keys and damaged blobs, and the reading of
 * legacy fields through a key file on disk. The SealWithKey and OpenWithKey tests pass keys in
 * directly and need no setup. The LegacyTest cases go through DecryptString, which caches its key
 * for the whole process, so their fixture gives each test a temporary data directory and clears
 * that cache before and after.
 */
#include "internal/utils/cryptox/cryptox.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/base/base64.h"

namespace fenwyr::cryptox {
namespace {

namespace fs = std::filesystem;

const std::string kKey(32, 'k');

TEST(SealTest, RoundTripAndLayout) {
  for (size_t n : {0, 1, 15, 16, 17, 4096}) {
    std::string plain(n, 'p');
    auto a = SealWithKey(kKey, plain);
    auto b = SealWithKey(kKey, plain);
    ASSERT_TRUE(a && b);
    // 29 is the version byte, the 12-byte nonce and the 16-byte tag; the ciphertext adds exactly n
    // bytes, so 17 bytes of text give a 46-byte blob.
    EXPECT_EQ(a->size(), 29 + n);
    EXPECT_EQ((*a)[0], '\x01');
    EXPECT_NE(a->substr(1, 12), b->substr(1, 12)) << "nonce reused";
    EXPECT_EQ(OpenWithKey(kKey, *a), plain);
  }
}

TEST(SealTest, KeySize) {
  for (size_t n : {0, 31, 33}) {
    auto s = SealWithKey(std::string(n, 'k'), "x");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "cryptox: key must be 32 bytes, got " + std::to_string(n));
  }
  // A well-formed blob is needed here: OpenWithKey checks the blob's shape first, and a malformed
  // one would hide the key-size error.
  auto blob = SealWithKey(kKey, "x");
  auto o = OpenWithKey("short", *blob);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().message(), "cryptox: key must be 32 bytes, got 5");
}

TEST(OpenTest, RejectsDamagedBlobs) {
  const std::string blob = *SealWithKey(kKey, "secret token");
  // The 12-byte plaintext gives a 41-byte blob: version at 0, nonce at 1 to 12, ciphertext at 13
  // to 24, tag at 25 to 40. Indexes 5, 14 and 40 therefore damage one part each.
  auto flip = [&](size_t i) {
    std::string b = blob;
    b[i] ^= 0x01;
    return b;
  };
  struct Case {
    const char* name;
    std::string key, blob;
  } cases[] = {
      {"28 bytes", kKey, blob.substr(0, 28)},
      {"empty", kKey, ""},
      {"truncated tag", kKey, blob.substr(0, blob.size() - 1)},
      {"version 0x02", kKey, std::string("\x02") + blob.substr(1)},
      {"version 0x00", kKey, std::string(1, '\0') + blob.substr(1)},
      {"nonce byte", kKey, flip(5)},
      {"ciphertext byte", kKey, flip(14)},
      {"tag byte", kKey, flip(blob.size() - 1)},
      {"other key", std::string(32, 'o'), blob},
      // The blob's shape is checked before the key is looked at.
      {"short blob, bad key", "bad", blob.substr(0, 28)},
  };
  for (const auto& c : cases) {
    auto o = OpenWithKey(c.key, c.blob);
    ASSERT_FALSE(o) << c.name;
    // One message serves all these cases, so a caller can't tell a wrong key from a damaged blob.
    EXPECT_EQ(o.error().message(), "cryptox: invalid ciphertext") << c.name;
  }
}

TEST(OpenTest, SmallestBlobIsEmptyPlaintext) {
  auto blob = SealWithKey(kKey, "");
  ASSERT_EQ(blob->size(), 29u);
  EXPECT_EQ(OpenWithKey(kKey, *blob), std::string());
}

class LegacyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/cryptox-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("AppData", root_.c_str(), 1);
    // The variable must be set before a key is loaded again, and without the reset a key cached by
    // an earlier test would be used in place of this directory's.
    ResetLegacyKeyForTesting();
  }
  void TearDown() override {
    ResetLegacyKeyForTesting();
    ::unsetenv("AppData");
    fs::remove_all(root_);
  }
  fs::path KeyPath() const { return root_ / "Fenwyr" / ".master.key"; }
  // Call before the test's first DecryptString; a key written later is not seen while another is
  // cached.
  void WriteKey(const std::string& key) {
    fs::create_directories(KeyPath().parent_path());
    std::ofstream(KeyPath(), std::ios::binary) << key;
  }
  fs::path root_;
};

TEST_F(LegacyTest, EmptyAndNonBase64TextNeverTouchTheKey) {
  EXPECT_EQ(DecryptString(""), std::string());
  // The two Base64 texts have four characters each, so they decode to at most 3 bytes, below the
  // 29-byte minimum.
  for (const char* bad : {"not base64!", "AQ==", "Zm9v"}) {
    auto r = DecryptString(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "cryptox: invalid ciphertext");
  }
  EXPECT_FALSE(fs::exists(KeyPath()));
}

TEST_F(LegacyTest, OpensFieldSealedWithStoredKey) {
  const std::string key(32, 'L');
  WriteKey(key);
  auto field = base::Base64Encode(*SealWithKey(key, "legacy-jwt"));
  EXPECT_EQ(DecryptString(field), "legacy-jwt");
  // The key is cached by now, so this failure comes from the tag check under a different key.
  auto other = base::Base64Encode(*SealWithKey(std::string(32, 'x'), "legacy-jwt"));
  auto r = DecryptString(other);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cryptox: invalid ciphertext");
}

TEST_F(LegacyTest, WrongSizedKeyIsReplacedOwnerOnly) {
  const std::string key(31, 'L');
  WriteKey(key);
  ::chmod(KeyPath().c_str(), 0644);
  // Sealed with the 31 stored bytes plus the missing one, so the field would open if the short key
  // were padded rather than replaced.
  auto field = base::Base64Encode(*SealWithKey(key + "L", "legacy-jwt"));
  auto r = DecryptString(field);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cryptox: invalid ciphertext");
  EXPECT_EQ(fs::file_size(KeyPath()), 32u);
  struct stat st;
  ASSERT_EQ(::stat(KeyPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LegacyTest, MissingKeyIsCreatedInOwnerOnlyFolder) {
  auto field = base::Base64Encode(*SealWithKey(std::string(32, 'x'), "legacy-jwt"));
  // A freshly made random key can't open this field, yet the failed call still leaves a 32-byte
  // key file behind.
  EXPECT_FALSE(DecryptString(field));
  EXPECT_EQ(fs::file_size(KeyPath()), 32u);
  struct stat st;
  ASSERT_EQ(::stat(KeyPath().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace fenwyr::cryptox
