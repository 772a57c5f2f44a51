/*
 * Runs a table of system probes on detached threads and turns their answers into one JSON
 * document, or runs a single probe by name. A call copies what its workers need into a jointly
 * owned state object, starts them, and pops results from a queue until the deadline. Before
 * returning, it marks probes that are still running as lingering in the record that the
 * aggregate's calls share; the worker takes its entry out when the probe finally returns. Later
 * calls consult that record before starting anything, so a stuck probe is not started twice.
 */
#include "internal/tools/probes/aggregate.h"

#include <array>
#include <exception>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/base/queue.h"
#include "internal/tools/probes/capacity.h"
#include "internal/tools/probes/devices.h"
#include "internal/tools/probes/host.h"
#include "internal/tools/probes/maintenance.h"
#include "internal/tools/probes/network.h"
#include "internal/tools/probes/power.h"
#include "internal/tools/probes/sanitize.h"
#include "internal/tools/probes/session.h"

namespace fenwyr::probes {
namespace {

constexpr std::string_view kTool = "computer_status_snapshot";

// Position matters: the row index picks the item's slot in the document, and workers claim rows in
// this order. A new row also needs the array size raised.
constexpr std::array<Runner, 29> kRunners = {{
    {"host_snapshot", HostSnapshot},
    {"os_snapshot", OsSnapshot},
    {"cpu_snapshot", CpuSnapshot},
    {"memory_snapshot", MemorySnapshot},
    {"storage_snapshot", StorageSnapshot},
    {"disk_io_snapshot", DiskIOSnapshot},
    {"filesystem_snapshot", FilesystemSnapshot},
    {"gpu_snapshot", GpuSnapshot},
    {"display_snapshot", DisplaySnapshot},
    {"audio_snapshot", AudioSnapshot},
    {"input_snapshot", InputSnapshot},
    {"network_snapshot", NetworkSnapshot},
    {"connectivity_snapshot", ConnectivitySnapshot},
    {"proxy_snapshot", ProxySnapshot},
    {"power_snapshot", PowerSnapshot},
    {"thermal_snapshot", ThermalSnapshot},
    {"device_health_snapshot", DeviceHealthSnapshot},
    {"time_sync_snapshot", TimeSyncSnapshot},
    {"pending_reboot_snapshot", PendingRebootSnapshot},
    {"update_posture_snapshot", UpdatePostureSnapshot},
    {"process_snapshot", ProcessSnapshot},
    {"session_snapshot", SessionSnapshot},
    {"permission_snapshot", PermissionSnapshot},
    {"resource_limits_snapshot", ResourceLimitsSnapshot},
    {"security_posture_snapshot", SecurityPostureSnapshot},
    {"service_manager_snapshot", ServiceManagerSnapshot},
    {"container_virtualization_snapshot", ContainerVirtualizationSnapshot},
    {"bluetooth_snapshot", BluetoothSnapshot},
    {"camera_snapshot", CameraSnapshot},
}};

// A row index and its item.
using Delivery = std::pair<size_t, SnapshotItem>;

}  // namespace

std::span<const Runner> RunnerTable() { return kRunners; }

// What outlives an aggregate: the probes of earlier calls that still run, by row name.
struct Aggregate::Shared {
  // Workers and collectors take this lock while already holding their call's own mu. Code holding
  // this one must therefore not lock a call's mu, or the two could deadlock.
  mutable base::Mutex mu;
  base::CondVar changed;
  // A count, not a flag, because overlapping calls can both start a row before either times out.
  // With two stuck copies the count is 2, and the name stays barred until both have returned.
  std::unordered_map<std::string, int> lingering GUARDED_BY(mu);

