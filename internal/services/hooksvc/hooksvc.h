#pragma once

// The user's hooks: kept in the local database, listed, created, changed, switched, deleted and
// tested by the interface, and run for the agent's events handed over by Dispatch. Every run is
// logged; the newest 1,000 log rows stay.
//
// Dispatch never waits for a run, nor for the store: it hands the event to the service's
// dispatcher task, which puts one delivery per matching hook into a bounded queue that at most
// eight runs at a time take from (test runs share the eight). When the queue is full the oldest
// waiting delivery gives way, and the log says how many were dropped.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/hooks/hooks.h"

namespace fenwyr::storage {
class Holder;
class Conn;
}  // namespace fenwyr::storage

namespace fenwyr::hooksvc {

inline constexpr int kMaxRuns = 8;
inline constexpr int64_t kKeptExecutions = 1000;
// Deliveries that may wait for a run; beyond, the oldest is dropped.
inline constexpr size_t kDefaultMaxPending = 128;

// A hook as the interface sees it.
struct HookDTO {
  std::string id;
  std::string name;
  std::string event;
  std::string action;
  std::string command;
  std::string url;
  bool enabled = false;
  int64_t timeout_ms = 0;
  int64_t created_at = 0;
  int64_t updated_at = 0;
};
void to_json(base::Json& j, const HookDTO& h);
// Missing keys read as empty, false or 0.
void from_json(const base::Json& j, HookDTO& h);

// One log row as the interface sees it.
struct ExecutionDTO {
  std::string id;
  std::string hook_id;
  std::string hook_name;
  std::string event;
  std::string action;
  int64_t started_at = 0;
  int64_t duration_ms = 0;
  int64_t exit_code = 0;
  int64_t http_status = 0;
  bool timed_out = false;
  bool success = false;
  std::string output_summary;
  std::string error_message;
  bool manual = false;
  int64_t created_at = 0;
};
void to_json(base::Json& j, const ExecutionDTO& e);

// Stored rows: the same records, their columns named after the fields.
using HookModel = HookDTO;
using HookExecutionModel = ExecutionDTO;

// What runs one hook; the executor's Execute unless a test gives another.
using RunFunc =
    std::function<hooks::ExecutionResult(const base::Context&, const hooks::Hook&, hooks::Event)>;

struct Options {
  RunFunc run;
  size_t max_pending = kDefaultMaxPending;
};

class Service {
 public:
  // `holder` may be null or hold no database; the tables are made here once, and again before
  // any use until that succeeds.
  explicit Service(std::shared_ptr<storage::Holder> holder, Options options = {});
  // Shutdown, then nothing more.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Bound to the interface.
  base::Result<std::vector<HookDTO>> ListHooks(const base::Context& ctx);
  base::Result<HookDTO> CreateHook(const base::Context& ctx, const HookDTO& in);
  base::Result<HookDTO> UpdateHook(const base::Context& ctx, const HookDTO& in);
  base::Status SetEnabled(const base::Context& ctx, const std::string& id, bool enabled);
  base::Status DeleteHook(const base::Context& ctx, const std::string& id);
  base::Result<std::vector<ExecutionDTO>> ListExecutions(const base::Context& ctx,
                                                         const std::string& hook_id, int64_t limit);
  base::Status ClearExecutions(const base::Context& ctx, const std::string& hook_id);
  // Runs the stored hook now (also when it is switched off) and waits for its result; the run
  // ends early when `ctx` does.
  base::Result<ExecutionDTO> TestHook(const base::Context& ctx, const std::string& id);

  // The agent's events: queues one run per enabled hook of `event` and returns at once. An
  // event name that is not one of the six is logged and ignored.
  void Dispatch(const std::string& event, base::Json payload);
  // False when Dispatch would drop `event` at once because no enabled hook is on it.
  bool Wants(std::string_view event) const;

  // Ends the runs still going and forgets the waiting deliveries; Dispatch does nothing from
  // then on. Idempotent.
  void Shutdown();

  // Tests: waits until no delivery waits and no run is going (false when `ctx` ended first);
  // until every event handed over is queued.
  bool WaitIdleForTesting(const base::Context& ctx);
  bool WaitDispatchedForTesting(const base::Context& ctx) EXCLUDES(inbox_mu_);
  struct Counts {
    size_t pending = 0;
    int running = 0;
    int workers = 0;
  };
  Counts CountsForTesting();

 private:
  // What one dispatch shares among its runs: the payload, redacted once by whichever run comes
  // first.
  struct Dispatched;
  // The hooks as last read; shared, never changed, replaced whole.
  using HookList = std::shared_ptr<const std::vector<hooks::Hook>>;
  struct Delivery {
    HookList list;
    size_t index = 0;
    std::shared_ptr<Dispatched> event;
    int64_t at = 0;
    const hooks::Hook& hook() const { return (*list)[index]; }
  };
  struct Dropped {
    hooks::Hook hook;
    int64_t count = 0;
    int64_t first_at = 0;
  };

