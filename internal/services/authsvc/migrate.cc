/*
 * Carries one stored sign-in from the auth_states table into the credential store. The row is
 * read, its two tokens are decrypted and the credentials are saved; the row is deleted last, so an
 * interrupted or failed save still has its source. Tokens that do not decrypt take another path:
 * the row is deleted with nothing saved.
 */
#include "internal/services/authsvc/migrate.h"

#include "internal/base/timeutil.h"
#include "internal/credstore/credstore.h"
#include "internal/storage/db.h"
#include "internal/storage/models.h"
#include "internal/utils/cryptox/cryptox.h"
#include "internal/utils/logx/logx.h"

namespace fenwyr::authsvc {
namespace {

constexpr char kDeleteLegacyRow[] = "DELETE FROM \"auth_states\" WHERE \"id\" = ?";

// Null marks a token that did decrypt, so the warning shows which of the two failed. An access
// token that decrypts to nothing logs null for both.
base::Json ErrOrNull(const base::Result<std::string>& r) {
  return r ? base::Json(nullptr) : base::Json(r.error().message());
}

}  // namespace

void MigrateLegacyAuthState(storage::Holder* holder) {
  if (holder == nullptr || credstore::Exists()) return;
  auto db = holder->Current();
  if (!db) return;
  auto log = logx::For("authsvc");
  // Newer databases have no such table; that error ends the step like a missing row.
  auto row = storage::SelectOne<storage::LegacyAuthRow>(db->conn(), "ORDER BY \"id\" LIMIT 1");
  if (!row || !row->has_value()) return;
  const storage::LegacyAuthRow& legacy = **row;

  auto access = cryptox::DecryptString(legacy.access_jwt_enc);
  auto refresh = cryptox::DecryptString(legacy.refresh_token_enc);
  // An empty access token counts as a failure, while an empty refresh token is let through.
  if (!access || !refresh || access->empty()) {
    log.Warn("legacy auth_state decrypt failed, dropping legacy row",
             {{"err_access", ErrOrNull(access)}, {"err_refresh", ErrOrNull(refresh)}});
    (void)db->conn().Exec(kDeleteLegacyRow, {int64_t{1}});
    return;
  }

  credstore::Credentials creds;
  creds.user_id = legacy.user_id;
  creds.email = legacy.email;
  creds.server_url = legacy.server_url;
  creds.access_jwt = *access;
  creds.refresh_token = *refresh;
  creds.role = "ROLE_USER";
  creds.trust_level = legacy.trust_level.value_or("");
  creds.last_verified = legacy.last_verified_at;
  creds.last_server_contact = legacy.last_verified_at;
  creds.updated_at = base::NowUnixMs();
  if (auto st = credstore::Save(creds); !st) {
    // The row stays, so the next start tries again.
    log.Error("migrate legacy auth_state to credstore failed", {logx::Err(st.error())});
    return;
  }
  // A failure here is just logged: the credentials are saved by now, and the next run stops at the
  // Exists check before it reads the row.
  if (auto n = db->conn().Exec(kDeleteLegacyRow, {int64_t{1}}); !n) {
    log.Warn("clear legacy auth_state row failed", {logx::Err(n.error())});
  }
  log.Info("migrated legacy auth_state to credstore", {{"user_id", creds.user_id}});
}

}  // namespace fenwyr::authsvc
