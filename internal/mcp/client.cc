/*
 * Runs MCP requests over a transport and pairs each reply with the caller waiting for it. A
 * request puts a slot in `pending_` under its id, sends, then sleeps on the slot; the transport
 * reports back through `Sink`, whose handlers take the slot out of the map and complete it. `mu_`
 * guards the map, the session data and the queues, and is taken before a slot's lock, not while
 * holding one. A worker thread, started at first need, sends refusals of server requests and runs
 * the end handler outside `mu_`. `Connect` ties it together: dial, start, then the handshake.
 */
#include <algorithm>
#include <utility>

#include "internal/base/strings.h"
#include "internal/mcp/mcp.h"
#include "internal/mcp/wire.h"
#include "internal/redact/redact.h"

namespace fenwyr::mcp {

const base::Error kTransportClosed = base::Error::Sentinel("mcp: transport closed");
const base::Error kReplyTooLarge =
    base::Error::Sentinel("mcp: reply larger than " + std::to_string(kMaxMessageBytes) + " bytes");
// Reaches a caller through the transport's send or exchange error; `Request` answers it with a new
// handshake and one resend.
const base::Error kSessionExpired = base::Error::Sentinel("mcp: http session expired");

namespace {

// The identity of errors a server answered with; their text is the server's message alone.
const base::Error kServerError = base::Error::Sentinel("mcp: server error");

// A server request whose id takes more than this is not worth an answer.
constexpr size_t kMaxRequestIdBytes = 1024;

// The text falls back in steps: the server's message, else its integer code, else a fixed phrase.
// `{"code":-32601}` becomes "mcp: server error -32601"; an error that is no object gets the fixed
// phrase. The cause lets `CallTool` tell a server's answer from a transport failure.
base::Error ErrorReply(const base::Json& err) {
  std::string message;
  if (err.is_object()) {
    if (auto m = err.find("message"); m != err.end() && m->is_string()) message = *m;
    if (message.empty()) {
      if (auto c = err.find("code"); c != err.end() && c->is_number_integer()) {
        message = "mcp: server error " + std::to_string(c->get<int64_t>());
      }
    }
  }
  if (message.empty()) message = "mcp: server error";
  return base::Error::WithCause(std::move(message), kServerError);
}

// The pending key of a reply's id: only a JSON integer matches, as its decimal text.
std::optional<std::string> ReplyKey(const base::Json& id) {
  // Unsigned goes first: an id above the int64_t maximum would not survive the signed conversion
  // below.
  if (id.is_number_unsigned()) return std::to_string(id.get<uint64_t>());
  if (id.is_number_integer()) return std::to_string(id.get<int64_t>());
  return std::nullopt;
}

base::Result<base::Json> ParseMessage(std::string_view text) {
  auto parsed = base::ParseJSON(text);
  // A server that writes invalid UTF-8 still means the rest; its bad bytes become U+FFFD.
  if (!parsed && !base::IsValidUTF8(text)) parsed = base::ParseJSON(base::ToValidUTF8(text));
  return parsed;
}

}  // namespace

// A null Json is made without throwing; clang-tidy sees only the general constructor that the
// null one delegates to.
// NOLINTNEXTLINE(bugprone-exception-escape)
struct Client::Slot {
  // The slot is shared by the waiting `RequestOnce`, `pending_` and the context callback, so it
  // lives until the last of them lets go.
  base::Mutex mu;
  base::CondVar cv;
  // Set once; `reply` and `failure` mean something only after it is true.
  bool done GUARDED_BY(mu) = false;
  base::Json reply GUARDED_BY(mu);
  // Empty when a reply came, even one that carries a JSON-RPC error; `RequestOnce` looks into
  // `reply` for that.
  base::Error failure GUARDED_BY(mu);

  void Complete(base::Json msg, base::Error why) EXCLUDES(mu) {
    {
      base::MutexLock lock(mu);
      // The first outcome stands; a later one is dropped.
      if (done) return;
      done = true;
      reply = std::move(msg);
      failure = std::move(why);
    }
    // Notified with the lock released, so the woken caller need not block on it again.
    cv.NotifyAll();
  }
};

class Client::Sink final : public MessageSink {
 public:
  explicit Sink(Client* c) : c_(c) {}
  void OnMessage(std::string_view message) override { c_->HandleMessage(message); }
  void OnOversized(std::string_view head) override { c_->HandleOversized(head); }
  void OnExchangeEnd(std::string_view id, const base::Error& why) override {
    c_->HandleExchangeEnd(id, why);
  }
  void OnTransportEnd(const base::Error& why) override { c_->HandleTransportEnd(why); }
  bool Waiting(std::string_view id) override { return c_->IsWaiting(id); }

