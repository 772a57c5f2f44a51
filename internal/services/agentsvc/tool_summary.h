#pragma once

// The summary of a session's tool executions, reported to the service: the counts and the last
// rows the session wrote to the store, once the tool runner's pending rows are in. No state or
// lock of its own; failures are logged only.

#include <memory>
#include <string>

namespace fenwyr::storage {
class Holder;
}  // namespace fenwyr::storage

namespace fenwyr::agentsvc {

namespace toolrun {
class ToolRunner;
}  // namespace toolrun
struct ToolReportMeta;

// Nothing without a store, a project root or a start time. `server_url` is the record's.
void ReportToolExecutionSummary(const std::shared_ptr<storage::Holder>& holder,
                                const std::string& server_url, toolrun::ToolRunner& runner,
                                const std::string& project_root, const ToolReportMeta& report);

}  // namespace fenwyr::agentsvc