  bool Lingers(std::string_view name) const EXCLUDES(mu) {
    base::MutexLock lock(mu);
    return lingering.contains(std::string(name));
  }
  void Add(std::string_view name) EXCLUDES(mu) {
    base::MutexLock lock(mu);
    ++lingering[std::string(name)];
  }
  size_t CountLocked() const REQUIRES(mu) {
    size_t n = 0;
    for (const auto& [name, count] : lingering) n += static_cast<size_t>(count);
    return n;
  }
  void Remove(std::string_view name) EXCLUDES(mu) {
    base::MutexLock lock(mu);
    auto it = lingering.find(std::string(name));
    // Erasing at zero is what lets the row run again, since Lingers only looks for the key. An
    // absent name is tolerated.
    if (it != lingering.end() && --it->second <= 0) lingering.erase(it);
    changed.NotifyAll();
  }
};

namespace {

// One call's work, owned jointly by the collector and every worker, so a worker whose probe
// returns after the call has ended still finds everything it touches.
struct CallState {
  // The results queue and the flag vectors are sized from the member rows, which is declared, and
  // so initialised, before them; the parameter r has been moved from by then.
  CallState(std::vector<Runner> r, std::shared_ptr<const Readers> rd,
            std::shared_ptr<Aggregate::Shared> sh, std::string rt, base::Context dl)
      : rows(std::move(r)),
        readers(std::move(rd)),
        shared(std::move(sh)),
        root(std::move(rt)),
        deadline(std::move(dl)),
        results(rows.size()),
        skip(rows.size(), false),
        running(rows.size(), false),
        lingering(rows.size(), false) {}

  // Copied from the aggregate, which may be destroyed while workers run. The copy still holds each
  // name as a view, so the text behind the names must outlive the workers too.
  const std::vector<Runner> rows;
  const std::shared_ptr<const Readers> readers;
  const std::shared_ptr<Aggregate::Shared> shared;
  const std::string root;
  const base::Context deadline;
  // Room for one result per row: no worker ever waits to deliver.
  base::BlockingQueue<Delivery> results;
  // Written before the workers start.
  std::vector<bool> skip;

  base::Mutex mu;
  // Only moves forward under the lock, so no row is claimed by two workers.
  size_t next GUARDED_BY(mu) = 0;
  bool over GUARDED_BY(mu) = false;
  // vector<bool> packs neighbouring rows into shared words, so even workers on different rows need
  // the lock to write here.
  std::vector<bool> running GUARDED_BY(mu);
  std::vector<bool> lingering GUARDED_BY(mu);
};

// A worker holds a slot: it takes rows in table order until none is left, the deadline passes
// or the call is over.
void Work(const std::shared_ptr<CallState>& s) {
  for (;;) {
    size_t i = 0;
    {
      base::MutexLock lock(s->mu);
      while (s->next < s->rows.size() && s->skip[s->next]) ++s->next;
      // Checking over in the same locked step that sets running means no row can start after the
      // collector has closed the call and listed what still runs.
      if (s->over || s->deadline.Done() || s->next >= s->rows.size()) return;
      i = s->next++;
      s->running[i] = true;
    }
    // Runs without the lock, so a hanging probe blocks neither the other workers nor the
    // collector.
    SnapshotItem item = RunSnapshotRunner(s->rows[i], *s->readers, s->root);
    {
      // Clearing running and reading lingering under one lock pairs Remove with the collector's
      // Add: either the row ended first and was not added, or it was added and is removed here.
      base::MutexLock lock(s->mu);
      s->running[i] = false;
      if (s->lingering[i]) s->shared->Remove(s->rows[i].name);
    }
    // Never waits: the queue has room for every row. Once the call is over, nobody reads it.
    (void)s->results.Push(base::Context(), Delivery{i, std::move(item)});
  }
}

// A single probe call, owned jointly by the caller and its worker, so a probe that returns after
// the caller gave up still finds everything it touches.
struct OneCall {
  OneCall(Runner r, std::shared_ptr<const Readers> rd, std::shared_ptr<Aggregate::Shared> sh,
          std::string a, std::string rt)
      : row(r),
        readers(std::move(rd)),
        shared(std::move(sh)),
        args(std::move(a)),
        root(std::move(rt)) {}

  const Runner row;
  const std::shared_ptr<const Readers> readers;
  const std::shared_ptr<Aggregate::Shared> shared;
  // An owned copy, because the caller's view may be gone before a late probe finishes reading it.
  const std::string args;
  const std::string root;
  // Room for the one result: the worker never waits to deliver.
  base::BlockingQueue<tools::ToolResult> result{1};

