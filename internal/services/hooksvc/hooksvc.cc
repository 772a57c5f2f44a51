/*
 * Stores event hooks, runs them when their events are dispatched, and keeps a capped log of the
 * outcomes. An event goes from Dispatch into an inbox; the dispatcher thread turns it into one
 * delivery for each matching hook; a worker runs the delivery under a permit; a writer thread
 * stores the resulting row. Each stage has its own lock and starts its threads when work first
 * arrives, and a full queue gives up its oldest entry. Shutdown stops the stages in the order of
 * that path, since each one feeds the next.
 */
#include "internal/services/hooksvc/hooksvc.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "internal/base/ids.h"
#include "internal/base/strings.h"
#include "internal/base/timeutil.h"
#include "internal/connect/http_client.h"
#include "internal/storage/db.h"
#include "internal/storage/models.h"
#include "internal/storage/schema.h"
#include "internal/utils/logx/logx.h"

namespace fenwyr::storage {

using hooksvc::HookExecutionModel;
using hooksvc::HookModel;

template <>
const ModelDef<HookModel>& Def<HookModel>() {
  using M = HookModel;
  // Columns and member pointers are matched by position, so a new column needs its member at the
  // same place in the second list.
  static const ModelDef<M> d{{"hooks",
                              {
                                  {"id", ColType::kText, kPrimaryKey},
                                  {"name", ColType::kText, kNotNull},
                                  {"event", ColType::kText, kNotNull | kIndex},
                                  {"action", ColType::kText, kNotNull},
                                  {"command", ColType::kText},
                                  {"url", ColType::kText},
                                  {"enabled", ColType::kBool, kNotNull, "false"},
                                  {"timeout_ms", ColType::kInteger, kNotNull, "0"},
                                  {"created_at", ColType::kInteger, kIndex, "", TimeRole::kCreated},
                                  {"updated_at", ColType::kInteger, kIndex, "", TimeRole::kUpdated},
                              },
                              {}},
                             {&M::id, &M::name, &M::event, &M::action, &M::command, &M::url,
                              &M::enabled, &M::timeout_ms, &M::created_at, &M::updated_at}};
  return d;
}

template <>
const ModelDef<HookExecutionModel>& Def<HookExecutionModel>() {
  using M = HookExecutionModel;
  // The hook's name, event and action are copied into each row, so the log can be read without a
  // join and still makes sense after the hook is renamed or deleted.
  static const ModelDef<M> d{
      {"hook_executions",
       {
           {"id", ColType::kText, kPrimaryKey},
           {"hook_id", ColType::kText, kIndex},
           {"hook_name", ColType::kText},
           {"event", ColType::kText, kIndex},
           {"action", ColType::kText},
           {"started_at", ColType::kInteger, kIndex},
           {"duration_ms", ColType::kInteger},
           {"exit_code", ColType::kInteger},
           {"http_status", ColType::kInteger},
           {"timed_out", ColType::kBool},
           {"success", ColType::kBool, kIndex},
           {"output_summary", ColType::kText},
           {"error_message", ColType::kText},
           {"manual", ColType::kBool},
           {"created_at", ColType::kInteger, kIndex, "", TimeRole::kCreated},
       },
       {}},
      {&M::id, &M::hook_id, &M::hook_name, &M::event, &M::action, &M::started_at, &M::duration_ms,
       &M::exit_code, &M::http_status, &M::timed_out, &M::success, &M::output_summary,
       &M::error_message, &M::manual, &M::created_at}};
  return d;
}

}  // namespace fenwyr::storage

