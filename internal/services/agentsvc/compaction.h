#pragma once

// Compaction: the service folds a session's history into a summary. The client asks for one (the
// user or the model), corrects a finished one, and keeps every summary the service announces in
// the local history.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/json.h"
#include "internal/services/historysvc/historysvc.h"

namespace fenwyr::agentsvc {

class HistoryService;
namespace transport {
class DiagnosisStream;
}  // namespace transport

// A compaction summary: what the history keeps of it and what the interface is told.
using ContextSummaryEvent = historysvc::SaveContextSummaryInput;

// The stream a compaction frame goes out on, with the two capability flags in force when it was
// taken.
struct CompactStream {
  std::shared_ptr<transport::DiagnosisStream> stream;
  bool explicit_compact = false;
  bool summary_override = false;
};

inline constexpr size_t kMaxCompactSummaryChars = 20000;

// The transcript recorder's part in compaction: stores the summary a "diag:status" event carries
// (the phases "context_compacted" and "context_summary_overridden") through `history` under the
// session id `session_id` gives (read only once the event qualifies). Returns what the interface
// is to be told, or none when nothing qualified.
std::optional<ContextSummaryEvent> RecordContextSummary(
    HistoryService* history, const std::function<std::string()>& session_id,
    std::string_view status_json);

}  // namespace fenwyr::agentsvc
