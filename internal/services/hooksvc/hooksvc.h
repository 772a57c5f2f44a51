#pragma once

// The user's hooks: kept in the local database, listed, created, changed, switched, deleted and
// tested by the interface, and run for the agent's events handed over by Dispatch. Every run is
// logged; the newest 1,000 log rows stay.
//
// Dispatch never waits for a run: it puts one delivery per matching hook into a bounded queue
// that at most eight runs at a time take from (test runs share the eight). When the queue is
// full the oldest waiting delivery gives way, and the log says how many were dropped.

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

// Stored rows.
struct HookModel {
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

struct HookExecutionModel {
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
  // Runs the stored hook now (also when it is switched off) and waits for its result.
  base::Result<ExecutionDTO> TestHook(const base::Context& ctx, const std::string& id);

  // The agent's events: queues one run per enabled hook of `event` and returns at once. An
  // event name that is not one of the six is logged and ignored.
  void Dispatch(const std::string& event, const nlohmann::json& payload);

  // Ends the runs still going and forgets the waiting deliveries; Dispatch does nothing from
  // then on. Idempotent.
  void Shutdown();

  // Tests: waits until no delivery waits and no run is going (false when `ctx` ended first).
  bool WaitIdleForTesting(const base::Context& ctx);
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
  struct Delivery {
    hooks::Hook hook;
    std::shared_ptr<Dispatched> event;
    int64_t at = 0;
  };
  struct Dropped {
    hooks::Hook hook;
    int64_t count = 0;
    int64_t first_at = 0;
  };

  base::Result<std::shared_ptr<storage::Conn>> Tables() EXCLUDES(mu_);
  base::Result<std::vector<hooks::Hook>> LoadHooks(const base::Context& ctx);
  // Reloads what Dispatch matches against; after a failure the next Dispatch loads it itself.
  void RefreshDispatchList(const base::Context& ctx) EXCLUDES(mu_);
  base::Result<std::vector<hooks::Hook>> DispatchList() EXCLUDES(mu_);

  // One run under a permit, recorded.
  hooks::ExecutionResult RunOnce(const hooks::Hook& hook, hooks::Event event, bool manual);
  bool AcquirePermit(const base::Context& ctx) EXCLUDES(permit_mu_);
  void ReleasePermit() EXCLUDES(permit_mu_);
  void Record(const hooks::ExecutionResult& result, bool manual);
  void RecordDrops(std::vector<Dropped> drops);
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

  base::Mutex mu_ ACQUIRED_AFTER(migrate_mu_);
  base::CondVar work_cv_;
  base::CondVar idle_cv_;
  std::optional<std::vector<hooks::Hook>> dispatch_list_ GUARDED_BY(mu_);
  std::deque<Delivery> pending_ GUARDED_BY(mu_);
  std::map<std::string, Dropped> dropped_ GUARDED_BY(mu_);
  int busy_ GUARDED_BY(mu_) = 0;  // workers holding a delivery or recording drops
  int idle_workers_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> workers_ GUARDED_BY(mu_);
};

}  // namespace fenwyr::hooksvc