namespace fenwyr::hooksvc {
namespace {

using base::Fail;
using base::Json;

// Limits the load in DispatchList, which has no caller's context to end it: it runs on the
// dispatcher thread and in Shutdown.
constexpr auto kDispatchLoadTimeout = std::chrono::seconds(5);
// How long the log writer gathers rows, and how many it writes at most in one transaction.
constexpr auto kLogGather = std::chrono::milliseconds(100);
// With this many rows waiting, WriteLog gathers no longer. It does not cap what is then taken,
// which is the whole queue.
constexpr size_t kLogBatch = 256;
// WriteRows splits what it is given by this: 40 rows go as transactions of 16, 16 and 8.
constexpr size_t kLogRowsPerTransaction = 16;

logx::Logger Log() { return logx::For("hooksvc"); }

// Waits on `cv` under `mu` until `ready()` holds, then runs `then()` still under it; false (with
// nothing run) when `ctx` ended first. The wake-up at the end of `ctx` is registered only when
// the call has to wait, without the lock that its callback takes, and outlives the lock.
template <typename Ready, typename Then>
bool WaitUnder(const base::Context& ctx, base::Mutex& mu, base::CondVar& cv, Ready ready,
               Then then) NO_THREAD_SAFETY_ANALYSIS {
  std::optional<base::Context::Registration> wake;
  base::MutexLock lock(mu);
  while (!ready() && !ctx.Done()) {
    if (!wake) {
      lock.Unlock();
      wake.emplace(ctx.OnDone([&mu, &cv] {
        base::MutexLock woken(mu);
        cv.NotifyAll();
      }));
      lock.Lock();
      // The lock was free during the registration, so both conditions are read again before any
      // wait; a change made in between would otherwise be slept through.
      continue;
    }
    cv.Wait(mu);
  }
  // An ended context wins even when ready() holds as well, so no permit is taken for a caller that
  // has gone.
  if (ctx.Done()) return false;
  then();
  return true;
}

base::Error IDRequired() { return base::Error::New("hooksvc: id 不能为空"); }
// Only a test: the callers go on to query with the id as given, untrimmed.
bool BlankID(const std::string& id) { return base::TrimSpace(id).empty(); }

// A time-out out of range is moved to the nearest bound, not refused: -5 is stored as 0.
int64_t ClampTimeout(int64_t ms) { return std::clamp<int64_t>(ms, 0, hooks::kMaxTimeoutMs); }

hooks::Hook ToHook(const HookModel& m) {
  return {.id = m.id,
          .name = m.name,
          .event = m.event,
          .action = m.action,
          .command = m.command,
          .url = m.url,
          .enabled = m.enabled,
          .timeout_ms = m.timeout_ms};
}

// A run's outcome as the log keeps it, without the row's own id and time.
ExecutionDTO FromResult(const hooks::ExecutionResult& r, bool manual) {
  return {.hook_id = r.hook_id,
          .hook_name = r.hook_name,
          .event = r.event,
          .action = r.action,
          .started_at = r.started_at,
          .duration_ms = r.duration_ms,
          .exit_code = r.exit_code,
          .http_status = r.http_status,
          .timed_out = r.timed_out,
          .success = r.success,
          .output_summary = r.output_summary,
          .error_message = r.error_message,
          .manual = manual};
}

// The input's fields as Normalize leaves them, or its message as the error.
base::Result<hooks::Hook> Validate(const HookDTO& in) {
  // The id, `enabled` and the time-out are not carried over; CreateHook and UpdateHook each decide
  // those themselves.
  hooks::Hook h{.name = in.name,
                .event = std::string(base::TrimSpace(in.event)),
                .action = std::string(base::TrimSpace(in.action)),
                .command = in.command,
                .url = in.url};
  if (std::string msg = hooks::Normalize(h); !msg.empty()) return Fail(msg);
  return h;
}

// A missing key and a null both give `fallback`. A value that cannot be converted, such as a
// string where a number is wanted, is not replaced: get throws.
template <typename T>
T Field(const Json& j, const char* key, T fallback) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  return it->template get<T>();
}

}  // namespace

// from_json below reads these same keys, so a key renamed here must be renamed there too.
void to_json(Json& j, const HookDTO& h) {
  j = Json::object();
  j["id"] = h.id;
  j["name"] = h.name;
  j["event"] = h.event;
  j["action"] = h.action;
  j["command"] = h.command;
  j["url"] = h.url;
  j["enabled"] = h.enabled;
  j["timeoutMs"] = h.timeout_ms;
  j["createdAt"] = h.created_at;
  j["updatedAt"] = h.updated_at;
}

// Absent fields are no error here. An input without an id is refused later by UpdateHook, while
// CreateHook ignores the id and makes its own.
void from_json(const Json& j, HookDTO& h) {
  h.id = Field<std::string>(j, "id", "");
  h.name = Field<std::string>(j, "name", "");
  h.event = Field<std::string>(j, "event", "");
  h.action = Field<std::string>(j, "action", "");
  h.command = Field<std::string>(j, "command", "");
  h.url = Field<std::string>(j, "url", "");
  h.enabled = Field<bool>(j, "enabled", false);
  h.timeout_ms = Field<int64_t>(j, "timeoutMs", 0);
  h.created_at = Field<int64_t>(j, "createdAt", 0);
  h.updated_at = Field<int64_t>(j, "updatedAt", 0);
}

void to_json(Json& j, const ExecutionDTO& e) {
  j = Json::object();
  j["id"] = e.id;
  j["hookId"] = e.hook_id;
  j["hookName"] = e.hook_name;
  j["event"] = e.event;
  j["action"] = e.action;
  j["startedAt"] = e.started_at;
  j["durationMs"] = e.duration_ms;
  j["exitCode"] = e.exit_code;
  j["httpStatus"] = e.http_status;
  j["timedOut"] = e.timed_out;
  j["success"] = e.success;
  j["outputSummary"] = e.output_summary;
  j["errorMessage"] = e.error_message;
  j["manual"] = e.manual;
  j["createdAt"] = e.created_at;
}

// A null Json is made without throwing; clang-tidy sees only the general constructor that the
// null one delegates to.
// NOLINTNEXTLINE(bugprone-exception-escape)
struct Service::Dispatched {
  // One event, shared by the deliveries to all its matching hooks, so that its payload is redacted
  // once however many of them run.
  std::string type;
  std::once_flag once;
  base::Json given;         // the caller's, until the first run redacts it
  nlohmann::json redacted;  // keys in byte order, as hooks receive them

