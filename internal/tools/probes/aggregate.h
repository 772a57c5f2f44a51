#pragma once

// "computer_status_snapshot": all twenty-nine probes in one document, each output re-read
// through the sanitizer. At most six probes run at once under one deadline for the whole call;
// a probe still running at the deadline is reported as timed out and its late result dropped.
// A probe called on its own is bounded by the same deadline, and shares with the aggregate the
// account of probes still stuck from earlier calls.

#include <chrono>
#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/tools/probes/frame.h"
#include "internal/tools/probes/readers.h"
#include "internal/tools/tool_result.h"

namespace fenwyr::probes {

// One row of the aggregate: the probe's tool name and its function.
struct Runner {
  std::string_view name;
  ProbeFn run;
};

// The twenty-nine rows, in the order their probes start and their items are reported.
std::span<const Runner> RunnerTable();

inline constexpr std::string_view kAggregateTimeout = "AGGREGATE_TIMEOUT";

// How long the aggregate waits for its probes, and how many run at once.
struct AggregateSettings {
  std::chrono::steady_clock::duration deadline = std::chrono::seconds(12);
  // Probes running at once; a value outside 1..rows means one per row.
  int concurrency = 6;
};

// One row of the document.
struct SnapshotItem {
  std::string tool;
  bool ok = false;
  std::string error_code;
  bool truncated = false;
  std::optional<nlohmann::json> output;
  bool operator==(const SnapshotItem&) const = default;
};

// Runs `run` with "{}" and turns its result into an item, its output sanitized.
SnapshotItem RunSnapshotRunner(const Runner& runner, const Readers& readers,
                               const std::string& root);

// The document: schema version, profile, privacy label, the summary's counts and the items.
std::string EncodeSnapshotDocument(const std::vector<SnapshotItem>& items);

class Aggregate {
 public:
  Aggregate(std::vector<Runner> rows, std::shared_ptr<const Readers> readers,
            AggregateSettings settings = {});
  ~Aggregate();
  Aggregate(const Aggregate&) = delete;
  Aggregate& operator=(const Aggregate&) = delete;

  // The items in row order. Rows that did not answer in time keep ok false and
  // "AGGREGATE_TIMEOUT". A probe that outlived an earlier call and still runs is not started
  // again: its row times out at once, so a probe stuck in the kernel holds one thread, not one a
  // call.
  std::vector<SnapshotItem> RunRunners(const std::string& root);

  // The tool: the argument check, the run, the document.
  tools::ToolResult Snapshot(std::string_view args, const std::string& root);

  // One row's probe called on its own, run on a thread of its own and waited for until the
  // deadline passes ("<tool>_timed_out", "UPSTREAM_ERROR") or `call` ends ("TOOL_CANCELED"); its
  // late result is dropped. A probe still stuck from an earlier call, single or whole, is not
  // started again and answers the timeout at once. nullopt when no row has that name.
  std::optional<tools::ToolResult> RunOne(const base::Context& call, std::string_view name,
                                          std::string_view args, const std::string& root);

  // Probes of this aggregate's earlier calls that still run; waits until they are at most `n`,
  // false when `timeout` passes first.
  size_t LingeringForTesting() const;
  bool WaitLingeringForTesting(size_t n, std::chrono::steady_clock::duration timeout) const;

  // What the calls' workers share with the aggregate (opaque).
  struct Shared;

 private:
  std::vector<Runner> rows_;
  std::shared_ptr<const Readers> readers_;
  AggregateSettings settings_;
  std::shared_ptr<Shared> shared_;
};

// The aggregate of this machine: the full table, the system's readers, the standard settings.
// Never destroyed: its probes may outlive a call, and the process.
Aggregate& SystemAggregate();

// The tool on this machine.
tools::ToolResult ComputerStatusSnapshot(std::string_view args, const std::string& root);

}  // namespace fenwyr::probes