 private:
  // Not owned: the client owns the sink through `sink_`.
  Client* c_;
};

Client::Client(std::unique_ptr<Transport> transport)
    : sink_(std::make_unique<Sink>(this)), transport_(std::move(transport)) {}

base::Result<std::shared_ptr<Client>> Client::New(std::unique_ptr<Transport> transport) {
  std::shared_ptr<Client> c(new Client(std::move(transport)));
  // A weak reference, so the client does not keep itself alive. It is set before `Start`, since
  // from then on messages may arrive and the worker may need it.
  c->self_ = c;
  if (auto st = c->transport_->Start(c->sink_.get()); !st) {
    (void)c->Close();
    return base::Fail(st.error());
  }
  return c;
}

// Runs even after an explicit `Close`: a std::thread still joinable when destroyed would terminate
// the process.
Client::~Client() { (void)Close(); }

// ---------------------------------------------------------------------------------------------
// Requests

base::Result<base::Json> Client::RequestOnce(const base::Context& ctx, std::string_view method,
                                             const std::string* params_json,
                                             uint64_t* handshake_seen) {
  // `fetch_add` returns the old value: a counter at 4 gives id "5". A resend takes a new id.
  const std::string id = std::to_string(next_id_.fetch_add(1) + 1);
  auto slot = std::make_shared<Slot>();
  {
    base::MutexLock lock(mu_);
    if (closed_) return base::Fail(kTransportClosed);
    // Registered before the send, because the reply can arrive while `Send` is still running and
    // would find no slot. The handshake count is read under the same lock, so it tells which
    // session the request belongs to.
    pending_.emplace(id, slot);
    *handshake_seen = handshakes_;
  }
  const std::string msg = wire::Request(id, method, params_json);
  if (auto st = transport_->Send(ctx, OutgoingMessage{method, id, msg}); !st) {
    base::MutexLock lock(mu_);
    // The slot may be gone already if the transport failed or answered it meanwhile; the send's
    // error is returned all the same.
    if (auto it = pending_.find(id); it != pending_.end() && it->second == slot) pending_.erase(it);
    return base::Fail(st.error());
  }
  // Registered before the slot's lock is taken: a context that has ended runs it at once.
  auto wake = ctx.OnDone([slot] {
    // Taking the lock keeps the wake-up from falling between the waiter's check of `ctx.Done()`
    // and its `Wait`, where it would be lost.
    base::MutexLock lock(slot->mu);
    slot->cv.NotifyAll();
  });
  // Declared after `wake`, so it is released before `wake` is destroyed.
  base::MutexLock lock(slot->mu);
  while (!slot->done && !ctx.Done()) slot->cv.Wait(slot->mu);
  // A caller who gave up hears that, not what the transport made of it meanwhile.
  if (!slot->done || (!slot->failure.empty() && ctx.Done())) {
    // `Abandon` takes `mu_`, while `HandleMessage` and others take a slot's lock with `mu_` held;
    // keeping this lock would invert the order and could deadlock.
    lock.Unlock();
    Abandon(id, slot);
    return base::Fail(ctx.Err());
  }
  // A reply that came just as the context ended still counts; only a failure gives way to the
  // context's error.
  if (!slot->failure.empty()) return base::Fail(slot->failure);
  // `HandleMessage` passes on objects only, so `find` is valid here. An "error" of null counts as
  // none.
  if (auto e = slot->reply.find("error"); e != slot->reply.end() && !e->is_null()) {
    return base::Fail(ErrorReply(*e));
  }
  if (auto r = slot->reply.find("result"); r != slot->reply.end()) return std::move(*r);
  // A reply with neither error nor result is a success with a null value.
  return base::Json();
}

base::Result<base::Json> Client::Request(const base::Context& ctx, std::string_view method,
                                         const base::Json* params) {
  std::optional<std::string> params_json;
  // Written once and used for both attempts; `p` points into it, and null means the request
  // carries no params.
  if (params != nullptr) params_json = base::WriteJSON(*params);
  const std::string* p = params_json ? &*params_json : nullptr;
  uint64_t seen = 0;
  auto r = RequestOnce(ctx, method, p, &seen);
  // "initialize" is left out because `Handshake` itself comes through here: a retry would lock
  // `rehandshake_mu_` a second time on the same thread.
  if (r || !r.error().Is(kSessionExpired) || method == "initialize") return r;
  // The server has forgotten the session: one new handshake, however many calls met that at
  // once, then this request once more.
  {
    base::MutexLock again(rehandshake_mu_);
    bool fresh;
    {
      base::MutexLock lock(mu_);
      // Say three calls sent at count 1 all find the session expired. The first to get
      // `rehandshake_mu_` shakes hands and the count becomes 2; the other two then see 2 against
      // their 1 and go straight to the resend.
      fresh = handshakes_ != seen;
    }
    if (!fresh) {
      if (auto h = Handshake(ctx); !h) {
        return base::Fail(base::Error::Wrap("mcp: initialize handshake", h.error()));
      }
    }
  }
  // Returned as it is: a second expiry goes to the caller rather than starting another round.
  return RequestOnce(ctx, method, p, &seen);
}

base::Status Client::Notify(const base::Context& ctx, std::string_view method,
                            const base::Json& params) {
  const std::string msg = wire::Notification(method, base::WriteJSON(params));
  // An empty id means no slot and no reply; success says only that the transport accepted the
  // message.
  return transport_->Send(ctx, OutgoingMessage{method, "", msg});
}

base::Result<base::Json> Client::Handshake(const base::Context& ctx) {
  base::Json params = base::Json::object();
  params["protocolVersion"] = kProtocolVersion;
  params["capabilities"] = base::Json::object();
  params["clientInfo"] = {{"name", kClientName}, {"version", kClientVersion}};
  auto r = Request(ctx, "initialize", &params);
  if (!r) return base::Fail(r.error());
  ServerInfo info;
  std::string caps;
  if (auto st = wire::DecodeInitialize(*r, &info, &caps); !st) {
    return base::Fail(base::Error::Wrap("mcp: decode initialize result", st.error()));
  }
  {
    base::MutexLock lock(mu_);
    info_ = info;
    server_caps_ = std::move(caps);
    // Raised only once the result has decoded, and under the lock that `RequestOnce` reads it
    // with, so a failed attempt does not pass for a new session.
    ++handshakes_;
  }
  if (auto st = Notify(ctx, "notifications/initialized", base::Json::object()); !st) {
    return base::Fail(base::Error::Wrap("mcp: send initialized", st.error()));
  }
  return std::move(*r);
}

base::Result<ServerInfo> Client::Initialize(const base::Context& ctx) {
  if (auto h = Handshake(ctx); !h) return base::Fail(h.error());
  return Info();
}

base::Result<std::vector<Tool>> Client::ListTools(const base::Context& ctx) {
  std::vector<Tool> tools;
  std::string cursor;
  size_t bytes = 0;
  for (;;) {
    base::Json params = base::Json::object();
    if (!cursor.empty()) params["cursor"] = cursor;
    auto r = Request(ctx, "tools/list", &params);
    if (!r) return base::Fail(r.error());
    std::string next;
    // Marks where the new page begins, so its bytes are counted once: with 50 tools held and 30
    // added, the loop below covers 50 to 79.
    const size_t held = tools.size();
    if (auto st = wire::DecodeToolsPage(*r, &tools, &next); !st) {
      return base::Fail(base::Error::Wrap("mcp: decode tools/list", st.error()));
    }
    for (size_t i = held; i < tools.size(); ++i) {
      const Tool& t = tools[i];
      bytes += t.name.size() + t.title.size() + t.description.size() + t.input_schema.size();
    }
    // The limits are checked after a whole page, so the list can pass them by that page's size.
    // Reaching one ends the listing as a success, with the remaining pages left out.
    if (next.empty() || tools.size() > kMaxListedTools || bytes > kMaxListedBytes) return tools;
    cursor = std::move(next);
  }
}

base::Result<CallToolResult> Client::CallTool(const base::Context& ctx, std::string_view name,
                                              std::string_view arguments) {
  base::Json params = base::Json::object();
  params["name"] = std::string(name);
  // Blank arguments leave the key out altogether; malformed ones fail before anything is sent.
  if (!base::TrimSpace(arguments).empty()) {
    auto args = base::ParseJSON(arguments);
    if (!args) return base::Fail(base::Error::Wrap("mcp: marshal params", args.error()));
    params["arguments"] = std::move(*args);
  }
  auto r = Request(ctx, "tools/call", &params);
  if (!r) {
    // What the server says about a failed call is tool output as much as its result is.
    if (r.error().Is(kServerError)) {
      // Wrapped in `kServerError` again, because the sanitised text makes a new error and callers
      // would otherwise lose its identity.
      return base::Fail(
          base::Error::WithCause(redact::SanitizeContent(r.error().message()), kServerError));
    }
    return base::Fail(r.error());
  }
  auto result = wire::DecodeCallTool(*r);
  if (!result) return base::Fail(base::Error::Wrap("mcp: decode tools/call", result.error()));
  return result;
}

// ---------------------------------------------------------------------------------------------
// What the transport delivers

void Client::HandleMessage(std::string_view text) {
  auto parsed = ParseMessage(text);
  // Anything but an object is dropped, a batch array included.
  if (!parsed || !parsed->is_object()) return;
  base::Json& m = *parsed;
  bool has_method = false;
  if (auto it = m.find("method"); it != m.end() && !it->is_null()) {
    // A null or empty method counts as absent, so the message can still be a reply; a method of
    // another type makes it unusable.
    if (!it->is_string()) return;
    has_method = !it->get_ref<const std::string&>().empty();
  }
  auto id = m.find("id");
  if (id == m.end()) return;  // a notification, or nothing usable
  if (has_method) {
    // Kept as JSON text so that the refusal can echo the id exactly: the string "7" keeps its
    // quotes and stays distinct from the number 7.
    std::string id_json = base::WriteJSON(*id);
    if (id_json.size() > kMaxRequestIdBytes) return;
    base::MutexLock lock(mu_);
    QueueRefusalLocked(std::move(id_json));
    return;
  }
  const auto key = ReplyKey(*id);
  if (!key) return;
  base::MutexLock lock(mu_);
  auto it = pending_.find(*key);
  // No slot means a late or repeated reply, or an id that was not asked for; it is ignored.
  if (it == pending_.end()) return;
  auto slot = std::move(it->second);
  pending_.erase(it);
  slot->Complete(std::move(m), base::Error());
  // One request fewer is waiting, which may settle who an oversized reply without an id belonged
  // to.
  if (!lost_.empty()) ResolveLostLocked();
}

void Client::HandleOversized(std::string_view head) {
  const Envelope env = ScanEnvelope(head);
  if (!env.object || env.has_method) return;
  base::MutexLock lock(mu_);
  if (env.id) {
    // An id that does not parse becomes null, which has no key, so no request is failed.
    if (auto key = ReplyKey(base::ParseJSON(*env.id).value_or(base::Json()))) {
      FailSlotLocked(*key, kReplyTooLarge);
    }
    return;
  }
  if (!env.has_outcome) return;
  // A reply whose id came after the part that was kept: it was one of the requests waiting now
  // (a late one to a request that gave up is taken for theirs too). Which one shows as the
  // others get their replies.
  std::vector<std::string> candidates;
  candidates.reserve(pending_.size());
  for (const auto& [key, slot] : pending_) candidates.push_back(key);
  if (candidates.empty()) return;
  // With 4 and 5 waiting the entry is [4, 5]; once 5 gets its reply, only 4 is left and fails with
  // `kReplyTooLarge`. If a single request was waiting, the call below fails it at once.
  lost_.push_back(std::move(candidates));
  ResolveLostLocked();
}

// Settles entries until a full pass changes nothing. Failing one key can narrow another entry: [4,
// 5] beside [4] first fails 4, then is left with [5] and fails 5. Each change removes an entry, so
// the loop ends.
void Client::ResolveLostLocked() {
  for (bool changed = true; changed;) {
    changed = false;
    for (auto entry = lost_.begin(); entry != lost_.end(); ++entry) {
      std::erase_if(*entry,
                    [&](const std::string& key) REQUIRES(mu_) { return !pending_.contains(key); });
      if (entry->size() > 1) continue;
      // Copied before the erase destroys the entry. An empty string can stand for "no candidate
      // left" because the keys are decimal ids.
      std::string key = entry->empty() ? std::string() : entry->front();
      lost_.erase(entry);
      if (!key.empty()) FailSlotLocked(key, kReplyTooLarge);
      changed = true;
      // The erase has invalidated the iterator, so the scan starts over.
      break;
    }
  }
}

void Client::HandleExchangeEnd(std::string_view id, const base::Error& why) {
  base::MutexLock lock(mu_);
  // The normal case after a delivered reply: its slot is gone, and the end of the exchange means
  // nothing more.
  if (!pending_.contains(std::string(id))) return;
  FailSlotLocked(std::string(id),
                 why.empty() ? base::Error::New("mcp: http reply ended without a response") : why);
}

void Client::HandleTransportEnd(const base::Error& why) {
  base::MutexLock lock(mu_);
  // An end that follows the client's own `Close` is expected and does not reach the end handler.
  if (closing_ || closed_) return;
  // This wakes the worker with `closed_` set, but it cannot look until `mu_` is released, and by
  // then `end_due_` is set too.
  EndLocked(why.empty() ? kTransportClosed : why);
  ended_by_transport_ = true;
  end_reason_ = why.empty() ? kTransportClosed : why;
  // Without a handler yet, the stored reason waits for `SetEndHandler`, which then calls the new
  // handler directly.
  if (on_end_) {
    end_due_ = true;
    StartWorkerLocked();
    work_cv_.NotifyAll();
  }
}

bool Client::IsWaiting(std::string_view id) {
  base::MutexLock lock(mu_);
  return pending_.contains(std::string(id));
}

void Client::FailSlotLocked(const std::string& id, const base::Error& why) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  auto slot = std::move(it->second);
  pending_.erase(it);
  slot->Complete(base::Json(), why);
}