  // Several workers may ask at the same moment: the first does the work while the others wait, and
  // afterwards `redacted` is only read. An event whose deliveries are all dropped before running
  // is not redacted at all.
  const nlohmann::json& Redacted() {
    std::call_once(once, [this] {
      redacted = given.is_null() ? nlohmann::json() : hooks::RedactPayload(nlohmann::json(given));
      // Nothing reads the unredacted payload after this, so it is let go while deliveries may
      // still hold the event.
      given = base::Json();
    });
    return redacted;
  }
};

// `max_pending` is raised to at least 1 because Dispatch and Queue read the front of a full queue
// before popping it; with 0, an empty queue would count as full.
Service::Service(std::shared_ptr<storage::Holder> holder, Options options)
    : holder_(std::move(holder)),
      run_(std::move(options.run)),
      max_pending_(std::max<size_t>(options.max_pending, 1)) {
  // Runs take their context from life_, so that Shutdown can cancel all of them with one call to
  // end_life_.
  auto [life, end] = base::Context::WithCancel(base::Context::Background());
  life_ = life;
  end_life_ = std::move(end);
  if (!run_) {
    // A plain client: redirects are the executor's to judge, and the hook's time-out is the only
    // bound on a request.
    auto executor = std::make_shared<hooks::Executor>(
        std::make_shared<connect::HTTPClient>(connect::HTTPClientOptions{
            .protocol = connect::Protocol::kGeneral, .follow_redirects = false}));
    run_ = [executor](const base::Context& ctx, const hooks::Hook& hook, hooks::Event event) {
      return executor->Execute(ctx, hook, std::move(event));
    };
  }
  // A failure here does not end the service: migrated_ stays false, so the next call that needs
  // the tables tries the migration again.
  if (auto conn = Tables(); !conn) {
    Log().Warn("hooks 表迁移失败，钩子功能可能不可用", {logx::Err(conn.error())});
    return;
  }
  // Loading the list now lets Dispatch turn away events that no enabled hook wants from the start.
  RefreshDispatchList(base::Context::Background());
}

// The drops told at shutdown take memory: where none is left the process ends there either way.
// NOLINTNEXTLINE(bugprone-exception-escape)
Service::~Service() { Shutdown(); }

// A second call, such as the destructor's after an explicit one, finds the threads already swapped
// out and has nothing to join.
void Service::Shutdown() {
  std::thread dispatcher;
  std::map<std::string, int64_t> inbox_dropped;
  {
    base::MutexLock lock(inbox_mu_);
    inbox_closed_ = true;
    // Events still waiting are thrown away here without being counted as drops.
    inbox_.clear();
    // Dispatch starts the thread under this same lock, after testing inbox_closed_, so none can
    // appear after the swap. The join comes outside the lock because DispatchLoop needs it to see
    // that the inbox closed.
    dispatcher.swap(dispatcher_);
  }
  inbox_cv_.NotifyAll();
  if (dispatcher.joinable()) dispatcher.join();
  {
    base::MutexLock lock(inbox_mu_);
    inbox_dropped.swap(inbox_dropped_);
  }
  std::vector<std::thread> workers;
  {
    base::MutexLock lock(mu_);
    // From here Queue returns early, so no worker is added after the swap below.
    stopping_ = true;
    pending_.clear();
    workers.swap(workers_);
  }
  work_cv_.NotifyAll();
  // Cancels the runs in progress and ends the waits for a permit, so that the joins below need not
  // wait for either to finish in its own time.
  end_life_();
  {
    base::MutexLock lock(permit_mu_);
    permit_cv_.NotifyAll();
  }
  for (auto& w : workers) w.join();
  // What a burst dropped and nobody told yet is told now, with the rows of the runs that just
  // ended, before the writer goes.
  std::vector<Dropped> drops;
  std::optional<HookList> list;
  // DispatchList may read the database, so it is asked before mu_ is taken. If it fails, the
  // inbox's drops cannot be matched to hooks and go unrecorded.
  if (!inbox_dropped.empty()) {
    if (auto l = DispatchList()) list = *l;
  }
  {
    base::MutexLock lock(mu_);
    if (list) {
      for (const auto& [event, n] : inbox_dropped) DropLocked(*list, event, n, hooks::NowUnixMs());
    }
    drops.reserve(dropped_.size());
    for (auto& [id, d] : dropped_) drops.push_back(std::move(d));
    dropped_.clear();
  }
  // Must come before log_stopping_ is set, since QueueRow refuses rows after that.
  RecordDrops(drops);
  std::thread writer;
  {
    base::MutexLock lock(log_mu_);
    log_stopping_ = true;
    writer.swap(log_writer_);
  }
  log_cv_.NotifyAll();
  // WriteLog returns only once its queue is empty, so the join also waits until the last rows have
  // been tried.
  if (writer.joinable()) writer.join();
}