  base::Result<std::shared_ptr<storage::Conn>> Tables() EXCLUDES(mu_);
  base::Result<std::vector<hooks::Hook>> LoadHooks(const base::Context& ctx);
  // An event handed over, waiting for the dispatcher.
  struct Inbound {
    std::string event;
    base::Json payload;
    int64_t at = 0;
  };

  // Reloads what the dispatcher matches against; after a failure it loads it itself.
  void RefreshDispatchList(const base::Context& ctx) EXCLUDES(reload_mu_, list_mu_);
  base::Result<HookList> DispatchList() EXCLUDES(reload_mu_, list_mu_);
  // The dispatcher task: matches each event handed over and queues its deliveries.
  void DispatchLoop() EXCLUDES(inbox_mu_);
  void Queue(const HookList& all, Inbound in) EXCLUDES(mu_);
  // Counts `n` deliveries of each hook of `event` as dropped.
  void DropLocked(const HookList& all, const std::string& event, int64_t n, int64_t at)
      REQUIRES(mu_);

  // Whether the delivery's hook is still switched on for its event: one the user switched off
  // or deleted while its deliveries waited for a run runs none of them.
  bool StillSwitchedOn(const Delivery& d) EXCLUDES(list_mu_);
  // One run under a permit, recorded.
  hooks::ExecutionResult RunOnce(const base::Context& ctx, const hooks::Hook& hook,
                                 hooks::Event event, bool manual);
  bool AcquirePermit(const base::Context& ctx) EXCLUDES(permit_mu_);
  void ReleasePermit() EXCLUDES(permit_mu_);
  // A test run's row is written at once, for the interface to list next; the rows of dispatched
  // runs go to the log writer, which writes what has gathered in one transaction, so that a
  // burst of runs does not hold the store the agent records its session in.
  void Record(const hooks::ExecutionResult& result, bool manual);
  void RecordDrops(const std::vector<Dropped>& drops);
  void QueueRow(HookExecutionModel row) EXCLUDES(log_mu_);
  void WriteLog() EXCLUDES(log_mu_);
  void WriteRows(const std::vector<HookExecutionModel>& rows);
  void Prune(storage::Conn& conn);
  void Work() EXCLUDES(mu_);

  std::shared_ptr<storage::Holder> holder_;
  RunFunc run_;
  const size_t max_pending_;
  // Runs end early only when the service goes.
  base::Context life_;
  base::CancelFunc end_life_;

  base::Mutex migrate_mu_;
  bool migrated_ GUARDED_BY(migrate_mu_) = false;

  base::Mutex permit_mu_;
  base::CondVar permit_cv_;
  int permits_ GUARDED_BY(permit_mu_) = kMaxRuns;

  // Held from a read of the hooks until the list is stored: of two changes at once, the list
  // read after both is the one that stays, never the one read between them.
  base::Mutex reload_mu_ ACQUIRED_BEFORE(list_mu_);
  base::Mutex list_mu_;
  HookList dispatch_list_ GUARDED_BY(list_mu_);  // null: read it at the next dispatch
  // One bit per event (in the order of hooks::kEventTypes) that has a hook switched on; all
  // bits while the hooks are unknown. An event without one costs its caller nothing more.
  std::atomic<uint32_t> wanted_{~0u};

  base::Mutex inbox_mu_ ACQUIRED_BEFORE(mu_);
  base::CondVar inbox_cv_;       // the dispatcher waits for events
  base::CondVar inbox_idle_cv_;  // tests wait for the dispatcher
  std::deque<Inbound> inbox_ GUARDED_BY(inbox_mu_);
  // Events that gave way while the inbox was full, by name, until the dispatcher counts them.
  std::map<std::string, int64_t> inbox_dropped_ GUARDED_BY(inbox_mu_);
  bool dispatching_ GUARDED_BY(inbox_mu_) = false;
  bool inbox_closed_ GUARDED_BY(inbox_mu_) = false;
  std::thread dispatcher_ GUARDED_BY(inbox_mu_);  // started with the first event

  base::Mutex mu_ ACQUIRED_AFTER(migrate_mu_);
  base::CondVar work_cv_;
  base::CondVar idle_cv_;
  std::deque<Delivery> pending_ GUARDED_BY(mu_);
  std::map<std::string, Dropped> dropped_ GUARDED_BY(mu_);
  int busy_ GUARDED_BY(mu_) = 0;  // workers holding a delivery or recording drops
  int idle_workers_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> workers_ GUARDED_BY(mu_);

  base::Mutex log_mu_ ACQUIRED_AFTER(mu_);
  base::CondVar log_cv_;
  // Rows beyond the number the log keeps would be pruned at once: the oldest give way.
  std::deque<HookExecutionModel> log_rows_ GUARDED_BY(log_mu_);
  bool log_writing_ GUARDED_BY(log_mu_) = false;
  bool log_stopping_ GUARDED_BY(log_mu_) = false;
  std::thread log_writer_ GUARDED_BY(log_mu_);  // started with the first row
};

}  // namespace fenwyr::hooksvc
