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
  j = base::Json{{"login_url", r.LoginURL}, {"browser_opened", r.BrowserOpened}};
}

base::Result<LoginResult> Service::Login(const base::Context& ctx, std::string_view) {
  auto url = ConfiguredServerURL();
  if (!url) return base::Fail(url.error());
  auto client = auth::NewOAuthClient(*url);
  if (!client) return base::Fail(client.error());
  auto result = client->Login(ctx);
  if (!result) return base::Fail(base::Error::Wrap("authsvc: login", result.error()));
  return FinishLogin(*result, *url);
}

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
    base::MutexLock lock(login_mu_);
    previous = std::exchange(login_session_, *session);
  }
  if (previous) previous->Close();
  BrowserLoginStartResult out{(*session)->RedirectURL(), true};
  if (auto st = (*session)->OpenBrowser(ctx); !st) {
    out.BrowserOpened = false;
    logx::For("authsvc").Warn("open browser failed, user must navigate manually",
                              {logx::Err(st.error()), {"url", out.LoginURL}});
  }
  return out;
}

base::Result<LoginResult> Service::CompleteBrowserLogin(const base::Context& ctx) {
  auto url = ConfiguredServerURL();
  if (!url) return base::Fail(url.error());
  std::shared_ptr<auth::LoginSession> session;
  {
    base::MutexLock lock(login_mu_);
    session = login_session_;
  }
  if (!session) return base::Fail("authsvc: no pending browser login");
  auto result = session->Complete(ctx, kBrowserLoginWait);
  {
    base::MutexLock lock(login_mu_);
    if (login_session_ == session) login_session_.reset();
  }
  if (!result)
    return base::Fail(base::Error::Wrap("authsvc: complete browser login", result.error()));
  return FinishLogin(*result, *url);
}

base::Status Service::OpenBrowser(std::string_view address) {
  return auth::OpenBrowserWithContext(base::Context::Background(), address);
}

struct Service::AccountCall {
  std::string token;
  std::shared_ptr<v1::fenwyrv1connect::AccountServiceClient> client;
};

base::Result<Service::AccountCall> Service::PrepareAccountCall() {
  auto token = ValidAccessToken(base::Context::Background());
  if (!token) return base::Fail(token.error());
  auto creds = credstore::Load();
  if (!creds) return base::Fail("authsvc: not logged in");
  auto url = EffectiveServerURL(creds->ServerURL);
  if (!url) return base::Fail(url.error());
  auto http = httpx::ConnectRPCClient(*url);
  if (!http) return base::Fail(base::Error::Wrap("authsvc: connect rpc client", http.error()));
  return AccountCall{*token,
                     std::make_shared<v1::fenwyrv1connect::AccountServiceClient>(*http, *url)};
}

using Client = v1::fenwyrv1connect::AccountServiceClient;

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
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kSessionCallTimeout);
  auto resp = ((*call->client).*method)(ctx, req);
  cancel();
  if (!resp) return base::Result<Out>(base::Fail(base::Error::Wrap(what, resp.error())));
  return base::Result<Out>(std::move(resp->msg));
}

base::Status Service::InterruptSession(std::string_view session_id) {
  v1::InterruptSessionRequest req;
  req.set_session_id(std::string(session_id));
  auto resp = CallAccount(&Client::InterruptSession, req, "authsvc: interrupt session");
  if (!resp) return base::Fail(resp.error());
  return base::Ok();
}

namespace {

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

template <typename T>
base::Json ListOrNull(const std::vector<T>& v) {
  return v.empty() ? base::Json(nullptr) : base::Json(v);
}

}  // namespace

void to_json(base::Json& j, const SessionSummary& s) {
  j = base::Json{{"id", s.ID},
                 {"title", s.Title},
                 {"status", s.Status},
                 {"project_root", s.Root},
                 {"model_family", s.Model},
                 {"created_at_unix_ms", s.CreatedAt},
                 {"ended_at_unix_ms", s.EndedAt},
                 {"end_reason", s.EndReason},
                 {"parent_session_id", s.ParentID}};
}

