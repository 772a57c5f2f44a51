#pragma once

// The authentication service: sign-in state, sign-out, the connection check and the token broker
// that hands every other service an access token valid for at least 30 more seconds. It keeps no
// tokens in memory: every operation reads the credential store afresh.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/auth/oauth.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/credstore/credstore.h"
#include "internal/services/authsvc/runtime.h"
#include "internal/services/authsvc/server_url.h"

namespace fenwyr::storage {
class Holder;
}

namespace fenwyr::authsvc {

// A token is handed out only while it stays valid this much longer.
inline constexpr std::chrono::seconds kTokenMargin{30};
// Refresh, remote sign-out and the connection probe each have this long.
inline constexpr std::chrono::seconds kRemoteCallTimeout{5};
// The connection check stamps the contact time at most this often.
inline constexpr std::chrono::seconds kContactStampInterval{60};

// Refresh error classes. The first three are terminal: they clear the stored credentials.
inline constexpr char kNotLoggedIn[] = "not_logged_in";
inline constexpr char kAuthExpired[] = "auth_expired";
inline constexpr char kInvalidRefreshToken[] = "invalid_refresh_token";
inline constexpr char kConnectionFailed[] = "connection_failed";
inline constexpr char kServerUnavailable[] = "server_unavailable";

bool IsTerminalRefreshCode(std::string_view code);
// The class of a refresh failure; empty for an empty error.
std::string ClassifyRefreshError(const base::Error& err);
// "connection_failed" or "server_unavailable"; empty for an empty error.
std::string ClassifyNetworkError(const base::Error& err);

// True when `token` is a JWT whose "exp" lies strictly after `t` + `margin`. The signature is not
// checked: the expiry only decides when to refresh.
bool TokenValidAt(std::string_view token, std::chrono::system_clock::time_point t,
                  std::chrono::nanoseconds margin);

// The sign-in outcome the interface sees (no tokens).
struct LoginResult {
  std::string user_id;      // "user_id"
  std::string email;        // "email"
  int64_t expires_in = 0;   // "expires_in"
  std::string role;         // "role"
  std::string device_id;    // "device_id"
  std::string trust_level;  // "trust_level"
  bool operator==(const LoginResult&) const = default;
};
void to_json(base::Json& j, const LoginResult& r);

// The sign-in state (no tokens).
struct AuthState {
  std::string user_id;              // "user_id"
  std::string email;                // "email"
  std::string server_url;           // "server_url": the effective URL
  std::string role;                 // "role": "ROLE_USER" when none is stored
  std::string device_id;            // "device_id"
  std::string trust_level;          // "trust_level"
  int64_t last_verified = 0;        // "last_verified_at"
  int64_t last_server_contact = 0;  // "last_server_contact_at"
  bool operator==(const AuthState&) const = default;
};
void to_json(base::Json& j, const AuthState& s);

// The browser sign-in's address, for the interface to show while it waits.
struct BrowserLoginStartResult {
  std::string login_url;        // "login_url"
  bool browser_opened = false;  // "browser_opened": the browser started without an error
};
void to_json(base::Json& j, const BrowserLoginStartResult& r);

// The service's record of one of the user's sessions.
struct SessionSummary {
  std::string id;          // "id"
  std::string title;       // "title"
  std::string status;      // "status"
  std::string root;        // "project_root"
  std::string model;       // "model_family"
  int64_t created_at = 0;  // "created_at_unix_ms"
  int64_t ended_at = 0;    // "ended_at_unix_ms"
  std::string end_reason;  // "end_reason"
  std::string parent_id;   // "parent_session_id"
};
void to_json(base::Json& j, const SessionSummary& s);

// Empty lists go out as JSON null, as the interface knows them.
struct SessionListResult {
  std::vector<SessionSummary> sessions;  // "sessions"
  int64_t total = 0;                     // "total"
};
void to_json(base::Json& j, const SessionListResult& r);

struct UsageRecord {
  std::string id, session_id, model;  // "id", "session_id", "model"
  int64_t prompt_tokens = 0;          // "prompt_tokens"
  int64_t completion_tokens = 0;      // "completion_tokens"
  double cost_credit = 0;             // "cost_credit"
  std::string status;                 // "status"
  int32_t round_no = 0;               // "round_no"
  int64_t created_at = 0;             // "created_at_unix_ms"
};
void to_json(base::Json& j, const UsageRecord& u);

struct TranscriptBlockInfo {
  std::string kind, text;  // "kind", "text"
};
struct TranscriptMessageInfo {
  std::string id, role, content;                    // "id", "role", "content"
  std::vector<TranscriptBlockInfo> content_blocks;  // "content_blocks", [] when none
  int32_t round_no = 0;                             // "round_no"
  int64_t created_at = 0;                           // "created_at_unix_ms"
};
void to_json(base::Json& j, const TranscriptMessageInfo& m);

struct SessionDetail {
  SessionSummary session;                       // "session"
  std::vector<UsageRecord> usages;              // "usages", null when none
  std::vector<TranscriptMessageInfo> messages;  // "messages", null when none
};
void to_json(base::Json& j, const SessionDetail& d);

struct ToolExecutionSummaryItem {
  std::string tool_name, target_path;
  bool success = false;
  bool truncated = false;
  int64_t duration_ms = 0;
  std::string authz_result;
};
struct ToolExecutionSummary {
  std::string session_id, project_root;
  int32_t total_count = 0, failed_count = 0, truncated_count = 0;
  std::vector<ToolExecutionSummaryItem> recent_items;
  bool is_fork = false;
};

// The browser sign-in waits this long for its callback.
inline constexpr std::chrono::seconds kBrowserLoginWait{120};
// Each remote session call has this long, whatever the caller's deadline.
inline constexpr std::chrono::seconds kSessionCallTimeout{10};

// The service's remote calls, each on a base URL.
class Remote {
 public:
  virtual ~Remote() = default;
  virtual base::Result<auth::TokenGrant> Refresh(const base::Context& ctx, const std::string& url,
                                                 const std::string& refresh_token) = 0;
  virtual base::Status Logout(const base::Context& ctx, const std::string& url,
                              const std::string& refresh_token, bool all_devices) = 0;
  // One small ListSessions call with the bearer token: does the service take it?
  virtual base::Status ProbeSessions(const base::Context& ctx, const std::string& url,
                                     const std::string& access_token) = 0;
};
// Over the sign-in client and the account service client of the URL's shared RPC client.
std::shared_ptr<Remote> NewRemote();

using NowFunc = std::function<std::chrono::system_clock::time_point()>;

// The sign-in state, sign-in and sign-out, and the remote session calls bound to the interface.
class Service {
 public:
  struct Options {
    std::shared_ptr<Remote> remote;  // NewRemote() when empty
    NowFunc now;                     // the system clock when empty
    // Shorter only in tests, so one that waits a held call out does not wait the full limit.
    std::chrono::milliseconds session_call_timeout = kSessionCallTimeout;
  };