  base::Mutex mu;
  bool finished GUARDED_BY(mu) = false;
  bool lingering GUARDED_BY(mu) = false;
};

// Sets finished before delivering, so a caller that gives up in between loses the result but does
// not record a probe that has already ended.
void WorkOne(const std::shared_ptr<OneCall>& c) {
  tools::ToolResult r = c->row.run(*c->readers, c->args, c->root);
  {
    base::MutexLock lock(c->mu);
    c->finished = true;
    if (c->lingering) c->shared->Remove(c->row.name);
  }
  (void)c->result.Push(base::Context(), std::move(r));
}

tools::ToolResult TimedOut(std::string_view name) {
  return tools::Failure(tools::kUpstreamError, std::string(name) + "_timed_out");
}

// Written by hand to fix the key order. The keys error_code, truncated and output are left out
// when there is nothing to tell, so a plain success with empty output is just tool and ok.
void AppendItem(std::string& out, const SnapshotItem& item) {
  out += "{\"tool\":";
  base::AppendJSONString(out, item.tool);
  out += item.ok ? ",\"ok\":true" : ",\"ok\":false";
  if (!item.error_code.empty()) {
    out += ",\"error_code\":";
    base::AppendJSONString(out, item.error_code);
  }
  if (item.truncated) out += ",\"truncated\":true";
  if (item.output) {
    out += ",\"output\":";
    out += base::WriteJSON(*item.output);
  }
  out += '}';
}

}  // namespace

SnapshotItem RunSnapshotRunner(const Runner& runner, const Readers& readers,
                               const std::string& root) {
  // A failure's plain text is not JSON, so the parser replaces it with a placeholder string; the
  // reason survives only as error_code.
  const tools::ToolResult r = runner.run(readers, "{}", root);
  return SnapshotItem{.tool = std::string(runner.name),
                      .ok = r.ok,
                      .error_code = r.error_code,
                      .truncated = r.truncated,
                      .output = ParseSnapshotOutputForAggregate(r.output, {root})};
}

// Failed is derived as total minus ok: 29 items with 28 ok give 1. Truncated is counted
// separately, so a truncated success is in both ok and truncated.
std::string EncodeSnapshotDocument(const std::vector<SnapshotItem>& items) {
  int64_t ok = 0;
  int64_t truncated = 0;
  for (const SnapshotItem& item : items) {
    ok += item.ok ? 1 : 0;
    truncated += item.truncated ? 1 : 0;
  }
  const auto total = static_cast<int64_t>(items.size());
  std::string out = R"({"schema_version":1,"profile":"computer_status_overview",)"
                    R"("privacy":"low_privacy_coarse_no_raw_identifiers","summary":{"total":)";
  out += std::to_string(total);
  out += ",\"ok\":" + std::to_string(ok);
  out += ",\"failed\":" + std::to_string(total - ok);
  out += ",\"truncated\":" + std::to_string(truncated);
  out += "},\"snapshots\":[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    AppendItem(out, items[i]);
  }
  out += "]}";
  return out;
}

Aggregate::Aggregate(std::vector<Runner> rows, std::shared_ptr<const Readers> readers,
                     AggregateSettings settings)
    : rows_(std::move(rows)),
      readers_(std::move(readers)),
      settings_(settings),
      shared_(std::make_shared<Shared>()) {}

// Does not wait for detached workers; they keep the readers and the lingering record alive through
// their own shared pointers.
Aggregate::~Aggregate() = default;

std::vector<SnapshotItem> Aggregate::RunRunners(const std::string& root) {
  std::vector<SnapshotItem> items;
  items.reserve(rows_.size());
  // Every row starts out as a timeout, and only a delivered result overwrites it. Skipped,
  // unstarted and late rows thus need no handling of their own.
  for (const Runner& row : rows_) {
    items.push_back(
        SnapshotItem{.tool = std::string(row.name), .error_code = std::string(kAggregateTimeout)});
  }
  if (rows_.empty()) return items;

  // A context of its own: the tool call's cancellation does not cut the document short.
  auto [deadline, cancel] =
      base::Context::WithDeadline(base::Context(), base::Clock::now() + settings_.deadline);
  auto state = std::make_shared<CallState>(rows_, readers_, shared_, root, deadline);
  size_t expected = 0;
  for (size_t i = 0; i < rows_.size(); ++i) {
    // Skipped rows deliver nothing, so they must not be counted: with one of 29 stuck, expected is
    // 28. Counting it would make the collector sit out the whole deadline.
    state->skip[i] = shared_->Lingers(rows_[i].name);
    if (!state->skip[i]) ++expected;
  }

  const int rows = static_cast<int>(rows_.size());
  // A setting of 6 gives 6 for 29 rows, but 4 for 4 rows; 0 also gives one per row. The loop below
  // further stops at expected, so no thread starts without a row to take.
  const int concurrency =
      settings_.concurrency >= 1 && settings_.concurrency <= rows ? settings_.concurrency : rows;
  size_t workers = 0;
  while (workers < static_cast<size_t>(concurrency) && workers < expected) {
    try {
      std::thread(Work, state).detach();
    } catch (const std::system_error&) {
      // Out of threads: the workers already started share the rows.
      break;
    }
    ++workers;
  }

  // Results come in order of completion, so the index in the delivery places them. With no worker
  // started, the loop is skipped rather than waiting for nobody.
  for (size_t got = 0; workers > 0 && got < expected; ++got) {
    std::optional<Delivery> r = state->results.Pop(deadline);
    if (!r) break;
    items[r->first] = std::move(r->second);
  }

  {
    // Add must happen under the call's lock: a worker finishing now blocks until its lingering
    // flag is set, so its Remove cannot come before the Add.
    base::MutexLock lock(state->mu);
    state->over = true;
    for (size_t i = 0; i < rows_.size(); ++i) {
      if (!state->running[i]) continue;
      state->lingering[i] = true;
      shared_->Add(rows_[i].name);
    }
  }
  cancel();
  return items;
}

