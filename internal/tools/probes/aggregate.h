#pragma once

// "computer_status_snapshot": all twenty-nine probes in one document, each output re-read
// through the sanitizer. At most six probes run at once under one deadline for the whole call;
// a probe still running at the deadline is reported as timed out and its late result dropped.

#include <chrono>
#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/tools/probes/frame.h"
#include "internal/tools/probes/readers.h"
#include "internal/tools/tool_result.h"

namespace fenwyr::probes {

struct Runner {
  std::string_view name;
  ProbeFn run;
};

// The twenty-nine rows, in the order their probes start and their items are reported.
std::span<const Runner> RunnerTable();

inline constexpr std::string_view kAggregateTimeout = "AGGREGATE_TIMEOUT";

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

// The tool on this machine: the full table, the system's readers, the standard settings.
tools::ToolResult ComputerStatusSnapshot(std::string_view args, const std::string& root);

}  // namespace fenwyr::probes
