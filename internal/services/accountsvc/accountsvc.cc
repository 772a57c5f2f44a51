/*
 * Answers account, announcement, model mode and diagnosis template queries over Connect RPC, and
 * records dismissed announcements in the database behind holder_. Every remote query takes the
 * same path: ServerURL settles the address, ValidAccessToken gets the bearer token,
 * httpx::ConnectRPCClient builds the transport, and a generated client sends the request, whose
 * reply is copied into plain structs. Failures surface in two ways: GetAccountInfo and
 * ListDiagnosisTemplates return an error, while GetAnnouncements and ListModelModes return an
 * empty list. The dismissal methods need neither URL nor token.
 */
#include "internal/services/accountsvc/accountsvc.h"

#include <utility>

#include "fenwyr/v1/fenwyrv1connect/account.connect.h"
#include "fenwyr/v1/fenwyrv1connect/admin.connect.h"
#include "internal/base/strings.h"
#include "internal/base/timeutil.h"
#include "internal/credstore/credstore.h"
#include "internal/services/authsvc/server_url.h"
#include "internal/storage/models.h"
#include "internal/utils/httpx/httpx.h"
#include "internal/utils/logx/logx.h"

namespace fenwyr::accountsvc {
namespace {

logx::Logger Log() { return logx::For("accountsvc"); }

// T appears only in the return type, so callers must name it. The token is not checked here;
// ValidAccessToken has already refused an empty one.
template <typename T>
connect::Request<T> WithBearer(const std::string& token) {
  connect::Request<T> req;
  req.header.Set("Authorization", "Bearer " + token);
  return req;
}

}  // namespace

void to_json(base::Json& j, const AccountInfo& a) {
  j = base::Json{{"user_id", a.user_id}, {"email", a.email}, {"balance", a.balance}};
}

void to_json(base::Json& j, const AnnouncementInfo& a) {
  j = base::Json{{"id", a.id},
                 {"title", a.title},
                 {"content", a.content},
                 {"severity", a.severity},
                 {"active", a.active},
                 {"starts_at", a.starts_at},
                 {"expires_at", a.expires_at},
                 {"created_at", a.created_at}};
}

void to_json(base::Json& j, const ModelModeOption& m) {
  j = base::Json{{"key", m.key},
                 {"name_zh", m.name_zh},
                 {"name_en", m.name_en},
                 {"desc_zh", m.desc_zh},
                 {"desc_en", m.desc_en},
                 {"tier", m.tier},
                 {"sort_order", m.sort_order}};
}

// An unset tools is written as null, with the key still present, so a reader must accept null as
// well as an array.
void to_json(base::Json& j, const DiagnosisTemplateInfo& t) {
  j = base::Json{{"id", t.id},
                 {"title_zh", t.title_zh},
                 {"title_en", t.title_en},
                 {"description_zh", t.description_zh},
                 {"description_en", t.description_en},
                 {"prompt_zh", t.prompt_zh},
                 {"prompt_en", t.prompt_en},
                 {"tools", t.tools ? base::Json(*t.tools) : base::Json(nullptr)},
                 {"sort_order", t.sort_order}};
}

// Any value other than warning or error, including one this build does not know, becomes "info".
std::string SeverityWord(int severity) {
  switch (severity) {
    case v1::ANNOUNCEMENT_SEVERITY_WARNING:
      return "warning";
    case v1::ANNOUNCEMENT_SEVERITY_ERROR:
      return "error";
    default:
      return "info";
  }
}

// Trimming makes a configured URL of only spaces empty, so ServerURL then turns to the stored
// credentials. A null tokens is accepted here and reported by ValidAccessToken on use.
Service::Service(storage::Holder& holder, std::shared_ptr<authsvc::Runtime> tokens,
                 std::string_view configured_url)
    : holder_(holder), tokens_(std::move(tokens)), server_url_(base::TrimSpace(configured_url)) {}

// A configured URL wins over the stored one. If it is invalid the call fails; it does not fall
// back to the credentials, so a mistyped setting cannot silently send requests to another server.
base::Result<std::string> Service::ServerURL() const {
  if (!server_url_.empty()) {
    auto url = authsvc::NormalizeServerURL(server_url_);
    if (!url) {
      return base::Fail(
          base::Error::Wrap("accountsvc: invalid configured server URL", url.error()));
    }
    return *url;
  }
  auto creds = credstore::Load();
  if (!creds) return base::Fail("accountsvc: not logged in");
  // The stored URL was normalised when it was stored.
  if (creds->server_url.empty()) return base::Fail("accountsvc: server URL not configured");
  return creds->server_url;
}

// Success means a non-empty token, so no caller sends a bare "Bearer " header.
base::Result<std::string> Service::ValidAccessToken(const base::Context& ctx) const {
  if (!tokens_) return base::Fail("accountsvc: auth service required");
  auto token = tokens_->GetValidAccessToken(ctx);
  if (!token) {
    return base::Fail(base::Error::Wrap("accountsvc: get valid access token", token.error()));
  }
  if (token->empty()) return base::Fail("accountsvc: access token required");
  return *token;
}

// Takes no context: the token fetch and the RPC both run on Background, so a caller cannot cancel
// them.
base::Result<AccountInfo> Service::GetAccountInfo() {
  auto url = ServerURL();
  if (!url) return base::Fail(url.error());
  auto token = ValidAccessToken(base::Context::Background());
  if (!token) return base::Fail(token.error());
  auto http = httpx::ConnectRPCClient(*url);
  if (!http) return base::Fail(base::Error::Wrap("accountsvc: connect rpc client", http.error()));
  v1::fenwyrv1connect::AccountServiceClient client(*http, *url);
  auto resp =
      client.GetAccount(base::Context::Background(), WithBearer<v1::GetAccountRequest>(*token));
  if (!resp) {
    Log().Error("GetAccount RPC failed", {logx::Err(resp.error())});
    return base::Fail(base::Error::Wrap("accountsvc: get account", resp.error()));
  }
  return AccountInfo{resp->msg.user_id(), resp->msg.email(), resp->msg.balance()};
}

// Shared setup of the two lists that turn failure into an empty result. A ServerURL failure, which
// includes not being logged in, returns without a log line; the later steps log a warning. `what`
// only words that warning.
std::optional<Service::ListCall> Service::PrepareListCall(const base::Context& ctx,
                                                          std::string_view what) const {
  auto url = ServerURL();
  if (!url) return std::nullopt;
  auto token = ValidAccessToken(ctx);
  if (!token) {
    Log().Warn("get valid access token failed", {logx::Err(token.error())});
    return std::nullopt;
  }
  auto http = httpx::ConnectRPCClient(*url);
  if (!http) {
    Log().Warn("build " + std::string(what) + " client failed", {logx::Err(http.error())});
    return std::nullopt;
  }
  return ListCall{*url, *token, *http};
}

// An empty result may mean no announcements or a failed call; only the log tells them apart.
std::vector<AnnouncementInfo> Service::GetAnnouncements(const base::Context& ctx) {
  std::vector<AnnouncementInfo> out;
  auto call = PrepareListCall(ctx, "announcements");
  if (!call) return out;
  v1::fenwyrv1connect::AdminServiceClient client(call->http, call->url);
  auto req = WithBearer<v1::ListAnnouncementsRequest>(call->token);
  // The server does the filtering. Dismissed announcements are not removed here; IsDismissed
  // answers that separately.
  req.msg.set_active_only(true);
  auto resp = client.ListAnnouncements(ctx, req);
  if (!resp) {
    Log().Warn("ListAnnouncements RPC failed", {logx::Err(resp.error())});
    return out;
  }
  for (const auto& a : resp->msg.announcements()) {
    // Filled by position, so the order must follow the fields of AnnouncementInfo; two swapped
    // strings would still compile.
    out.push_back({a.id(), a.title(), a.content(), SeverityWord(a.severity()), a.active(),
                   a.starts_at(), a.expires_at(), a.created_at()});
  }
  return out;
}

std::vector<ModelModeOption> Service::ListModelModes(const base::Context& ctx) {
  std::vector<ModelModeOption> out;
  auto call = PrepareListCall(ctx, "model modes");
  if (!call) return out;
  v1::fenwyrv1connect::AccountServiceClient client(call->http, call->url);
  auto resp = client.ListModelModes(ctx, WithBearer<v1::ListModelModesRequest>(call->token));
  if (!resp) {
    Log().Warn("ListModelModes RPC failed", {logx::Err(resp.error())});
    return out;
  }
  // Modes keep the order of the reply; sort_order is passed on, not applied.
  for (const auto& m : resp->msg.modes()) {
    out.push_back(
        {m.key(), m.name_zh(), m.name_en(), m.desc_zh(), m.desc_en(), m.tier(), m.sort_order()});
  }
  return out;
}

// Errors are returned, so an empty vector here means the server sent no templates.
base::Result<std::vector<DiagnosisTemplateInfo>> Service::ListDiagnosisTemplates(
    const base::Context& ctx) {
  auto url = ServerURL();
  if (!url) return base::Fail(url.error());
  auto token = ValidAccessToken(ctx);
  if (!token) return base::Fail(token.error());
  auto http = httpx::ConnectRPCClient(*url);
  if (!http) {
    return base::Fail(
        base::Error::Wrap("accountsvc: build diagnosis templates client", http.error()));
  }
  v1::fenwyrv1connect::AccountServiceClient client(*http, *url);
  // The timeout covers only the RPC; the token fetch above runs under the caller's ctx.
  auto [call_ctx, cancel] = base::Context::WithTimeout(ctx, kTemplatesTimeout);
  auto resp = client.ListDiagnosisTemplates(call_ctx,
                                            WithBearer<v1::ListDiagnosisTemplatesRequest>(*token));
  // Comes before resp is examined, so success and failure both pass through it.
  cancel();
  if (!resp) {
    return base::Fail(base::Error::Wrap("accountsvc: list diagnosis templates", resp.error()));
  }
  std::vector<DiagnosisTemplateInfo> out;
  for (const auto& t : resp->msg.templates()) {
    DiagnosisTemplateInfo info{
        t.id(),        t.title_zh(),  t.title_en(), t.description_zh(), t.description_en(),
        t.prompt_zh(), t.prompt_en(), std::nullopt, t.sort_order()};
    // A protobuf repeated field cannot tell unset from empty, so zero tools stays nullopt and
    // reaches JSON as null.
    if (t.tools_size() > 0) info.tools.emplace(t.tools().begin(), t.tools().end());
    out.push_back(std::move(info));
  }
  return out;
}

base::Result<bool> Service::IsDismissed(const base::Context& ctx,
                                        const std::string& announcement_id) {
  auto db = holder_.Current();
  auto row = storage::SelectOne<storage::DismissedAnnouncement>(
      db->conn(), "WHERE \"announcement_id\" = ?", {announcement_id}, ctx);
  if (!row) return base::Fail(row.error());
  // Two levels: row itself fails when the query does, and holds no value when no dismissal is
  // recorded.
  return row->has_value();
}

base::Status Service::DismissAnnouncement(const base::Context& ctx,
                                          const std::string& announcement_id) {
  auto db = holder_.Current();
  auto found = storage::SelectOne<storage::DismissedAnnouncement>(
      db->conn(), "WHERE \"announcement_id\" = ?", {announcement_id}, ctx);
  // Dismissing twice succeeds without adding a second row. A failed lookup does not end the call:
  // the insert is still tried and its status is returned.
  if (found && found->has_value()) return base::Ok();
  // The row id comes from the clock, e.g. 1700000000000000000 gives "da-1700000000000000000".
  // Lookups go by announcement_id, not by this id.
  storage::DismissedAnnouncement row{.id = "da-" + std::to_string(base::NowUnixNano()),
                                     .announcement_id = announcement_id};
  return storage::Insert(db->conn(), row, ctx);
}

}  // namespace fenwyr::accountsvc