void Client::Abandon(const std::string& id, const std::shared_ptr<Slot>& slot) {
  base::MutexLock lock(mu_);
  auto it = pending_.find(id);
  // A reply may have taken the slot between the caller's unlock and this lock.
  if (it == pending_.end() || it->second != slot) return;
  pending_.erase(it);
  // Giving up narrows the entries as well: with [4, 5] lost, 4 leaving makes 5 fail as too large.
  if (!lost_.empty()) ResolveLostLocked();
}

void Client::EndLocked(const base::Error& why) {
  // `RequestOnce` checks this under the same lock before it registers, so no slot can slip in
  // after the map is cleared and wait for nothing.
  closed_ = true;
  for (auto& [key, slot] : pending_) slot->Complete(base::Json(), why);
  pending_.clear();
  lost_.clear();
  refusals_.clear();
  work_cv_.NotifyAll();
}

// ---------------------------------------------------------------------------------------------
// The worker: refusals of server requests, and the end handler

void Client::QueueRefusalLocked(std::string id_json) {
  // Past the limit a request is dropped unanswered, so a server that floods the client cannot grow
  // the queue.
  if (closed_ || refusals_.size() >= kMaxQueuedRefusals) return;
  refusals_.push_back(std::move(id_json));
  StartWorkerLocked();
  work_cv_.NotifyAll();
}

