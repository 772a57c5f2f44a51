#pragma once

namespace fenwyr::storage {
class Holder;
}

namespace fenwyr::authsvc {

// Moves the sign-in row that older versions kept in the database into the credential store, once:
// nothing happens when the credentials file exists or there is no row. Tokens that the legacy key
// cannot open are dropped for good. Never fails; problems are logged.
void MigrateLegacyAuthState(storage::Holder* holder);

}  // namespace fenwyr::authsvc