  // `configured_url` is trimmed; it may be empty.
  Service(std::shared_ptr<storage::Holder> holder, std::string_view configured_url,
          Options options);
  Service(std::shared_ptr<storage::Holder> holder, std::string_view configured_url)
      : Service(std::move(holder), configured_url, Options{}) {}
  // Waits for a contact stamp still being written.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  static std::string ServiceName() { return "Service"; }

  // Bound to the interface.
  base::Result<AuthState> GetAuthState();
  base::Result<AuthState> ValidateCachedAuth();
  base::Status Logout(std::string_view unused);
  base::Status SetServerURL(std::string_view unused);
  // (connected, refresh error class).
  std::pair<bool, std::string> CheckConnection();

  // Browser sign-in, bound to the interface. Login blocks until the callback (its text is not
  // used); StartBrowserLogin replaces and closes a pending sign-in, CompleteBrowserLogin waits for
  // the pending one and forgets it, whatever the outcome.
  // The context is the bound call's: stopping the client ends a pending sign-in.
  base::Result<LoginResult> Login(const base::Context& ctx, std::string_view unused);
  base::Result<BrowserLoginStartResult> StartBrowserLogin(const base::Context& ctx);
  base::Result<LoginResult> CompleteBrowserLogin(const base::Context& ctx);
  base::Status OpenBrowser(std::string_view address);
  // The user's sessions as the service keeps them; the arguments go to the service unchanged.
  base::Result<SessionListResult> ListSessions(int32_t page, int32_t page_size,
                                               std::string_view project_root);
  base::Result<SessionDetail> GetSessionDetail(std::string_view session_id);
  // Asks the service to interrupt one of the user's sessions.
  base::Status InterruptSession(std::string_view session_id);
  // The agent service's report after a session ends.
  base::Status ReportToolExecutionSummary(const ToolExecutionSummary& summary);