void Client::StartWorkerLocked() {
  // A worker that has finished stays joinable until `Close` takes it, so it is not started twice;
  // the callers' checks of `closed_` keep one from starting after that.
  if (!worker_.joinable()) worker_ = std::thread([this] { WorkLoop(); });
}

void Client::WorkLoop() {
  for (;;) {
    std::string id;
    std::function<void(const base::Error&)> on_end;
    base::Error reason;
    {
      base::MutexLock lock(mu_);
      while (refusals_.empty() && !end_due_ && !closed_) work_cv_.Wait(mu_);
      // Tested before `closed_`, since a transport's end sets both and the handler would otherwise
      // not run.
      if (end_due_) {
        end_due_ = false;
        // Taken out under the lock and called without it, so the handler may call back into the
        // client.
        on_end = std::move(on_end_);
        on_end_ = nullptr;
        reason = end_reason_;
      } else if (closed_) {
        return;
      } else {
        id = std::move(refusals_.front());
        refusals_.pop_front();
      }
    }
    if (on_end) {
      // The handler may drop the last reference to this client; it then closes and is destroyed
      // here, and nothing of it is touched afterwards.
      std::shared_ptr<Client> keep = self_.lock();
      on_end(reason);
      return;
    }
    (void)transport_->Send(base::Context::Background(), OutgoingMessage{"", "", wire::Refusal(id)});
  }
}