void to_json(base::Json& j, const SessionListResult& r) {
  j = base::Json{{"sessions", ListOrNull(r.Sessions)}, {"total", r.Total}};
}

void to_json(base::Json& j, const UsageRecord& u) {
  j = base::Json{{"id", u.ID},
                 {"session_id", u.SessionID},
                 {"model", u.Model},
                 {"prompt_tokens", u.PromptTokens},
                 {"completion_tokens", u.CompletionTokens},
                 {"cost_credit", u.CostCredit},
                 {"status", u.Status},
                 {"round_no", u.RoundNo},
                 {"created_at_unix_ms", u.CreatedAt}};
}

void to_json(base::Json& j, const TranscriptMessageInfo& m) {
  base::Json blocks = base::Json::array();
  for (const auto& b : m.ContentBlocks) blocks.push_back({{"kind", b.Kind}, {"text", b.Text}});
  j = base::Json{{"id", m.ID},
                 {"role", m.Role},
                 {"content", m.Content},
                 {"content_blocks", std::move(blocks)},
                 {"round_no", m.RoundNo},
                 {"created_at_unix_ms", m.CreatedAt}};
}

void to_json(base::Json& j, const SessionDetail& d) {
  j = base::Json{{"session", d.Session},
                 {"usages", ListOrNull(d.Usages)},
                 {"messages", ListOrNull(d.Messages)}};
}

base::Result<SessionListResult> Service::ListSessions(int32_t page, int32_t page_size,
                                                      std::string_view project_root) {
  v1::ListSessionsRequest req;
  req.set_page(page);
  req.set_page_size(page_size);
  req.set_project_root(std::string(project_root));
  auto resp = CallAccount(&Client::ListSessions, req, "authsvc: list sessions");
  if (!resp) return base::Fail(resp.error());
  SessionListResult out;
  for (const auto& s : resp->sessions()) out.Sessions.push_back(Summary(s));
  out.Total = resp->total();
  return out;
}

base::Result<SessionDetail> Service::GetSessionDetail(std::string_view session_id) {
  v1::GetSessionDetailRequest req;
  req.set_session_id(std::string(session_id));
  auto resp = CallAccount(&Client::GetSessionDetail, req, "authsvc: get session detail");
  if (!resp) return base::Fail(resp.error());
  SessionDetail out;
  out.Session = Summary(resp->session());
  for (const auto& u : resp->usages()) {
    out.Usages.push_back({u.id(), u.session_id(), u.model(), u.prompt_tokens(),
                          u.completion_tokens(), u.cost_credit(), u.status(), u.round_no(),
                          u.created_at_unix_ms()});
  }
  for (const auto& m : resp->messages()) {
    TranscriptMessageInfo info{m.id(), m.role(),     m.content(),
                               {},     m.round_no(), m.created_at_unix_ms()};
    for (const auto& b : m.content_blocks()) info.ContentBlocks.push_back({b.kind(), b.text()});
    out.Messages.push_back(std::move(info));
  }
  return out;
}

base::Status Service::ReportToolExecutionSummary(const ToolExecutionSummary& summary) {
  v1::ReportToolExecutionSummaryRequest req;
  req.set_session_id(summary.SessionID);
  req.set_project_root(summary.ProjectRoot);
  req.set_total_count(summary.TotalCount);
  req.set_failed_count(summary.FailedCount);
  req.set_truncated_count(summary.TruncatedCount);
  req.set_is_fork(summary.IsFork);
  for (const auto& item : summary.RecentItems) {
    auto* p = req.add_recent_items();
    p->set_tool_name(item.ToolName);
    p->set_target_path(item.TargetPath);
    p->set_success(item.Success);
    p->set_truncated(item.Truncated);
    p->set_duration_ms(item.DurationMs);
    p->set_authz_result(item.AuthzResult);
  }
  auto resp = CallAccount(&Client::ReportToolExecutionSummary, req,
                          "authsvc: report tool execution summary");
  if (!resp) return base::Fail(resp.error());
  return base::Ok();
}

}  // namespace fenwyr::authsvc
