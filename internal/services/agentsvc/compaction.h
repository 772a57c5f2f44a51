#pragma once

// Compaction: the service folds a session's history into a summary. The client asks for one (the
// user or the model), corrects a finished one, and keeps every summary the service announces in
// the local history.
//
// Compaction owns the record's requests: it has no state or lock of its own and sends over the
// record's transport, which guards the stream and the capabilities. Without a stream of its own
// the root hands a request to the compaction of the live session the user is looking at.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/services/historysvc/historysvc.h"

namespace fenwyr::tools {
struct ToolResult;
}  // namespace fenwyr::tools

namespace fenwyr::agentsvc {

class HistoryService;
namespace transport {
class DiagnosisStream;
class Transport;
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

class Compaction {
 public:
  // The compaction a request goes to when this one has no stream; null when there is none.
  using Fallback = std::function<std::shared_ptr<Compaction>()>;
  Compaction(std::shared_ptr<transport::Transport> transport, Fallback fallback)
      : transport_(std::move(transport)), fallback_(std::move(fallback)) {}

  // Both need the stream and the capability. A blank reason is "user_manual".
  base::Status RequestCompactWithReason(const std::string& reason);
  base::Status OverrideCompactSummary(int64_t compact_seq, const std::string& summary);
  // The "request_compact" runtime tool; `args_json` holds "reason".
  tools::ToolResult RtRequestCompact(const std::string& args_json);
  // The attached stream and the compaction capabilities, read together.
  base::Result<CompactStream> ActiveCompactStream();

 private:
  const std::shared_ptr<transport::Transport> transport_;
  const Fallback fallback_;
};

// The transcript recorder's part in compaction: stores the summary a "diag:status" event carries
// (the phases "context_compacted" and "context_summary_overridden") through `history` under the
// session id `session_id` gives (read only once the event qualifies). Returns what the interface
// is to be told, or none when nothing qualified.
std::optional<ContextSummaryEvent> RecordContextSummary(
    HistoryService* history, const std::function<std::string()>& session_id,
    std::string_view status_json);

}  // namespace fenwyr::agentsvc
