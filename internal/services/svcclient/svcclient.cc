/*
 * Works out where and as whom a service call goes: Prepare takes the URL from ServerURL, the token
 * from ValidAccessToken and then an HTTP client for that URL. The first two put pkg_ in front of
 * their own errors, so Prepare adds it only to the client's.
 */
#include "internal/services/svcclient/svcclient.h"

#include <utility>

#include "internal/base/strings.h"
#include "internal/credstore/credstore.h"
#include "internal/services/authsvc/server_url.h"
#include "internal/utils/httpx/httpx.h"

namespace fenwyr::svcclient {

Resolver::Resolver(std::string pkg, std::shared_ptr<authsvc::Runtime> tokens,
                   std::string_view configured_url)
    : pkg_(std::move(pkg)),
      tokens_(std::move(tokens)),
      configured_url_(base::TrimSpace(configured_url)) {}

base::Result<std::string> Resolver::ServerURL() const {
  // A configured URL that does not normalise is an error and never falls back to the stored one.
  if (!configured_url_.empty()) {
    auto url = authsvc::NormalizeServerURL(configured_url_);
    if (!url) {
      return base::Fail(base::Error::Wrap(pkg_ + ": invalid configured server URL", url.error()));
    }
    return *url;
  }
  auto creds = credstore::Load();
  if (!creds) {
    // Only this case carries ErrNotLoggedIn as its cause, so a caller can test for it; the text is
    // the same as for other load failures.
    if (base::Is(creds.error(), credstore::ErrNoCredentials)) {
      return base::Fail(
          base::Error::WithCause(pkg_ + ": not logged in", authsvc::ErrNotLoggedIn()));
    }
    return base::Fail(pkg_ + ": not logged in");
  }
  // The stored URL was normalised when it was stored.
  if (creds->server_url.empty()) return base::Fail(pkg_ + ": server URL not configured");
  return creds->server_url;
}

base::Result<std::string> Resolver::ValidAccessToken() const {
  if (!tokens_) return base::Fail(pkg_ + ": auth service required");
  auto token = tokens_->GetValidAccessToken(base::Context::Background());
  if (!token) {
    return base::Fail(base::Error::Wrap(pkg_ + ": get valid access token", token.error()));
  }
  if (token->empty()) return base::Fail(pkg_ + ": access token required");
  return *token;
}

base::Result<Target> Resolver::Prepare() const {
  auto url = ServerURL();
  if (!url) return base::Fail(url.error());
  auto token = ValidAccessToken();
  if (!token) return base::Fail(token.error());
  auto http = httpx::ConnectRPCClient(*url);
  if (!http) return base::Fail(base::Error::Wrap(pkg_ + ": connect rpc client", http.error()));
  // url was needed for the client above, so it is moved out only now.
  return Target{std::move(*url), std::move(*token), std::move(*http)};
}

}  // namespace fenwyr::svcclient