base::Result<std::shared_ptr<storage::Conn>> Service::Tables() {
  std::shared_ptr<storage::DB> db = holder_ != nullptr ? holder_->Current() : nullptr;
  if (db == nullptr) return Fail("hooksvc: storage unavailable");
  // An aliasing pointer: it points at the connection but shares ownership of the DB, which
  // therefore lives as long as a caller keeps the result, even if the holder moves on.
  std::shared_ptr<storage::Conn> conn(db, &db->conn());
  base::MutexLock lock(migrate_mu_);
  // The lock is held through the migration, so callers that arrive together wait for the first one
  // and do not migrate side by side.
  if (migrated_) return conn;
  for (const storage::TableSchema* s :
       {&storage::Def<HookModel>().schema, &storage::Def<HookExecutionModel>().schema}) {
    if (auto st = storage::Migrate(*conn, *s); !st) {
      return Fail(base::Error::Wrap("hooksvc: auto migrate", st.error()));
    }
  }
  // Set only after both tables succeeded; after a failure in either, the next call goes through
  // both again.
  migrated_ = true;
  return conn;
}

// Disabled hooks are included, in order of creation. WantedEvents, Queue and DropLocked are the
// ones that skip them.
base::Result<std::vector<hooks::Hook>> Service::LoadHooks(const base::Context& ctx) {
  auto rows = ListHooks(ctx);
  if (!rows) return Fail(rows.error());
  std::vector<hooks::Hook> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(ToHook(r));
  return out;
}

namespace {

// The bit is the type's place in kEventTypes: the third type gives 1 << 2 = 4. An unknown type
// gives 0 and so matches no mask, not even the all-ones one. The mask has room for 32 types.
uint32_t EventBit(std::string_view event) {
  for (size_t i = 0; i < std::size(hooks::kEventTypes); ++i) {
    if (hooks::kEventTypes[i] == event) return 1u << i;
  }
  return 0;
}

// Enabled hooks on the first and fourth event types give 1 | 8 = 9; two hooks on one type set the
// same bit.
uint32_t WantedEvents(const std::vector<hooks::Hook>& list) {
  uint32_t bits = 0;
  for (const auto& h : list) {
    if (h.enabled) bits |= EventBit(h.event);
  }
  return bits;
}

}  // namespace

// Runs after every change to the hooks. reload_mu_ is held from the read to the publishing, so
// that of two refreshes the one with older rows cannot publish last. It is taken before list_mu_,
// here and in DispatchList.
void Service::RefreshDispatchList(const base::Context& ctx) {
  base::MutexLock reload(reload_mu_);
  auto loaded = LoadHooks(ctx);
  HookList list;
  if (loaded) list = std::make_shared<const std::vector<hooks::Hook>>(std::move(*loaded));
  base::MutexLock lock(list_mu_);
  // After a failed load the mask is all ones and the list null: known events then pass the filter,
  // and DispatchList tries the load again.
  wanted_.store(list != nullptr ? WantedEvents(*list) : ~0u);
  dispatch_list_ = std::move(list);
}

// Gives the cached list, or loads it when the last refresh failed. An error leaves the cache
// empty, so the next call tries again.
base::Result<Service::HookList> Service::DispatchList() {
  {
    base::MutexLock lock(list_mu_);
    if (dispatch_list_) return dispatch_list_;
  }
  base::MutexLock reload(reload_mu_);
  {
    base::MutexLock lock(list_mu_);
    // Looked at again because another thread may have loaded the list while this one waited for
    // reload_mu_.
    if (dispatch_list_) return dispatch_list_;
  }
  auto [ctx, cancel] =
      base::Context::WithTimeout(base::Context::Background(), kDispatchLoadTimeout);
  auto loaded = LoadHooks(ctx);
  if (!loaded) return Fail(loaded.error());
  auto list = std::make_shared<const std::vector<hooks::Hook>>(std::move(*loaded));
  base::MutexLock lock(list_mu_);
  wanted_.store(WantedEvents(*list));
  dispatch_list_ = list;
  return list;
}

base::Result<std::vector<HookDTO>> Service::ListHooks(const base::Context& ctx) {
  auto conn = Tables();
  if (!conn) return Fail(conn.error());
  // rowid settles the order of hooks created in the same millisecond.
  return storage::Select<HookModel>(**conn, R"(ORDER BY "created_at" ASC, rowid ASC)", {}, ctx);
}

base::Result<HookDTO> Service::CreateHook(const base::Context& ctx, const HookDTO& in) {
  auto h = Validate(in);
  if (!h) return Fail(h.error());
  auto conn = Tables();
  if (!conn) return Fail(conn.error());
  // A new hook starts disabled whatever `in.enabled` says; SetEnabled or UpdateHook has to switch
  // it on.
  HookModel row{.id = base::NewUUID(),
                .name = h->name,
                .event = h->event,
                .action = h->action,
                .command = h->command,
                .url = h->url,
                .enabled = false,
                .timeout_ms = ClampTimeout(in.timeout_ms)};
  if (auto st = storage::Insert(**conn, row, ctx); !st) return Fail(st.error());
  // A refresh that fails does not fail the call, because the row is already stored.
  RefreshDispatchList(ctx);
  return row;
}