tools::ToolResult Aggregate::Snapshot(std::string_view args, const std::string& root) {
  if (auto failed = CheckProbeArgs(kTool, args)) return *std::move(failed);
  // Failed or timed-out rows do not fail the tool; they show up only in the items and the summary.
  const std::vector<SnapshotItem> items = RunRunners(root);
  try {
    return tools::Success(EncodeSnapshotDocument(items));
  } catch (const std::exception&) {
    return tools::Failure(tools::kUpstreamError, std::string(kTool) + "_encode_failed");
  }
}

std::optional<tools::ToolResult> Aggregate::RunOne(const base::Context& call, std::string_view name,
                                                   std::string_view args, const std::string& root) {
  // The search does not stop at a match, so with duplicate names the last row wins.
  const Runner* row = nullptr;
  for (const Runner& r : rows_) {
    if (r.name == name) row = &r;
  }
  if (row == nullptr) return std::nullopt;
  if (shared_->Lingers(row->name)) return TimedOut(row->name);

  auto c = std::make_shared<OneCall>(*row, readers_, shared_, std::string(args), root);
  try {
    std::thread(WorkOne, c).detach();
  } catch (const std::system_error&) {
    return tools::Failure(tools::kUpstreamError, std::string(row->name) + "_start_failed");
  }
  // Derived from the caller's context, so the wait ends at whichever comes first, cancellation or
  // the deadline.
  auto [wait, cancel] = base::Context::WithDeadline(call, base::Clock::now() + settings_.deadline);
  std::optional<tools::ToolResult> r = c->result.Pop(wait);
  cancel();
  if (r) return *std::move(r);
  {
    base::MutexLock lock(c->mu);
    // A probe that finished just after the wait ended is not recorded, as its worker has already
    // passed the point where it would remove the entry.
    if (!c->finished) {
      c->lingering = true;
      shared_->Add(row->name);
    }
  }
  // Cancellation is checked first, so it wins when the deadline has passed as well.
  if (call.Done()) return tools::Failure(tools::kToolCanceled, call.Err().message());
  return TimedOut(row->name);
}

size_t Aggregate::LingeringForTesting() const {
  base::MutexLock lock(shared_->mu);
  return shared_->CountLocked();
}

bool Aggregate::WaitLingeringForTesting(size_t n,
                                        std::chrono::steady_clock::duration timeout) const {
  // Fixed once, so repeated wake-ups do not stretch the total wait. The count is checked again
  // after a timed-out wait, in case the last probe left at that moment.
  const auto until = base::Clock::now() + timeout;
  base::MutexLock lock(shared_->mu);
  while (shared_->CountLocked() > n) {
    if (!shared_->changed.WaitUntil(shared_->mu, until) && shared_->CountLocked() > n) {
      return false;
    }
  }
  return true;
}

Aggregate& SystemAggregate() {
  static Aggregate* aggregate =
      new Aggregate(std::vector<Runner>(kRunners.begin(), kRunners.end()), SystemReaders());
  return *aggregate;
}

tools::ToolResult ComputerStatusSnapshot(std::string_view args, const std::string& root) {
  return SystemAggregate().Snapshot(args, root);
}

}  // namespace fenwyr::probes
