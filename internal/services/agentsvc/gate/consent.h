#pragma once

// The user's authorization of tool calls: requests waiting for an answer, the approvals a user
// gave for the rest of the session, and the calls the service approved in the user's name.
// Every field is behind one lock that is never held while waiting or telling the interface.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "fenwyr/v1/diagnosis.pb.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/mutex.h"

namespace fenwyr::agentsvc::gate {

// A user's answer: scope "once" or "session". A refusal nobody gave says why.
struct AuthDecision {
  std::string call_id;
  bool approved = false;
  std::string scope;
  std::string reason;
  bool operator==(const AuthDecision&) const = default;
};

// The refusal of every request of an unattended session.
inline constexpr std::string_view kUnattendedRefusal =
    "denied: this is an unattended scheduled run with nobody to approve it, and the user's rules "
    "require a person to approve this call";

// The prompt of a request the service raised: its own words, marked as such and made unable to
// add lines, reorder what follows them or send terminal escapes.
inline constexpr std::string_view kServiceWordsMark = "[服务端的说明，本机未核实] ";
std::string ServiceSummaryPrompt(std::string_view summary);

// What a request is known by besides its call. Texts are trimmed when registered.
struct RequestMeta {
  std::string interaction_id;
  std::string authz_request_id;
  std::string call_id;
  std::string args_sha256;
  int64_t expires_at = 0;  // Unix ms; 0 or less: never
  std::string client_op_id;
};

// The key a request is registered under: the first non-blank of the three ids, trimmed.
std::string PendingAuthKey(std::string_view interaction_id, std::string_view authz_request_id,
                           std::string_view call_id);

// run_command, terminal, browser, screen_read: a session-wide approval never covers them.
bool IsNoSessionConsentTool(std::string_view tool);

class Authorizations {
 public:
  struct Hooks {
    // Tells the interface; called without the lock.
    std::function<void(std::string_view name, const base::Json& fields)> emit;
    // The answer time-out of the client settings; none waits without one.
    std::function<std::optional<std::chrono::milliseconds>()> timeout;
    // Before a wait: the execution scope becomes interruptible by the session's lifecycle.
    std::function<void(const base::Context& ctx)> mark_interruptible;
    // After the wait, however it ended: the execution no longer waits for the user. May be empty.
    std::function<void()> wait_ended;
    // An answered request is resolved in the live session's view; may be empty.
    std::function<void(const std::string& primary_id)> resolve_pending;
    // Redacted argument text for the prompt event.
    std::function<std::string(std::string_view args_json)> redact_args;
    // Sentinels returned for a time-out and an expired request.
    base::Error timed_out;
    base::Error expired;
    // Unix milliseconds; the system clock when empty.
    std::function<int64_t()> now_ms;
  };

  explicit Authorizations(Hooks hooks);

  // Waits for the user's answer to `call`; `local` requests may record session consent. `meta`
  // may be null. The default answer (not approved, "once") comes with every error. `view`, when
  // given, goes to the window with the prompt as its "view" (see ApprovalView).
  // `from_service`: the prompt is the service's own description ("source": "service").
  base::Result<AuthDecision> Wait(const base::Context& ctx, const v1::ToolCall& call,
                                  const std::string& prompt, const std::string& tool, bool local,
                                  const RequestMeta* meta, const base::Json* view = nullptr,
                                  bool from_service = false);
  // A request the service raised itself: always put to the user.
  base::Result<AuthDecision> RequestServer(const base::Context& ctx, const v1::AuthzRequired* req);

  // Delivers an answer to the request known by `id` (any of its three ids).
  base::Status RespondLocal(const std::string& id, bool approved, const std::string& scope);

  // A session nobody watches: a request that would wait for the user is refused at once, and
  // the refusal is announced ("diag:authz_cancel", reason "unattended") so the record shows it.
  void SetUnattended(bool unattended) { unattended_.store(unattended); }
  bool Unattended() const { return unattended_.load(); }

  bool IsConsentCached(std::string_view tool);
  void CacheConsent(std::string_view tool);
  // Forgets session consent and pre-approvals.
  void Clear();

  // Ignored when any text is empty.
  void SavePreapproval(const std::string& call_id, const std::string& tool,
                       const std::string& digest);
  // Removes every pre-approval of (call id, tool); true when one of them was for `digest`.
  bool ConsumePreapproval(const std::string& call_id, const std::string& tool,
                          const std::string& digest);
  // The same, with the digest made only when (call id, tool) has a pre-approval.
  bool ConsumePreapproval(const std::string& call_id, const std::string& tool,
                          const std::function<std::string()>& digest);

  const base::Error& TimedOutError() const { return hooks_.timed_out; }
  const base::Error& ExpiredError() const { return hooks_.expired; }

  size_t PendingCountForTesting();

 private:
  struct Pending;
  int64_t Now() const;
  void EmitCancel(const std::string& key, std::string_view reason);
  // Found, or null; `ambiguous` when two different requests match.
  std::shared_ptr<Pending> LookupLocked(std::string_view id, bool* ambiguous) REQUIRES(mu_);

  Hooks hooks_;
  std::atomic<bool> unattended_{false};
  base::Mutex mu_;
  std::map<std::string, std::shared_ptr<Pending>> pending_ GUARDED_BY(mu_);
  std::map<std::string, std::string> consent_ GUARDED_BY(mu_);
  std::set<std::tuple<std::string, std::string, std::string>> preapprovals_ GUARDED_BY(mu_);
};

}  // namespace fenwyr::agentsvc::gate