// ---------------------------------------------------------------------------------------------

base::Status Client::Close() {
  {
    base::MutexLock lock(mu_);
    // Set before the transport is closed, so that the end it may report in turn is not taken for
    // an unexpected one.
    closing_ = true;
    if (!closed_) EndLocked(kTransportClosed);
  }
  // Called without `mu_`, which the transport's callbacks need.
  base::Status st = transport_->Close();
  std::thread worker;
  {
    base::MutexLock lock(mu_);
    // Moved out under the lock so that only one of several `Close` calls gets the thread; joined
    // outside it, as the worker needs `mu_` to leave its loop.
    worker = std::move(worker_);
  }
  if (worker.joinable()) {
    if (worker.get_id() == std::this_thread::get_id()) {
      // A thread cannot join itself. This happens when the end handler closes the client or its
      // last reference goes on the worker.
      worker.detach();
    } else {
      worker.join();
    }
  }
  return st;
}

ServerInfo Client::Info() const {
  base::MutexLock lock(mu_);
  return info_;
}

bool Client::Closed() const {
  base::MutexLock lock(mu_);
  return closed_;
}

base::Error Client::Err() const { return transport_->Err(); }

void Client::SetEndHandler(std::function<void(const base::Error&)> fn) {
  base::Error reason;
  {
    base::MutexLock lock(mu_);
    // Stored while the end has not come from the transport, or while the worker has yet to pick
    // the handler up, in which case the new one replaces the old. Otherwise `fn` runs at once on
    // the caller's thread, outside the lock.
    if (!ended_by_transport_ || end_due_) {
      on_end_ = std::move(fn);
      return;
    }
    reason = end_reason_;
  }
  if (fn) fn(reason);
}

