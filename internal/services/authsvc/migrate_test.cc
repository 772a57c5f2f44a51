/*
 * Runs the legacy sign-in migration against a real database file and credential store, all kept in
 * temporary directories. A test writes the legacy key or leaves it out, inserts a row with sealed
 * tokens, calls the migration, then looks at both ends: what the store holds and how many rows are
 * left. The key must be in place before the migration runs, since decryption depends on it.
 */
#include "internal/services/authsvc/migrate.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/base/base64.h"
#include "internal/credstore/credstore.h"
#include "internal/storage/db.h"
#include "internal/storage/models.h"
#include "internal/storage/storage_testing.h"
#include "internal/utils/cryptox/cryptox.h"

namespace fenwyr::authsvc {
namespace {

namespace fs = std::filesystem;

// Has the same 32-byte length as the key file that the missing-key test expects to be created.
const std::string kKey(32, '\x5a');

class MigrateTest : public ::testing::Test {
 protected:
  // Runs once per test through gtest, and again by hand for each case of the table test. Every run
  // opens the same fenwyr.db under dir_, so rows left by one case would still be there for the
  // next.
  void SetUp() override {
    ::setenv("HOME", home_.path().c_str(), 1);
    // Both modules can carry state over from an earlier test in the same process, so it is cleared
    // before the database is opened.
    credstore::ResetForTesting();
    cryptox::ResetLegacyKeyForTesting();
    auto db = storage::Open(dir_.Join("fenwyr.db"));
    ASSERT_TRUE(db) << db.error().message();
    holder_ = std::make_unique<storage::Holder>(*db);
  }
  void TearDown() override { cryptox::ResetLegacyKeyForTesting(); }

  std::string KeyPath() const { return appdata_.Join("Fenwyr/.master.key"); }
  void WriteLegacyKey() {
    fs::create_directories(appdata_.Join("Fenwyr"));
    std::ofstream(KeyPath(), std::ios::binary) << kKey;
    ::chmod(KeyPath().c_str(), 0600);
  }
  // Builds a column value in the form the migration decrypts: the plain text sealed under kKey,
  // then Base64. A row made this way opens only if the key file also holds kKey.
  static std::string Sealed(const std::string& plain) {
    return base::Base64Encode(*cryptox::SealWithKey(kKey, plain));
  }
  // Creates the legacy table first, because the fixture's database is opened without it. The id is
  // fixed at 1, the id that the migration binds in its DELETE.
  void InsertRow(std::string access_enc, std::string refresh_enc) {
    auto& conn = holder_->Current()->conn();
    ASSERT_TRUE(storage::Migrate(conn, storage::Def<storage::LegacyAuthRow>().schema));
    storage::LegacyAuthRow row{.id = 1,
                               .user_id = "u-legacy",
                               .email = "old@example.test",
                               .server_url = "https://svc.example.test/",
                               .access_jwt_enc = std::move(access_enc),
                               .refresh_token_enc = std::move(refresh_enc),
                               .device_label = "laptop",
                               .trust_level = "trusted",
                               .salt = "s",
                               .last_verified_at = 1700000000000};
    ASSERT_TRUE(storage::Insert(conn, row));
  }
  // A failed query counts as 0, the same as an empty table.
  size_t Rows() {
    auto rows = storage::Select<storage::LegacyAuthRow>(holder_->Current()->conn(), "");
    return rows ? rows->size() : 0;
  }

  // Declaration order matters: scoped_ is built from appdata_.path(), so appdata_ must come first,
  // and holder_ comes last so that it is destroyed before the directory holding its database file.
  storage::testing::TempDir home_, appdata_, dir_;
  storage::testing::ScopedAppData scoped_{appdata_.path()};
  std::unique_ptr<storage::Holder> holder_;
};

TEST_F(MigrateTest, LegacyRowMovesIntoTheCredentialStore) {
  WriteLegacyKey();
  InsertRow(Sealed("access-1"), Sealed("refresh-1"));
  MigrateLegacyAuthState(holder_.get());
  auto creds = credstore::Load();
  ASSERT_TRUE(creds) << creds.error().message();
  EXPECT_EQ(creds->user_id, "u-legacy");
  EXPECT_EQ(creds->email, "old@example.test");
  EXPECT_EQ(creds->server_url, "https://svc.example.test/");  // as stored, not normalised
  EXPECT_EQ(creds->access_jwt, "access-1");
  EXPECT_EQ(creds->refresh_token, "refresh-1");
  EXPECT_EQ(creds->role, "ROLE_USER");
  EXPECT_EQ(creds->trust_level, "trusted");
  // The row's device_label, "laptop", is not carried over, so the device id stays empty.
  EXPECT_EQ(creds->device_id, "");
  // The row has a single timestamp, which fills both last_verified and last_server_contact;
  // updated_at is taken from the clock at migration time and is therefore later.
  EXPECT_EQ(creds->last_verified, 1700000000000);
  EXPECT_EQ(creds->last_server_contact, 1700000000000);
  EXPECT_GT(creds->updated_at, 1700000000000);
  EXPECT_EQ(Rows(), 0u);
}

TEST_F(MigrateTest, UnopenableRowsAreDropped) {
  struct Case {
    const char* name;
    bool key;
    std::string access, refresh;
  };
  // One bad token is enough to lose the row: the first two cases each pair a damaged field with
  // one that opens.
  const Case cases[] = {
      {"damaged access field", true, "not base64!", Sealed("refresh-1")},
      {"damaged refresh field", true, Sealed("access-1"), base::Base64Encode("\x01short")},
      {"empty access token", true, "", Sealed("refresh-1")},
      {"sealed with another key", true,
       base::Base64Encode(*cryptox::SealWithKey(std::string(32, '\x01'), "a")), ""},
      {"no legacy key", false, Sealed("access-1"), Sealed("refresh-1")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (c.key) WriteLegacyKey();
    InsertRow(c.access, c.refresh);
    MigrateLegacyAuthState(holder_.get());
    EXPECT_FALSE(credstore::Exists());
    EXPECT_EQ(Rows(), 0u);
    // Removes the key file too, so the "no legacy key" case does not find the one written by the
    // case before it.
    fs::remove_all(appdata_.Join("Fenwyr"));
    TearDown();
  }
}

// The lookup creates a fresh key when none is stored, readable and writable by its owner alone.
// The tokens were sealed under kKey, so the new key cannot open them and the row goes.
TEST_F(MigrateTest, MissingKeyIsCreatedThenTheRowIsDropped) {
  InsertRow(Sealed("access-1"), Sealed("refresh-1"));
  MigrateLegacyAuthState(holder_.get());
  EXPECT_EQ(fs::file_size(KeyPath()), 32u);
  EXPECT_EQ(fs::status(KeyPath()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(Rows(), 0u);
}

// The stored user "current" must win over "u-legacy", and the row must survive, since the
// migration returns before it reads the database.
TEST_F(MigrateTest, ExistingCredentialsLeaveTheRowAlone) {
  WriteLegacyKey();
  InsertRow(Sealed("access-1"), Sealed("refresh-1"));
  ASSERT_TRUE(credstore::Save({.user_id = "current", .access_jwt = "now"}));
  MigrateLegacyAuthState(holder_.get());
  EXPECT_EQ(credstore::Load()->user_id, "current");
  EXPECT_EQ(Rows(), 1u);
}

TEST_F(MigrateTest, NoTableOrNoHolderIsNothingToDo) {
  MigrateLegacyAuthState(nullptr);
  MigrateLegacyAuthState(holder_.get());
  EXPECT_FALSE(credstore::Exists());
}

}  // namespace
}  // namespace fenwyr::authsvc
