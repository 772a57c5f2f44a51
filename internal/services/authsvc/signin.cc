// The sign-in bindings of the authentication service and its remote session calls.
#include <type_traits>
#include <utility>

#include "fenwyr/v1/fenwyrv1connect/account.connect.h"
#include "internal/auth/opener.h"
#include "internal/credstore/credstore.h"
#include "internal/services/authsvc/authsvc.h"
#include "internal/utils/httpx/httpx.h"
#include "internal/utils/logx/logx.h"

namespace fenwyr::authsvc {

void to_json(base::Json& j, const BrowserLoginStartResult& r) {
  j = base::Json{{"login_url", r.login_url}, {"browser_opened", r.browser_opened}};
}

// Runs the whole sign-in in one call, unlike the StartBrowserLogin and CompleteBrowserLogin pair.
// The string argument is ignored: the server comes from ConfiguredServerURL, and the same URL is
// handed to FinishLogin with the result.
base::Result<LoginResult> Service::Login(const base::Context& ctx, std::string_view) {
  auto url = ConfiguredServerURL();
  if (!url) return base::Fail(url.error());
  auto client = auth::NewOAuthClient(*url);
  if (!client) return base::Fail(client.error());
  auto result = client->Login(ctx);
  if (!result) return base::Fail(base::Error::Wrap("authsvc: login", result.error()));
  return FinishLogin(*result, *url);
}

// First half of the two-step sign-in: it leaves a session in login_session_ for
// CompleteBrowserLogin to wait on. If BeginLogin fails, an earlier pending session stays as it
// was.
base::Result<BrowserLoginStartResult> Service::StartBrowserLogin(const base::Context& ctx) {
  auto url = ConfiguredServerURL();
  if (!url) return base::Fail(url.error());
  auto client = auth::NewOAuthClient(*url);
  if (!client) return base::Fail(client.error());
  auto session = client->BeginLogin(ctx);
  if (!session) {
    return base::Fail(base::Error::Wrap("authsvc: start browser login", session.error()));
  }
  std::shared_ptr<auth::LoginSession> previous;
  {
    // The new session is put in place under the lock, and the old one is closed after the lock is
    // released, so Close cannot hold up other users of login_mu_.
    base::MutexLock lock(login_mu_);
    previous = std::exchange(login_session_, *session);
  }
  if (previous) previous->Close();
  // Failing to open a browser is not an error. The session is still pending, and the caller gets
  // the address with browser_opened false, so the user can go there by hand.
  BrowserLoginStartResult out{(*session)->RedirectURL(), true};
  if (auto st = (*session)->OpenBrowser(ctx); !st) {
    out.browser_opened = false;
    logx::For("authsvc").Warn("open browser failed, user must navigate manually",
                              {logx::Err(st.error()), {"url", out.login_url}});
  }
  return out;
}

// Second half of the sign-in. It needs a session left by StartBrowserLogin and uses it up whether
// the login succeeds or fails, so another try has to start again.
base::Result<LoginResult> Service::CompleteBrowserLogin(const base::Context& ctx) {
  auto url = ConfiguredServerURL();
  if (!url) return base::Fail(url.error());
  std::shared_ptr<auth::LoginSession> session;
  {
    base::MutexLock lock(login_mu_);
    // The copied shared_ptr keeps the session alive during the wait below, which runs without the
    // lock so that StartBrowserLogin can replace the session meanwhile.
    session = login_session_;
  }
  if (!session) return base::Fail("authsvc: no pending browser login");
  auto result = session->Complete(ctx, kBrowserLoginWait);
  {
    base::MutexLock lock(login_mu_);
    // Clears the slot only if it still holds this session. If A is being waited on and a new start
    // stores B, the return of A must leave B pending.
    if (login_session_ == session) login_session_.reset();
  }
  if (!result)
    return base::Fail(base::Error::Wrap("authsvc: complete browser login", result.error()));
  return FinishLogin(*result, *url);
}

base::Status Service::OpenBrowser(std::string_view address) {
  return auth::OpenBrowserWithContext(base::Context::Background(), address);
}

// What one account call needs. It is built afresh for each call, so neither the token nor the
// client is kept between calls.
struct Service::AccountCall {
  std::string token;
  std::shared_ptr<v1::fenwyrv1connect::AccountServiceClient> client;
};

// Gathers token, server URL and client, stopping at the first failure. The credentials are loaded
// after the token is obtained, so they reflect whatever that step left in the store.
base::Result<Service::AccountCall> Service::PrepareAccountCall() {
  auto token = ValidAccessToken(base::Context::Background());
  if (!token) return base::Fail(token.error());
  auto creds = credstore::Load();
  // The load error itself is not passed on; the caller just learns that nobody is signed in.
  if (!creds) return base::Fail("authsvc: not logged in");
  auto url = EffectiveServerURL(creds->server_url);
  if (!url) return base::Fail(url.error());
  auto http = httpx::ConnectRPCClient(*url);
  if (!http) return base::Fail(base::Error::Wrap("authsvc: connect rpc client", http.error()));
  return AccountCall{*token,
                     std::make_shared<v1::fenwyrv1connect::AccountServiceClient>(*http, *url)};
}

using Client = v1::fenwyrv1connect::AccountServiceClient;

// Shared path of the account calls. Method is a pointer to a client member function, and the reply
// type is worked out from it, so a new call needs just its request and an error prefix. Each
// return spells out base::Result<Out> because a deduced return type must be the same in every
// branch.
template <typename Method, typename Req>
auto Service::CallAccount(Method method, const Req& msg, std::string_view what) {
  using Resp = typename std::invoke_result_t<Method, const Client&, const base::Context&,
                                             const connect::Request<Req>&>::value_type;
  using Out = decltype(std::declval<Resp>().msg);
  auto call = PrepareAccountCall();
  if (!call) return base::Result<Out>(base::Fail(call.error()));
  connect::Request<Req> req{msg, {}};
  req.header.Set("Authorization", "Bearer " + call->token);
  // The caller's context is not used: each call has its own limit.
  auto [ctx, cancel] =
      base::Context::WithTimeout(base::Context::Background(), session_call_timeout_);
  auto resp = ((*call->client).*method)(ctx, req);
  // The reply has been returned in full by now, so the timer can be released before the result is
  // looked at, on success and failure alike.
  cancel();
  if (!resp) return base::Result<Out>(base::Fail(base::Error::Wrap(what, resp.error())));
  return base::Result<Out>(std::move(resp->msg));
}

// Only success or failure is reported; the content of the reply is dropped.
base::Status Service::InterruptSession(std::string_view session_id) {
  v1::InterruptSessionRequest req;
  req.set_session_id(std::string(session_id));
  auto resp = CallAccount(&Client::InterruptSession, req, "authsvc: interrupt session");
  if (!resp) return base::Fail(resp.error());
  return base::Ok();
}

namespace {

// The values are matched by position, so their order must follow the fields of SessionSummary.
// Swapping two neighbours of the same type, such as title and status, would still compile.
SessionSummary Summary(const v1::SessionSummary& s) {
  return {s.id(),
          s.title(),
          s.status(),
          s.project_root(),
          s.model_family(),
          s.created_at_unix_ms(),
          s.ended_at_unix_ms(),
          s.end_reason(),
          s.parent_session_id()};
}

// An empty list is written as null, not as [], so readers of sessions, usages and messages must
// accept both null and an array.
template <typename T>
base::Json ListOrNull(const std::vector<T>& v) {
  return v.empty() ? base::Json(nullptr) : base::Json(v);
}

}  // namespace

// Some keys differ from the field names: root is written as project_root, model as model_family
// and parent_id as parent_session_id. Renaming a field must not change its key.
void to_json(base::Json& j, const SessionSummary& s) {
  j = base::Json{{"id", s.id},
                 {"title", s.title},
                 {"status", s.status},
                 {"project_root", s.root},
                 {"model_family", s.model},
                 {"created_at_unix_ms", s.created_at},
                 {"ended_at_unix_ms", s.ended_at},
                 {"end_reason", s.end_reason},
                 {"parent_session_id", s.parent_id}};
}

// The total is the figure from the server's reply, not a count of the sessions in this list.
void to_json(base::Json& j, const SessionListResult& r) {
  j = base::Json{{"sessions", ListOrNull(r.sessions)}, {"total", r.total}};
}

void to_json(base::Json& j, const UsageRecord& u) {
  j = base::Json{{"id", u.id},
                 {"session_id", u.session_id},
                 {"model", u.model},
                 {"prompt_tokens", u.prompt_tokens},
                 {"completion_tokens", u.completion_tokens},
                 {"cost_credit", u.cost_credit},
                 {"status", u.status},
                 {"round_no", u.round_no},
                 {"created_at_unix_ms", u.created_at}};
}

void to_json(base::Json& j, const TranscriptMessageInfo& m) {
  // Starts as an array, so a message without blocks gives [], unlike the lists that go through
  // ListOrNull.
  base::Json blocks = base::Json::array();
  for (const auto& b : m.content_blocks) blocks.push_back({{"kind", b.kind}, {"text", b.text}});
  j = base::Json{{"id", m.id},
                 {"role", m.role},
                 {"content", m.content},
                 {"content_blocks", std::move(blocks)},
                 {"round_no", m.round_no},
                 {"created_at_unix_ms", m.created_at}};
}

void to_json(base::Json& j, const SessionDetail& d) {
  j = base::Json{{"session", d.session},
                 {"usages", ListOrNull(d.usages)},
                 {"messages", ListOrNull(d.messages)}};
}

// Page, page size and project root go to the server as given, with no defaults or limits applied
// here.
base::Result<SessionListResult> Service::ListSessions(int32_t page, int32_t page_size,
                                                      std::string_view project_root) {
  v1::ListSessionsRequest req;
  req.set_page(page);
  req.set_page_size(page_size);
  req.set_project_root(std::string(project_root));
  auto resp = CallAccount(&Client::ListSessions, req, "authsvc: list sessions");
  if (!resp) return base::Fail(resp.error());
  SessionListResult out;
  for (const auto& s : resp->sessions()) out.sessions.push_back(Summary(s));
  out.total = resp->total();
  return out;
}

base::Result<SessionDetail> Service::GetSessionDetail(std::string_view session_id) {
  v1::GetSessionDetailRequest req;
  req.set_session_id(std::string(session_id));
  auto resp = CallAccount(&Client::GetSessionDetail, req, "authsvc: get session detail");
  if (!resp) return base::Fail(resp.error());
  SessionDetail out;
  out.session = Summary(resp->session());
  // Filled by position like Summary, so the order here must match the fields of UsageRecord.
  for (const auto& u : resp->usages()) {
    out.usages.push_back({u.id(), u.session_id(), u.model(), u.prompt_tokens(),
                          u.completion_tokens(), u.cost_credit(), u.status(), u.round_no(),
                          u.created_at_unix_ms()});
  }
  for (const auto& m : resp->messages()) {
    // The empty braces hold the place of content_blocks, which the loop below fills before the
    // message is moved into the list.
    TranscriptMessageInfo info{m.id(), m.role(),     m.content(),
                               {},     m.round_no(), m.created_at_unix_ms()};
    for (const auto& b : m.content_blocks()) info.content_blocks.push_back({b.kind(), b.text()});
    out.messages.push_back(std::move(info));
  }
  return out;
}

base::Status Service::ReportToolExecutionSummary(const ToolExecutionSummary& summary) {
  v1::ReportToolExecutionSummaryRequest req;
  req.set_session_id(summary.session_id);
  req.set_project_root(summary.project_root);
  req.set_total_count(summary.total_count);
  req.set_failed_count(summary.failed_count);
  req.set_truncated_count(summary.truncated_count);
  req.set_is_fork(summary.is_fork);
  for (const auto& item : summary.recent_items) {
    // The new item belongs to the request, so the pointer is filled in place and never freed here.
    auto* p = req.add_recent_items();
    p->set_tool_name(item.tool_name);
    p->set_target_path(item.target_path);
    p->set_success(item.success);
    p->set_truncated(item.truncated);
    p->set_duration_ms(item.duration_ms);
    p->set_authz_result(item.authz_result);
  }
  // The counts above are sent as the caller gave them and are not derived from recent_items, so
  // the two need not agree.
  auto resp = CallAccount(&Client::ReportToolExecutionSummary, req,
                          "authsvc: report tool execution summary");
  if (!resp) return base::Fail(resp.error());
  return base::Ok();
}

}  // namespace fenwyr::authsvc