// ---------------------------------------------------------------------------------------------

base::Result<std::unique_ptr<Transport>> DialTransport(const ServerParams& p) {
  const std::string kind = base::ToLowerASCII(p.kind);
  if (kind == "stdio") {
    if (p.command.empty()) return base::Fail("mcp: stdio command is empty");
    return wire::NewStdioTransport(p.output, p.command, p.args, p.env, p.dir);
  }
  // Both kinds get the same transport.
  if (kind == "http" || kind == "sse") {
    if (base::TrimSpace(p.url).empty()) return base::Fail("mcp: http url is empty");
    if (!p.url.starts_with("http://") && !p.url.starts_with("https://")) {
      return base::Fail("mcp: http url must be http(s): " + p.url);
    }
    return wire::NewHTTPTransport(p.url, p.headers);
  }
  return base::Fail("mcp: unsupported transport kind: " + base::Quote(p.kind));
}

base::Result<Connection> Connect(const base::Context& ctx, const ServerParams& params) {
  auto transport = DialTransport(params);
  if (!transport) return base::Fail(transport.error());
  // The client owns the transport from here on and closes it on each failure path.
  auto client = Client::New(std::move(*transport));
  if (!client) return base::Fail(client.error());
  auto info = (*client)->Initialize(ctx);
  if (!info) {
    // A server that fails at once can be gone before the handshake's request: its end, not the
    // closed connection, is why.
    base::Error why = info.error();
    if (const base::Error end = (*client)->Err(); why.Is(kTransportClosed) && !end.empty()) {
      // Only the generic "transport closed" is replaced; a server's refusal or an ended context is
      // more exact and stays.
      why = end;
    }
    (void)(*client)->Close();
    return base::Fail(base::Error::Wrap("mcp: initialize handshake", why));
  }
  return Connection{std::move(*client), std::move(*info)};
}

}  // namespace fenwyr::mcp