base::Result<HookDTO> Service::UpdateHook(const base::Context& ctx, const HookDTO& in) {
  if (BlankID(in.id)) return Fail(IDRequired());
  auto h = Validate(in);
  if (!h) return Fail(h.error());
  auto conn = Tables();
  if (!conn) return Fail(conn.error());
  auto found = storage::SelectOne<HookModel>(**conn, R"(WHERE "id" = ?)", {in.id}, ctx);
  if (!found) return Fail(base::Error::Wrap("hooksvc: 钩子不存在", found.error()));
  // The outer result tells whether the query worked, the inner optional whether there is such a
  // row.
  if (!*found) return Fail(base::Error::Wrap("hooksvc: 钩子不存在", storage::kNotFound));
  // Starting from the stored row keeps its id and creation time; the caller's value for the latter
  // is ignored.
  HookModel row = std::move(**found);
  row.name = h->name;
  row.event = h->event;
  row.action = h->action;
  row.command = h->command;
  row.url = h->url;
  row.enabled = in.enabled;
  row.timeout_ms = ClampTimeout(in.timeout_ms);
  if (auto n = storage::Update(**conn, row, ctx); !n) return Fail(n.error());
  RefreshDispatchList(ctx);
  return row;
}

base::Status Service::SetEnabled(const base::Context& ctx, const std::string& id, bool enabled) {
  if (BlankID(id)) return Fail(IDRequired());
  auto conn = Tables();
  if (!conn) return Fail(conn.error());
  // This statement sets updated_at itself, where UpdateHook leaves it to storage::Update.
  auto n = (*conn)->Exec(R"(UPDATE "hooks" SET "enabled" = ?, "updated_at" = ? WHERE "id" = ?)",
                         {storage::Bool(enabled), base::NowUnixMs(), id}, ctx);
  if (!n) return Fail(n.error());
  // Nothing is read beforehand, so a count of 0 is how an unknown id shows.
  if (*n == 0) return Fail("hooksvc: 钩子不存在");
  RefreshDispatchList(ctx);
  return base::Ok();
}

// Deleting an id that does not exist succeeds too. The hook's rows in hook_executions stay until
// ClearExecutions or Prune removes them.
base::Status Service::DeleteHook(const base::Context& ctx, const std::string& id) {
  if (BlankID(id)) return Fail(IDRequired());
  auto conn = Tables();
  if (!conn) return Fail(conn.error());
  if (auto n = (*conn)->Exec(R"(DELETE FROM "hooks" WHERE "id" = ?)", {id}, ctx); !n) {
    return Fail(n.error());
  }
  RefreshDispatchList(ctx);
  return base::Ok();
}

base::Result<std::vector<ExecutionDTO>> Service::ListExecutions(const base::Context& ctx,
                                                                const std::string& hook_id,
                                                                int64_t limit) {
  auto conn = Tables();
  if (!conn) return Fail(conn.error());
  // A limit out of range becomes the default, not the nearest bound: 501 gives 100 rows at most,
  // not 500.
  if (limit < 1 || limit > 500) limit = 100;
  auto rows =
      hook_id.empty()
          ? storage::Select<HookExecutionModel>(
                **conn, R"(ORDER BY "started_at" DESC, "created_at" DESC LIMIT ?)", {limit}, ctx)
          : storage::Select<HookExecutionModel>(
                **conn,
                R"(WHERE "hook_id" = ? ORDER BY "started_at" DESC, "created_at" DESC LIMIT ?)",
                {hook_id, limit}, ctx);
  return rows;
}

// An empty `hook_id` means every hook, so it clears the whole log.
base::Status Service::ClearExecutions(const base::Context& ctx, const std::string& hook_id) {
  auto conn = Tables();
  if (!conn) return Fail(conn.error());
  auto n = hook_id.empty() ? (*conn)->Exec(R"(DELETE FROM "hook_executions")", {}, ctx)
                           : (*conn)->Exec(R"(DELETE FROM "hook_executions" WHERE "hook_id" = ?)",
                                           {hook_id}, ctx);
  if (!n) return Fail(n.error());
  return base::Ok();
}

// Runs the hook on the calling thread, enabled or not, and returns its outcome. It bypasses the
// queues but takes one of the permits the workers use, so it may wait while they are all in use.
base::Result<ExecutionDTO> Service::TestHook(const base::Context& ctx, const std::string& id) {
  auto conn = Tables();
  if (!conn) return Fail(conn.error());
  auto found = storage::SelectOne<HookModel>(**conn, R"(WHERE "id" = ?)", {id}, ctx);
  if (!found) return Fail(found.error());
  if (!*found) return Fail(base::Error::Wrap("hooksvc: 钩子不存在", storage::kNotFound));
  const hooks::Hook hook = ToHook(**found);
  if (!AcquirePermit(ctx)) {
    return Fail(ctx.Done() ? ctx.Err() : base::Error::New("hooksvc: service closed"));
  }
  hooks::Event event{.type = hook.event,
                     .payload = {{"test", true}, {"hook_id", hook.id}, {"note", "手动测试触发"}},
                     .at = hooks::NowUnixMs()};
  // Ends with its caller too: at quit the interface's calls are cancelled, then waited for.
  auto run = base::Context::WithCancel(life_);
  // Declared after `run` and so destroyed before it, which keeps the callback's pointer into `run`
  // valid for as long as it is registered.
  auto caller_gone = ctx.OnDone([end = &run.second] { (*end)(); });
  // The logged row's id and time are its own.
  return FromResult(RunOnce(run.first, hook, std::move(event), true), true);
}