  // Stores a completed sign-in; fails when the credentials could not be saved.
  base::Result<LoginResult> FinishLogin(const auth::TokenGrant& grant,
                                        const std::string& server_url);
  // Called after each sign-in is stored, on the signing-in call's thread; null clears it.
  void SetSignInListener(std::function<void()> listener);
  base::Result<std::string> ConfiguredServerURL() const;
  // The configured URL when there is one (never falling back), else the stored one.
  base::Result<std::string> EffectiveServerURL(std::string_view stored) const;

  // The stored access token, refreshed first when it expires within kTokenMargin.
  base::Result<std::string> ValidAccessToken(const base::Context& ctx);
  // Refreshes now, whether or not the stored token is still valid.
  base::Result<auth::TokenGrant> RefreshToken(const base::Context& ctx);

 private:
  struct AccountCall;
  // A valid bearer token and the account service client of the effective URL.
  base::Result<AccountCall> PrepareAccountCall();
  // One account service call with the bearer token and the session call limit; failures are wrapped
  // with `what`.
  template <typename Method, typename Req>
  auto CallAccount(Method method, const Req& msg, std::string_view what);
  base::Result<auth::TokenGrant> RefreshTokenWithCredentials(
      const base::Context& ctx, const credstore::Credentials& creds);  // refresh_mu_ held
  void ClearCredentialsAfterRefreshFailure(const base::Error& err,
                                           const std::string& used_refresh_token);
  std::pair<bool, std::string> RefreshDuringCheck();
  // The stored credentials, once the contact stamp of an earlier check is written.
  base::Result<credstore::Credentials> LoadCredentials();
  // A successful check's contact stamp is written beside its answer: the file's sync to disk can
  // take long and the answer does not wait for it. One stamp at a time.
  void StampContact();
  void AwaitStamp();

  std::shared_ptr<storage::Holder> holder_;
  std::string server_url_;
  std::shared_ptr<Remote> remote_;
  NowFunc now_;
  const std::chrono::milliseconds session_call_timeout_;

  // One refresh at a time in the process: the credentials, and their refresh token, are the
  // process's, and the agent service makes a service of its own for each session's summary.
  static base::Mutex refresh_mu_;

  base::Mutex login_mu_;
  std::shared_ptr<auth::LoginSession> login_session_ GUARDED_BY(login_mu_);  // the pending one

  base::Mutex listener_mu_;
  std::function<void()> on_signed_in_ GUARDED_BY(listener_mu_);

  base::Mutex stamp_mu_;
  std::thread stamp_ GUARDED_BY(stamp_mu_);
};

// The token source handed to the other services.
class TokenBroker : public Runtime {
 public:
  explicit TokenBroker(std::shared_ptr<Service> svc) : svc_(std::move(svc)) {}
  base::Result<std::string> GetValidAccessToken(const base::Context& ctx) override;

 private:
  std::shared_ptr<Service> svc_;
};

std::shared_ptr<TokenBroker> NewTokenBroker(std::shared_ptr<Service> svc);

}  // namespace fenwyr::authsvc
