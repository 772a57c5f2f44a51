/*
 * Keeps the configured servers in one stored preference, runs the connections to them and routes
 * tool calls to the tools they offer. Changes to the settings load, edit and save the whole list
 * under store_mu_, and a change that affects a running server then drops its connection. Connect
 * runs one attempt per server id while other callers wait for its result. Each state is a
 * read-only Conn put in conns_ under mu_; where an event goes with it, emit_mu_ is taken first and
 * held until the event is out. Tool calls look up a Conn under the lock and use it after releasing
 * it.
 */
#include "internal/services/mcpsvc/mcpsvc.h"

#include <algorithm>

#include "internal/base/ids.h"
#include "internal/base/strings.h"
#include "internal/base/timeutil.h"
#include "internal/services/mcpsvc/config.h"
#include "internal/storage/db.h"
#include "internal/storage/models.h"

namespace fenwyr::mcpsvc {

namespace {

// The states the interface sees. The first three are stored in conns_; "disconnected" is only sent
// as an event, because a dropped server has no entry there.
constexpr char kConnecting[] = "connecting";
constexpr char kConnected[] = "connected";
constexpr char kError[] = "error";
constexpr char kDisconnected[] = "disconnected";

// A connect whose server was disconnected, changed, removed or replaced while it ran.
constexpr char kConnectCancelled[] = "连接已取消：服务器已断开或设置已更改";
constexpr char kShuttingDown[] = "mcpsvc: 客户端正在退出，无法连接";

// Twelve random bytes become 24 hex digits, so an ID has 28 characters with its prefix. It is not
// compared with the IDs in use; uniqueness rests on the 96 random bits.
base::Result<std::string> NewServerID() {
  unsigned char bytes[12];
  if (!base::SecureRandom(bytes, sizeof bytes)) {
    return base::Fail("mcpsvc: 生成服务器 ID 失败：系统随机数不可用");
  }
  return "mcp_" + base::HexEncode(bytes, sizeof bytes);
}

}  // namespace

void to_json(base::Json& j, const StatusPayload& p) {
  j = base::Json::object();
  j["serverId"] = p.server_id;
  j["name"] = p.name;
  j["state"] = p.state;
  if (!p.last_error.empty()) j["lastError"] = p.last_error;
  if (!p.error_kind.empty()) j["errorKind"] = p.error_kind;
  // Tests whether there is a code, not its value, so an exit with code 0 is reported too.
  if (p.exit_code) j["exitCode"] = *p.exit_code;
  if (!p.stderr_tail.empty()) j["stderr"] = p.stderr_tail;
  if (p.server_info) {
    base::Json info = base::Json::object();
    info["name"] = p.server_info->name;
    info["version"] = p.server_info->version;
    info["protocolVersion"] = p.server_info->protocol_version;
    if (!p.server_info->instructions.empty()) info["instructions"] = p.server_info->instructions;
    j["serverInfo"] = std::move(info);
  }
  // The list is left out when empty, while toolCount is always written, so a reader can rely on
  // the count.
  if (!p.tools.empty()) {
    base::Json tools = base::Json::array();
    for (const auto& t : p.tools) {
      base::Json v = base::Json::object();
      v["name"] = t.name;
      v["qualifiedName"] = t.qualified_name;
      if (!t.title.empty()) v["title"] = t.title;
      if (!t.description.empty()) v["description"] = t.description;
      if (!t.input_schema.empty()) v["inputSchema"] = t.input_schema;
      tools.push_back(std::move(v));
    }
    j["tools"] = std::move(tools);
  }
  j["toolCount"] = p.tool_count;
  j["updatedAtMs"] = p.updated_at_ms;
}

void to_json(base::Json& j, const CallResult& r) {
  j = base::Json::object();
  j["ok"] = r.ok;
  j["output"] = r.output;
  if (!r.error_code.empty()) j["errorCode"] = r.error_code;
  // A tool that reports an error of its own still has "ok" true, since the call itself went
  // through. A reader has to look at both fields.
  if (r.is_tool_error) j["isToolError"] = true;
}

// The service must be owned by a shared_ptr: RunAttempt takes weak_from_this for the handler that
// reports a lost connection.
std::shared_ptr<Service> Service::New(std::shared_ptr<storage::Holder> holder) {
  return std::shared_ptr<Service>(new Service(std::move(holder)));
}

Service::Service(std::shared_ptr<storage::Holder> holder)
    : holder_(std::move(holder)), sealer_(PlatformSealer()), log_(logx::For("mcpsvc")) {}

// The end handlers hold only weak pointers, which no longer lock at this point, so closing the
// clients here does not call back into the dying object.
Service::~Service() { (void)CloseEverything(); }

// ---------------------------------------------------------------------------------------------
// Stored settings

base::Result<std::vector<ServerConfig>> Service::LoadLocked(const base::Context& ctx) {
  // The caller holds store_mu_, because a load can also write: secrets found in clear are sealed
  // and saved at once.
  std::shared_ptr<storage::DB> db = holder_ ? holder_->Current() : nullptr;
  if (!db) return base::Fail("mcpsvc: 数据库不可用");
  auto row = storage::GetPreference(db->conn(), kPreferenceKey, ctx);
  if (!row) return base::Fail(row.error());
  // A preference that was never written reads as empty text and so as an empty list.
  auto list = DecodeStoredList(row->value_or(""), *sealer_);
  if (!list) return base::Fail(list.error());
  for (const auto& [server, key] : list->unreadable) {
    log_.Warn("mcp stored secret cannot be opened; it reads as empty",
              {{"server", server}, {"key", key}});
  }
  if (list->clear_values > 0) {
    // A failed save is only logged. The list in hand is complete, and the next load finds the same
    // clear values and tries again.
    if (auto st = SaveLocked(ctx, list->servers); !st) {
      log_.Warn("mcp sealing secrets stored in clear failed", {logx::Err(st.error())});
    } else {
      log_.Info("mcp sealed secrets stored in clear", {{"count", list->clear_values}});
    }
  }
  return std::move(list->servers);
}

// Writes the whole list as one value. The caller must hold store_mu_ from its load to this save,
// or a change made in between would be overwritten.
base::Status Service::SaveLocked(const base::Context& ctx,
                                 const std::vector<ServerConfig>& servers) {
  std::shared_ptr<storage::DB> db = holder_ ? holder_->Current() : nullptr;
  if (!db) return base::Fail("mcpsvc: 数据库不可用");
  auto text = EncodeStoredList(servers, *sealer_);
  if (!text) return base::Fail(text.error());
  return storage::UpsertPreference(db->conn(), kPreferenceKey, *text, ctx);
}

namespace {

// Why the stored server `i` must be renamed before it connects: a name an earlier version took
// that breaks today's rules, or one that differs from another's only in letter case.
std::string StoredNameProblem(const std::vector<ServerConfig>& servers, size_t i) {
  const std::string& name = servers[i].name;
  if (std::string problem = ServerNameProblem(name); !problem.empty()) return problem;
  for (size_t j = 0; j < servers.size(); ++j) {
    // Both servers of such a pair are flagged: with "Git" and "git" stored, neither connects until
    // one is renamed. An exact duplicate matches here as well.
    if (j != i && base::EqualFoldASCII(servers[j].name, name)) {
      return "服务器名称与另一个服务器“" + base::EscapeForDisplay(servers[j].name) +
             "”仅大小写不同";
    }
  }
  return "";
}

}  // namespace

base::Result<ServerConfig> Service::FindServer(const base::Context& ctx, const std::string& id) {
  base::MutexLock lock(store_mu_);
  auto servers = LoadLocked(ctx);
  if (!servers) return base::Fail(servers.error());
  for (size_t i = 0; i < servers->size(); ++i) {
    ServerConfig& s = (*servers)[i];
    if (s.id != id) continue;
    // Has to come before the move below, since the check reads the names in the list, this
    // server's among them.
    s.name_problem = StoredNameProblem(*servers, i);
    return std::move(s);
  }
  return base::Fail("未找到服务器");
}

// The servers come back with their env and header values in clear.
base::Result<std::vector<ServerConfig>> Service::ListServers(const base::Context& ctx) {
  base::MutexLock lock(store_mu_);
  auto servers = LoadLocked(ctx);
  if (!servers) return base::Fail(servers.error());
  // Kept and shown, so the user can rename it; it does not connect until then.
  for (size_t i = 0; i < servers->size(); ++i) {
    (*servers)[i].name_problem = StoredNameProblem(*servers, i);
  }
  return servers;
}

base::Result<ServerConfig> Service::CreateServer(const base::Context& ctx, ServerConfig server) {
  auto s = NormalizeServer(std::move(server));
  if (!s) return base::Fail(s.error());
  base::MutexLock lock(store_mu_);
  auto servers = LoadLocked(ctx);
  if (!servers) return base::Fail(servers.error());
  for (const auto& other : *servers) {
    // Compared without regard to letter case, as in StoredNameProblem, so a new server cannot
    // bring in a name that would block connecting.
    if (base::EqualFoldASCII(other.name, s->name)) {
      return base::Fail("已存在同名服务器：" + base::EscapeForDisplay(other.name));
    }
  }
  auto id = NewServerID();
  if (!id) return base::Fail(id.error());
  // Replaces any ID the caller sent, so creating cannot overwrite an existing server.
  s->id = std::move(*id);
  servers->push_back(*s);
  if (auto st = SaveLocked(ctx, *servers); !st) return base::Fail(st.error());
  return s;
}

base::Status Service::UpdateServer(const base::Context& ctx, ServerConfig server) {
  auto s = NormalizeServer(std::move(server));
  if (!s) return base::Fail(s.error());
  {
    // The lock covers load, check and save, and ends with this block, before Drop, which may wait
    // for a server to close.
    base::MutexLock lock(store_mu_);
    auto servers = LoadLocked(ctx);
    if (!servers) return base::Fail(servers.error());
    bool found = false;
    for (auto& other : *servers) {
      if (other.id == s->id) {
        // Replaces the entire entry, secrets included, so the caller must send every field it
        // wants to keep. Only the loaded copy changes here: if a later entry turns out to have the
        // same name, the return leaves the stored list as it was.
        other = *s;
        found = true;
      } else if (base::EqualFoldASCII(other.name, s->name)) {
        return base::Fail("已存在同名服务器：" + base::EscapeForDisplay(other.name));
      }
    }
    if (!found) return base::Fail("未找到要更新的服务器");
    if (auto st = SaveLocked(ctx, *servers); !st) return st;
  }
  // The new settings take effect at the next connect.
  Drop(s->id);
  return base::Ok();
}

base::Status Service::DeleteServer(const base::Context& ctx, const std::string& id) {
  {
    base::MutexLock lock(store_mu_);
    auto servers = LoadLocked(ctx);
    if (!servers) return base::Fail(servers.error());
    // An unknown ID removes nothing and is not an error, so deleting twice succeeds.
    std::erase_if(*servers, [&](const ServerConfig& s) { return s.id == id; });
    // The connection is dropped only after a successful save; if saving fails, both the server and
    // its connection stay.
    if (auto st = SaveLocked(ctx, *servers); !st) return st;
  }
  Drop(id);
  return base::Ok();
}

base::Status Service::SetEnabled(const base::Context& ctx, const std::string& id, bool enabled) {
  {
    base::MutexLock lock(store_mu_);
    auto servers = LoadLocked(ctx);
    if (!servers) return base::Fail(servers.error());
    auto it = std::find_if(servers->begin(), servers->end(),
                           [&](const ServerConfig& s) { return s.id == id; });
    if (it == servers->end()) return base::Fail("未找到服务器");
    it->enabled = enabled;
    if (auto st = SaveLocked(ctx, *servers); !st) return st;
  }
  // Enabling only allows a connect and does not start one. Disabling ends a running connection or
  // attempt.
  if (!enabled) Drop(id);
  return base::Ok();
}

// ---------------------------------------------------------------------------------------------
// Connections

base::Status Service::Connect(const base::Context& ctx, const std::string& id) {
  auto server = FindServer(ctx, id);
  if (!server) return base::Fail(server.error());
  if (!server->enabled) return base::Fail("服务器已停用，请先启用再连接");
  if (!server->name_problem.empty()) {
    return base::Fail("请先重命名此服务器再连接：" + server->name_problem);
  }
  // A stored server may come from an earlier version: today's checks hold before it connects.
  if (auto checked = NormalizeServer(*server); !checked) {
    return base::Fail("请先修改此服务器的设置再连接：" + checked.error().message());
  }

  std::shared_ptr<Attempt> attempt;
  bool mine = false;
  {
    base::WriterMutexLock lock(mu_);
    if (shut_) return base::Fail(kShuttingDown);
    // An attempt already running for this ID is joined, so simultaneous calls do not start the
    // same server twice.
    if (auto it = attempts_.find(id); it != attempts_.end()) {
      attempt = it->second;
    } else {
      attempt = std::make_shared<Attempt>();
      // The number marks every Conn this attempt stores. Drop and OnTransportEnd use it to tell
      // this attempt from an earlier or later one.
      attempt->number = ++next_attempt_;
      // Hangs from the background context, not the caller's: a caller whose ctx ends does not stop
      // an attempt that others may be waiting for. Drop and CloseEverything stop it through
      // cancel.
      auto [actx, cancel] = base::Context::WithCancel(base::Context::Background());
      attempt->ctx = actx;
      attempt->cancel = std::move(cancel);
      attempts_[id] = attempt;
      mine = true;
    }
  }
  if (!mine) return WaitAttempt(ctx, attempt);

  // Runs on this caller's thread with no lock held, since the handshake can take as long as
  // kConnectTimeout.
  base::Status st = RunAttempt(*server, attempt);
  {
    base::WriterMutexLock lock(mu_);
    // Drop may have removed this attempt already and a newer one may have taken its place; erasing
    // by ID alone would remove the newer one.
    if (auto it = attempts_.find(id); it != attempts_.end() && it->second == attempt) {
      attempts_.erase(it);
    }
  }
  {
    base::MutexLock lock(wait_mu_);
    // Set after the attempt has left attempts_, so a later Connect begins anew instead of joining
    // a finished one. Waiters hold their own reference and still read the result.
    attempt->done = true;
    attempt->result = st;
  }
  // All attempts share one condition variable, so everyone is woken and checks its own attempt
  // again.
  wait_cv_.NotifyAll();
  return st;
}

// Connect is enough, because RunAttempt drops the present connection before it opens the new one.
base::Status Service::Reconnect(const base::Context& ctx, const std::string& id) {
  return Connect(ctx, id);
}

void Service::Disconnect(const std::string& id) { Drop(id); }

base::Status Service::WaitAttempt(const base::Context& ctx,
                                  const std::shared_ptr<Attempt>& attempt) {
  auto wake = ctx.OnDone([this] {
    // Takes the mutex before notifying. Without it the wake could fall between a waiter's look at
    // ctx and its Wait, and be lost. For the same reason the callback is registered before this
    // function locks wait_mu_ itself.
    base::MutexLock lock(wait_mu_);
    wait_cv_.NotifyAll();
  });
  base::MutexLock lock(wait_mu_);
  while (!attempt->done) {
    // Looked at only while the attempt is unfinished, so a result that is ready wins over an ended
    // ctx. Giving up here leaves the attempt running.
    if (ctx.Done()) return base::Fail(ctx.Err());
    wait_cv_.Wait(wait_mu_);
  }
  return attempt->result;
}

base::Status Service::RunAttempt(const ServerConfig& server,
                                 const std::shared_ptr<Attempt>& attempt) {
  const std::string& id = server.id;
  // Ends whatever connection the server had. Passing its own number keeps this attempt from being
  // cancelled by its own cleanup.
  Drop(id, attempt->number);

  // Two sets: the full one masks errors and stderr, the narrower one masks what the server answers
  // and says of itself. Every Conn of this attempt shares them.
  auto secrets = std::make_shared<const std::vector<std::string>>(SecretValues(server));
  auto content_secrets =
      std::make_shared<const std::vector<std::string>>(ContentSecretValues(server));
  // Builds a new Conn for each state instead of changing the stored one, because readers use a
  // stored Conn after they have released the lock.
  auto stage = [&](const char* state) {
    auto c = std::make_shared<Conn>();
    c->server_id = id;
    c->name = server.name;
    c->state = state;
    c->updated_ms = base::NowUnixMs();
    c->attempt = attempt->number;
    c->secrets = secrets;
    c->content_secrets = content_secrets;
    return c;
  };
  if (!StoreCurrent(attempt, stage(kConnecting))) return base::Fail(kConnectCancelled);

  // The deadline bounds the handshake and the listing only; the connection outlives it.
  auto [ctx, cancel] = base::Context::WithTimeout(attempt->ctx, kConnectTimeout);
  mcp::ServerParams params;
  params.kind = server.transport;
  params.command = server.command;
  params.args = server.args;
  for (const auto& [k, v] : server.env) params.env.push_back(std::string(k).append("=").append(v));
  params.dir = server.dir;
  params.url = server.url;
  params.headers = server.headers;
  params.output = std::make_shared<mcp::ServerOutput>();
  auto conn = mcp::Connect(ctx, params);
  if (!conn) {
    // Tests the attempt's own context, which ends by cancellation. The timeout belongs to the
    // derived ctx, so a server that is too slow is reported as a failure and not as cancelled.
    if (attempt->ctx.Done()) return base::Fail(kConnectCancelled);
    auto failed = stage(kError);
    failed->last_error = SanitizeError(conn.error(), *secrets);
    failed->error_kind = FailureKind(conn.error());
    // The output object is shared with the transport, so the exit code and stderr can still be
    // read though no client came back.
    failed->exit_code = params.output->ExitCode();
    failed->stderr_tail = ShownStderr(*params.output, *secrets);
    if (!StoreCurrent(attempt, failed)) return base::Fail(kConnectCancelled);
    log_.Warn("mcp connect failed", {{"server", server.name}, {"err", failed->last_error}});
    return base::Fail("连接失败：" + failed->last_error);
  }

  auto connected = stage(kConnected);
  // Kept for OnTransportEnd, which reads the exit code and the last stderr from it when the
  // connection is lost.
  connected->output = params.output;
  connected->client = conn->client;
  connected->info = conn->info;
  // A failed listing does not fail the connect: the server counts as connected and offers no
  // tools.
  if (auto tools = conn->client->ListTools(ctx)) {
    std::vector<std::pair<std::string, std::string>> refused;
    connected->tools = OfferableTools(std::move(*tools), &refused);
    for (const auto& [name, why] : refused) {
      log_.Warn("mcp tool not offered: its name cannot be routed safely",
                {{"server", server.name}, {"tool", name}, {"why", why}});
    }
  } else {
    log_.Warn("mcp tools/list failed",
              {{"server", server.name}, {"err", SanitizeError(tools.error(), *secrets)}});
  }
  cancel();
  // What the server says of itself reaches the interface and the agent: masked like its answers.
  for (std::string* text :
       {&connected->info.name, &connected->info.version, &connected->info.instructions}) {
    *text = RedactServerText(std::move(*text), *content_secrets);
  }
  // Titles, descriptions and schemas are masked, but the name stays exact, since calls are matched
  // by it and it is sent back to the server.
  for (mcp::Tool& t : connected->tools) {
    for (std::string* text : {&t.title, &t.description}) {
      *text = RedactServerText(std::move(*text), *content_secrets);
    }
    if (!t.input_schema.empty()) {
      t.input_schema = MaskSecretsInJSON(t.input_schema, *content_secrets);
    }
  }
  const size_t tool_count = connected->tools.size();
  // The attempt was cancelled during the handshake. The client never reached the table, so nothing
  // else would close it.
  if (!StoreCurrent(attempt, connected)) {
    (void)conn->client->Close();
    return base::Fail(kConnectCancelled);
  }
  // Set once the connection is in the table, so an end that came first still reaches it.
  std::weak_ptr<Service> weak = weak_from_this();
  // The weak pointer keeps the client's handler from holding the service alive. The number lets
  // OnTransportEnd ignore an end that belongs to a connection since replaced.
  conn->client->SetEndHandler([weak, id, number = attempt->number](const base::Error& why) {
    if (auto self = weak.lock()) self->OnTransportEnd(id, number, why);
  });
  log_.Info(
      "mcp connected",
      {{"server", server.name}, {"tools", tool_count}, {"protocol", conn->info.protocol_version}});
  return base::Ok();
}

bool Service::StoreCurrent(const std::shared_ptr<Attempt>& attempt,
                           const std::shared_ptr<const Conn>& conn) {
  // Held over both the table change and the event, so events leave in the order in which the
  // states changed.
  base::MutexLock emitting(emit_mu_);
  {
    base::WriterMutexLock lock(mu_);
    // Read under mu_, the lock under which the flag is set, so an attempt that was cancelled
    // cannot put its Conn back after Drop has removed it.
    if (attempt->cancelled) return false;
    conns_[conn->server_id] = conn;
  }
  EmitLocked(conn->server_id, PayloadFor(*conn));
  return true;
}

void Service::Drop(const std::string& id, uint64_t keep_attempt) {
  // Taken out of the table under the locks and closed after them, so a slow close does not hold up
  // other servers.
  std::shared_ptr<const Conn> old;
  base::CancelFunc cancel;
  {
    base::MutexLock emitting(emit_mu_);
    {
      base::WriterMutexLock lock(mu_);
      // RunAttempt passes its own number and so spares itself; an attempt with any other number is
      // marked cancelled and taken out of the table.
      if (auto a = attempts_.find(id); a != attempts_.end() && a->second->number != keep_attempt) {
        a->second->cancelled = true;
        cancel = std::move(a->second->cancel);
        attempts_.erase(a);
      }
      if (auto it = conns_.find(id); it != conns_.end()) {
        old = std::move(it->second);
        conns_.erase(it);
      }
    }
    // Sent before the close, which may take a stdio server's grace period: a connect that
    // follows at once must not see its own status overtaken by this one.
    if (old) {
      EmitLocked(id, StatusPayload{.server_id = id, .name = old->name, .state = kDisconnected});
    }
  }
  cancel();
  // A Conn that is connecting or failed has no client to close.
  if (old && old->client) (void)old->client->Close();
}

void Service::OnTransportEnd(const std::string& id, uint64_t attempt, const base::Error& why) {
  std::shared_ptr<const Conn> old;
  std::string reason;
  {
    base::MutexLock emitting(emit_mu_);
    StatusPayload payload;
    {
      base::WriterMutexLock lock(mu_);
      auto it = conns_.find(id);
      // Ignores an end that no longer matters. If attempt 3 was replaced by attempt 4, the late
      // end of 3 finds number 4 here and must not mark the new connection as failed.
      if (it == conns_.end() || it->second->attempt != attempt || it->second->state != kConnected) {
        return;
      }
      old = it->second;
      // The new Conn gets neither client nor tools, so Usable is false for it and its tools are no
      // longer offered.
      auto failed = std::make_shared<Conn>();
      failed->server_id = id;
      failed->name = old->name;
      failed->state = kError;
      failed->last_error = SanitizeError(why.empty() ? mcp::kTransportClosed : why, *old->secrets);
      failed->error_kind = FailureKind(why);
      if (old->output != nullptr) {
        failed->exit_code = old->output->ExitCode();
        failed->stderr_tail = ShownStderr(*old->output, *old->secrets);
      }
      failed->updated_ms = base::NowUnixMs();
      failed->attempt = attempt;
      // Carried over with the state, as the masking lists belong to the settings this connection
      // was made with.
      failed->secrets = old->secrets;
      failed->content_secrets = old->content_secrets;
      // Copied for the log line below, because failed is moved into the table before that.
      reason = failed->last_error;
      payload = PayloadFor(*failed);
      it->second = std::move(failed);
    }
    EmitLocked(id, payload);
  }
  log_.Warn("mcp connection lost", {{"server", old->name}, {"err", reason}});
  // `old` may hold the client's last reference; it goes here, outside every lock.
}

// The caller holds emit_mu_, which keeps the events in order. The server's ID ends the event name,
// so a listener can follow a single server.
void Service::EmitLocked(const std::string& id, const StatusPayload& payload) {
  // Emitted under the handle's lock, so a detach waits for an emit that is on its way.
  base::ReaderMutexLock lock(app_mu_);
  // With no app attached the event is dropped and not queued; ListStatus gives the present states
  // later.
  if (app_ == nullptr) return;
  (void)app_->Emit(std::string(kStatusEventPrefix) + id, base::Json(payload));
}

// A null app detaches. The writer lock waits for any emit in progress, so once this returns the
// previous app is no longer used.
void Service::AttachApp(App* app) {
  base::WriterMutexLock lock(app_mu_);
  app_ = app;
}

// Lists only servers with an entry in conns_; one that was never connected, or was dropped, does
// not appear.
std::vector<StatusPayload> Service::ListStatus() {
  std::vector<std::shared_ptr<const Conn>> conns;
  {
    // Only the pointers are copied under the lock. A stored Conn does not change, so the payloads
    // are built after it is released.
    base::ReaderMutexLock lock(mu_);
    for (const auto& [id, c] : conns_) conns.push_back(c);
  }
  std::vector<StatusPayload> out;
  out.reserve(conns.size());
  for (const auto& c : conns) out.push_back(PayloadFor(*c));
  return out;
}

StatusPayload Service::PayloadFor(const Conn& c) {
  StatusPayload p{.server_id = c.server_id,
                  .name = c.name,
                  .state = c.state,
                  .last_error = c.last_error,
                  .error_kind = c.error_kind,
                  .exit_code = c.exit_code,
                  .stderr_tail = c.stderr_tail,
                  .updated_at_ms = c.updated_ms};
  // Server details and tools belong to a live connection only; in the other states the count keeps
  // its default.
  if (c.state == kConnected) {
    p.server_info =
        ServerInfoView{c.info.name, c.info.version, c.info.protocol_version, c.info.instructions};
    for (const auto& t : c.tools) {
      p.tools.push_back(
          {t.name, QualifiedToolName(c.name, t.name), t.title, t.description, t.input_schema});
    }
    p.tool_count = static_cast<int64_t>(c.tools.size());
  }
  return p;
}

size_t Service::CloseEverything() {
  std::map<std::string, std::shared_ptr<const Conn>> conns;
  std::vector<base::CancelFunc> cancels;
  {
    base::WriterMutexLock lock(mu_);
    // Emptied by a swap, so the closing below runs without the lock. A second call, such as the
    // destructor's after CloseAll, finds nothing left and returns 0.
    conns.swap(conns_);
    for (auto& [id, a] : attempts_) {
      // An attempt still in its handshake finds this flag in StoreCurrent and closes its own
      // client.
      a->cancelled = true;
      cancels.push_back(std::move(a->cancel));
    }
    attempts_.clear();
    // Set under the same lock in which Connect checks it, so no attempt can be registered after
    // this sweep.
    shut_ = true;
  }
  for (auto& cancel : cancels) cancel();
  size_t count = 0;
  for (auto& [id, c] : conns) {
    // Entries that are connecting or failed have no client and are not counted as closed.
    if (!c->client) continue;
    (void)c->client->Close();
    ++count;
  }
  return count;
}

void Service::CloseAll(const base::Context&) {
  const size_t count = CloseEverything();
  if (count > 0) log_.Info("mcp closed all connections on shutdown", {{"count", count}});
}

// ---------------------------------------------------------------------------------------------
// Tools

bool Service::Conn::Usable() const {
  // The client can be closed before OnTransportEnd has changed the state, so Closed is asked as
  // well and such a Conn is not offered in between.
  return state == kConnected && client != nullptr && !client->Closed();
}

std::vector<AgentToolSpec> Service::AgentToolSpecs() {
  std::vector<AgentToolSpec> out;
  base::ReaderMutexLock lock(mu_);
  // The map is ordered by ID, so the tools come in the same order as long as the connections stay
  // the same.
  for (const auto& [id, c] : conns_) {
    if (!c->Usable()) continue;
    for (const auto& t : c->tools) {
      out.push_back({QualifiedToolName(c->name, t.name), BuildToolDescription(c->name, t),
                     t.input_schema, true});
    }
  }
  return out;
}

// Route uses this only to choose between "tool not offered" and "server not connected".
std::shared_ptr<const Service::Conn> Service::ConnectedNamed(std::string_view name) {
  base::ReaderMutexLock lock(mu_);
  for (const auto& [id, c] : conns_) {
    if (c->Usable() && c->name == name) return c;
  }
  return nullptr;
}

std::shared_ptr<const Service::Conn> Service::OfferedTool(std::string_view qualified,
                                                          std::string* tool) {
  base::ReaderMutexLock lock(mu_);
  for (const auto& [id, c] : conns_) {
    if (!c->Usable()) continue;
    for (const mcp::Tool& t : c->tools) {
      // Builds the full name just as AgentToolSpecs does and compares it whole. The tool output is
      // set only on a match, and the returned reference keeps the Conn alive after the lock is
      // released.
      if (QualifiedToolName(c->name, t.name) == qualified) {
        *tool = t.name;
        return c;
      }
    }
  }
  return nullptr;
}

// Returns nothing when the call may go ahead, with conn, tool and args filled in; otherwise it
// returns the refusal. The args output is a view into arguments, which must therefore outlive its
// use.
std::optional<CallResult> Service::Route(const std::string& name, const std::string& arguments,
                                         std::shared_ptr<const Conn>* conn, std::string* tool,
                                         std::string_view* args) {
  // A call reaches exactly the tool offered under its name, never what a split of it would name.
  auto parsed = ParseToolName(name);
  if (!parsed)
    return CallResult{false, "非法的 MCP 工具名: " + base::EscapeForDisplay(name),
                      "INVALID_ARGUMENT"};
  *conn = OfferedTool(name, tool);
  if (!*conn) {
    if (ConnectedNamed(parsed->server) != nullptr) {
      return CallResult{false, "MCP 服务器未提供此工具: " + base::EscapeForDisplay(name),
                        "INVALID_ARGUMENT"};
    }
    return CallResult{false, "MCP 服务器未连接: " + base::EscapeForDisplay(parsed->server),
                      "MCP_NOT_CONNECTED"};
  }
  if (!(*conn)->client) {
    return CallResult{false, "MCP 服务器未连接: " + base::EscapeForDisplay(parsed->server),
                      "MCP_NOT_CONNECTED"};
  }
  *args = base::TrimSpace(arguments);
  // A bare null means no arguments and becomes an empty text, as does one of spaces only. Anything
  // else must parse as JSON.
  if (*args == "null") *args = {};
  if (!args->empty() && !base::ParseJSON(*args)) {
    return CallResult{false, "工具参数不是合法 JSON", "INVALID_ARGUMENT"};
  }
  return std::nullopt;
}

CallResult Service::CallInternal(const base::Context& ctx, const std::string& name,
                                 const std::string& arguments) {
  // Holds the Conn, and with it the client, for the whole call, even if Drop removes it from the
  // table meanwhile.
  std::shared_ptr<const Conn> conn;
  std::string tool;
  std::string_view args;
  if (auto refused = Route(name, arguments, &conn, &tool, &args)) return *std::move(refused);
  // Derived from the caller's context, so the call ends at whichever comes first, the caller's end
  // or the timeout.
  auto [cctx, cancel] = base::Context::WithTimeout(ctx, kCallTimeout);
  auto r = conn->client->CallTool(cctx, tool, args);
  if (!r) return {false, SanitizeError(r.error(), *conn->secrets), "MCP_CALL_FAILED"};
  // An answer that reports a tool error is still ok here, with the flag beside it. It is masked
  // with the narrower list, so that short settings and folder paths stay readable.
  return {true, MaskSecrets(FlattenContent(r->content), *conn->content_secrets), "", r->is_error};
}

CallResult Service::CallTool(const base::Context& ctx, const std::string& name,
                             const std::string& arguments) {
  return CallInternal(ctx, name, arguments);
}

CallResult Service::CallToolForAgent(const base::Context& ctx, const std::string& name,
                                     const std::string& arguments) {
  return CallInternal(ctx, name, arguments);
}

tools::ToolResult Service::ExecuteForAgent(const base::Context& ctx, const std::string& name,
                                           const std::string& arguments) {
  CallResult r = CallInternal(ctx, name, arguments);
  // The agent's result has no flag for a tool's own error, so it is turned into a failure with a
  // code of its own, and the tool's text is kept as the output.
  if (r.is_tool_error)
    return {.ok = false, .output = std::move(r.output), .error_code = "MCP_TOOL_ERROR"};
  return {.ok = r.ok, .output = std::move(r.output), .error_code = std::move(r.error_code)};
}

// Makes the same checks as a real call but sends nothing, and returns a result only for a refusal.
// The connection may still end before the call is made, so ExecuteForAgent routes again.
std::optional<tools::ToolResult> Service::PrecheckForAgent(const std::string& name,
                                                           const std::string& arguments) {
  std::shared_ptr<const Conn> conn;
  std::string tool;
  std::string_view args;
  auto refused = Route(name, arguments, &conn, &tool, &args);
  if (!refused) return std::nullopt;
  return tools::ToolResult{
      .ok = false, .output = std::move(refused->output), .error_code = refused->error_code};
}

}  // namespace fenwyr::mcpsvc