// Reads without a lock, so the answer may lag behind a refresh in progress. Queue matches against
// the list itself.
bool Service::Wants(std::string_view event) const {
  return (wanted_.load(std::memory_order_relaxed) & EventBit(event)) != 0;
}

// Does no database work and waits for no run: it only puts the event in the inbox for the
// dispatcher thread.
void Service::Dispatch(const std::string& event, base::Json payload) {
  if (!hooks::ValidEventType(event)) {
    Log().Warn("Dispatch 收到未知事件类型，忽略", {{"event", event}});
    return;
  }
  if ((wanted_.load(std::memory_order_relaxed) & EventBit(event)) == 0) return;
  bool wake = false;
  {
    base::MutexLock lock(inbox_mu_);
    if (inbox_closed_) return;
    if (inbox_.size() >= max_pending_) {
      // The oldest event makes room. Its drop is counted by event type because the hooks it would
      // have reached are worked out only later, from the list.
      ++inbox_dropped_[inbox_.front().event];
      inbox_.pop_front();
    }
    inbox_.push_back({.event = event, .payload = std::move(payload), .at = hooks::NowUnixMs()});
    if (!dispatcher_.joinable()) dispatcher_ = std::thread([this] { DispatchLoop(); });
    // A busy dispatcher needs no wake-up: it tests the inbox again under this lock before it
    // waits.
    wake = !dispatching_;
  }
  if (wake) inbox_cv_.NotifyOne();
}

void Service::DispatchLoop() {
  base::MutexLock lock(inbox_mu_);
  for (;;) {
    while (inbox_.empty() && inbox_dropped_.empty() && !inbox_closed_) inbox_cv_.Wait(inbox_mu_);
    if (inbox_closed_) return;
    std::deque<Inbound> batch;
    // Taking the whole inbox at once keeps the lock short, so callers of Dispatch are not held up
    // while hooks are loaded and matched.
    batch.swap(inbox_);
    std::map<std::string, int64_t> dropped;
    dropped.swap(inbox_dropped_);
    // Tells WaitDispatchedForTesting that a batch is still being worked on although the inbox is
    // empty.
    dispatching_ = true;
    lock.Unlock();
    auto list = DispatchList();
    if (!list) {
      // These events are lost, with a warning for each; they are not put back in the inbox.
      for (const auto& in : batch) {
        Log().Warn("加载钩子失败", {{"event", in.event}, logx::Err(list.error())});
      }
    } else {
      if (!dropped.empty()) {
        {
          base::MutexLock queue(mu_);
          for (const auto& [event, n] : dropped) DropLocked(*list, event, n, hooks::NowUnixMs());
        }
        // One worker is enough, since whichever takes the drops takes all of dropped_.
        work_cv_.NotifyOne();
      }
      for (auto& in : batch) Queue(*list, std::move(in));
    }
    lock.Lock();
    dispatching_ = false;
    inbox_idle_cv_.NotifyAll();
  }
}

// The caller holds mu_. Each enabled hook on the event is charged the full number, as each would
// have run for every event: 3 dropped events and 2 such hooks add 3 to both tallies. The time is
// kept from the first drop of a tally.
void Service::DropLocked(const HookList& all, const std::string& event, int64_t n, int64_t at) {
  for (const auto& h : *all) {
    if (!h.enabled || h.event != event) continue;
    Dropped& d = dropped_[h.id];
    if (d.count == 0) {
      d.hook = h;
      d.first_at = at;
    }
    d.count += n;
  }
}

void Service::Queue(const HookList& all, Inbound in) {
  // Positions, not copies: each delivery also holds the list, which keeps its hook alive and
  // unchanged after a refresh publishes a new one.
  std::vector<size_t> matching;
  for (size_t i = 0; i < all->size(); ++i) {
    if ((*all)[i].enabled && (*all)[i].event == in.event) matching.push_back(i);
  }
  if (matching.empty()) return;
  auto shared = std::make_shared<Dispatched>();
  shared->type = std::move(in.event);
  shared->given = std::move(in.payload);
  {
    base::MutexLock lock(mu_);
    if (stopping_) return;
    for (size_t i : matching) {
      if (pending_.size() >= max_pending_) {
        // The delivery that gives way may belong to another hook, and the drop is charged to that
        // one. With room for 2 and A, B waiting, C's arrival counts a drop for A and leaves B, C.
        const Delivery& oldest = pending_.front();
        Dropped& d = dropped_[oldest.hook().id];
        if (d.count == 0) {
          d.hook = oldest.hook();
          d.first_at = oldest.at;
        }
        ++d.count;
        pending_.pop_front();
      }
      pending_.push_back({.list = all, .index = i, .event = shared, .at = in.at});
    }
    // One worker per waiting delivery, up to the number of runs that may go at once.
    while (workers_.size() < static_cast<size_t>(kMaxRuns) &&
           static_cast<size_t>(idle_workers_) < pending_.size()) {
      // The new worker counts as idle before its thread runs, or this loop would start too many:
      // with 3 deliveries and 1 idle worker it adds 2 and stops.
      ++idle_workers_;
      workers_.emplace_back([this] { Work(); });
    }
  }
  for (size_t i = 0; i < matching.size(); ++i) work_cv_.NotifyOne();
}

void Service::Work() {
  base::MutexLock lock(mu_);
  for (;;) {
    while (!stopping_ && pending_.empty() && dropped_.empty()) work_cv_.Wait(mu_);
    // Tallies still in dropped_ are left for Shutdown, which records them after joining the
    // workers.
    if (stopping_) return;
    --idle_workers_;
    ++busy_;
    // Waiting deliveries first: the tally of drops grows in place meanwhile, so a burst is told
    // in one row a hook once the queue has room, rather than in a row each time a worker wakes.
    if (pending_.empty()) {
      std::vector<Dropped> drops;
      drops.reserve(dropped_.size());
      for (auto& [id, d] : dropped_) drops.push_back(std::move(d));
      dropped_.clear();
      // Released because recording takes the log's lock, and a run may last long; other workers
      // and Queue need mu_ meanwhile.
      lock.Unlock();
      RecordDrops(drops);
    } else {
      Delivery next = std::move(pending_.front());
      pending_.pop_front();
      lock.Unlock();
      if (AcquirePermit(life_)) {
        // Asked after the permit is held, because the hook may have been switched off during the
        // wait for it.
        if (StillSwitchedOn(next)) {
          (void)RunOnce(
              life_, next.hook(),
              {.type = next.event->type, .payload = next.event->Redacted(), .at = next.at}, false);
        } else {
          // RunOnce gives back the permit itself, so it is released here only when nothing ran.
          ReleasePermit();
        }
      }
    }
    lock.Lock();
    --busy_;
    ++idle_workers_;
    idle_cv_.NotifyAll();
  }
}

// Without a list, or with the one the delivery came from, no change is known and the delivery goes
// ahead. Otherwise a hook that was deleted, disabled or moved to another event is held back; other
// edits are not looked at, and the run uses the hook as it was when queued.
bool Service::StillSwitchedOn(const Delivery& d) {
  base::MutexLock lock(list_mu_);
  if (dispatch_list_ == nullptr || dispatch_list_ == d.list) return true;
  const hooks::Hook& hook = d.hook();
  for (const auto& h : *dispatch_list_) {
    if (h.id == hook.id) return h.enabled && h.event == hook.event;
  }
  return false;
}

// True means a permit was taken, which the caller must give back through RunOnce or ReleasePermit;
// false means `ctx` ended and none was taken.
bool Service::AcquirePermit(const base::Context& ctx) {
  return WaitUnder(
      ctx, permit_mu_, permit_cv_, [this]() REQUIRES(permit_mu_) { return permits_ > 0; },
      [this]() REQUIRES(permit_mu_) { --permits_; });
}

void Service::ReleasePermit() {
  {
    base::MutexLock lock(permit_mu_);
    ++permits_;
  }
  permit_cv_.NotifyOne();
}

// The caller must already hold a permit. It is given back here, after the outcome is recorded, so
// the caller must not release it again.
hooks::ExecutionResult Service::RunOnce(const base::Context& ctx, const hooks::Hook& hook,
                                        hooks::Event event, bool manual) {
  hooks::ExecutionResult r = run_(ctx, hook, std::move(event));
  Record(r, manual);
  ReleasePermit();
  return r;
}

void Service::Record(const hooks::ExecutionResult& r, bool manual) {
  HookExecutionModel row = FromResult(r, manual);
  row.id = base::NewUUID();
  row.created_at = base::NowUnixMs();
  // A manual run's row is written on the calling thread, so the write has been tried by the time
  // TestHook returns; other rows go to the writer thread, so that a worker does not wait for the
  // database.
  if (manual) {
    WriteRows({row});
  } else {
    QueueRow(std::move(row));
  }
}

void Service::QueueRow(HookExecutionModel row) {
  bool wake = false;
  {
    base::MutexLock lock(log_mu_);
    if (log_stopping_) return;
    // More waiting rows than Prune keeps would be pointless, so the oldest one makes room.
    if (log_rows_.size() >= static_cast<size_t>(kKeptExecutions)) log_rows_.pop_front();
    // The writer sleeps without a deadline only while the queue is empty, so later rows need no
    // wake-up of their own.
    wake = log_rows_.empty();
    log_rows_.push_back(std::move(row));
    if (!log_writer_.joinable()) log_writer_ = std::thread([this] { WriteLog(); });
  }
  if (wake) log_cv_.NotifyAll();
}

void Service::WriteLog() {
  base::MutexLock lock(log_mu_);
  for (;;) {
    while (log_rows_.empty() && !log_stopping_) log_cv_.Wait(log_mu_);
    // Empty at this point means the service is stopping. Rows that are left at the stop are still
    // written first.
    if (log_rows_.empty()) return;
    // A little longer, so that a burst of runs goes in one transaction.
    const auto until = base::Clock::now() + kLogGather;
    while (!log_stopping_ && log_rows_.size() < kLogBatch && base::Clock::now() < until) {
      log_cv_.WaitUntil(log_mu_, until);
    }
    std::vector<HookExecutionModel> rows(std::make_move_iterator(log_rows_.begin()),
                                         std::make_move_iterator(log_rows_.end()));
    log_rows_.clear();
    // The queue is already empty while the rows are being written, so WaitIdleForTesting needs
    // this flag to know that the work is not over.
    log_writing_ = true;
    lock.Unlock();
    WriteRows(rows);
    lock.Lock();
    log_writing_ = false;
    // Meant for WaitIdleForTesting, which waits on the same condition variable.
    log_cv_.NotifyAll();
  }
}

void Service::WriteRows(const std::vector<HookExecutionModel>& rows) {
  auto conn = Tables();
  if (!conn) {
    Log().Warn("记录执行历史失败：存储不可用", {logx::Err(conn.error())});
    return;
  }
  // A few rows a transaction: the store is free in between for the statements of the agent's
  // tool calls, which wait for it.
  for (size_t at = 0; at < rows.size(); at += kLogRowsPerTransaction) {
    const size_t end = std::min(rows.size(), at + kLogRowsPerTransaction);
    auto st = (*conn)->Transaction([&](storage::Tx& tx) -> base::Status {
      for (size_t i = at; i < end; ++i) {
        HookExecutionModel row = rows[i];
        if (auto inserted = storage::Insert(tx, row); !inserted) return inserted;
      }
      return base::Ok();
    });
    if (!st) {
      Log().Warn("写入执行历史失败", {logx::Err(st.error())});
      // Groups already committed stay; the failed group and those after it are given up, not tried
      // again, and pruning waits for the next write.
      return;
    }
  }
  Prune(**conn);
}

// Each tally becomes one failed row under its hook, so that drops show up in ListExecutions beside
// the real runs, with their number in the message and the first drop's time as the start.
void Service::RecordDrops(const std::vector<Dropped>& drops) {
  for (const Dropped& d : drops) {
    hooks::ExecutionResult r{.hook_id = d.hook.id,
                             .hook_name = d.hook.name,
                             .event = d.hook.event,
                             .action = d.hook.action,
                             .started_at = d.first_at,
                             .success = false,
                             .error_message = "待执行的钩子过多，已丢弃最早的 " +
                                              std::to_string(d.count) + " 次投递，未执行"};
    Record(r, false);
  }
}

// Does nothing until the log holds more than kKeptExecutions rows.
void Service::Prune(storage::Conn& conn) {
  auto count = conn.QueryValue(R"(SELECT COUNT(*) FROM "hook_executions")");
  if (!count || !*count || std::get<int64_t>(**count) <= kKeptExecutions) return;
  // Finds the creation time of the oldest row to keep; only strictly older ones are deleted. If 3
  // were kept, times 40, 30, 20, 20, 10 would give 20 and delete just the 10, so rows that share
  // the cut's time can leave a few more than the limit.
  auto cut = conn.QueryValue(
      R"(SELECT "created_at" FROM "hook_executions" ORDER BY "created_at" DESC LIMIT 1 OFFSET ?)",
      {kKeptExecutions - 1});
  if (!cut || !*cut || !std::holds_alternative<int64_t>(**cut)) return;
  (void)conn.Exec(R"(DELETE FROM "hook_executions" WHERE "created_at" < ?)", {**cut});
}

bool Service::WaitDispatchedForTesting(const base::Context& ctx) {
  return WaitUnder(
      ctx, inbox_mu_, inbox_idle_cv_,
      [this]()
          REQUIRES(inbox_mu_) { return inbox_.empty() && inbox_dropped_.empty() && !dispatching_; },
      [] {});
}

// The stages are waited for in the order work passes through them, since an earlier one can still
// fill a later one. `ctx` covers all the waits together, and its end gives false.
bool Service::WaitIdleForTesting(const base::Context& ctx) {
  return WaitDispatchedForTesting(ctx) &&
         WaitUnder(
             ctx, mu_, idle_cv_,
             [this]() REQUIRES(mu_) { return pending_.empty() && dropped_.empty() && busy_ == 0; },
             [] {}) &&
         WaitUnder(
             ctx, log_mu_, log_cv_,
             [this]() REQUIRES(log_mu_) { return log_rows_.empty() && !log_writing_; }, [] {});
}

// The two locks are taken in turn, so the counts are not from one instant. `running` is the number
// of permits out, which includes manual tests.
Service::Counts Service::CountsForTesting() {
  Counts c;
  {
    base::MutexLock lock(mu_);
    c.pending = pending_.size();
    c.workers = static_cast<int>(workers_.size());
  }
  base::MutexLock lock(permit_mu_);
  c.running = kMaxRuns - permits_;
  return c;
}

}  // namespace fenwyr::hooksvc
