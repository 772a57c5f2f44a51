#pragma once

// What the agent service needs of the subsystems around it, as small interfaces. Each is
// implemented by the package that owns the thing; until that package exists the record holds
// nothing in the field and every caller skips the step.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenwyr/v1/diagnosis.pb.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/services/agentsvc/compaction.h"
#include "internal/services/agentsvc/toolrun/scope.h"
#include "internal/services/agentsvc/transport/stream.h"
#include "internal/services/historysvc/historysvc.h"

namespace fenwyr::agentsvc {

namespace live {
struct TextDelta;
struct RecordedText;
}  // namespace live

namespace runtimetools {
class PlanMode;
class GoalManager;
class PipelineManager;
}  // namespace runtimetools
using runtimetools::GoalManager;
using runtimetools::PipelineManager;
using runtimetools::PlanMode;

class Service;

// The session stream, as the transport carries it.
using transport::DiagnosisStream;

// The window application: the one way events reach the interface.
class App {
 public:
  virtual ~App() = default;
  virtual base::Status Emit(std::string_view name, const base::Json& data) = 0;
};

// Admission of work that an application restart must not interrupt. Admit runs `step` and
// returns its result while holding the gate, or refuses while a restart is pending.
class RestartGate {
 public:
  virtual ~RestartGate() = default;
  virtual base::Status Admit(const std::function<base::Status()>& step) = 0;
};

// The canonical identity of an agent run.
struct CanonicalIdentity {
  std::string thread_id;
  std::string branch_id;
  std::string run_id;
  bool operator==(const CanonicalIdentity&) const = default;
};

// One background session on a worker record.
class LiveSession {
 public:
  virtual ~LiveSession() = default;
  virtual CanonicalIdentity CurrentIdentity() = 0;
  // Takes the non-empty ids (already trimmed) and stamps the session's update time.
  virtual void AdoptCanonicalIdentity(const std::string& thread_id, const std::string& branch_id,
                                      const std::string& run_id) = 0;
  virtual std::string ServerID() = 0;
  virtual std::string ClientID() = 0;
  virtual void AdoptServerSessionID(const std::string& server_session_id) = 0;
  // The text to emit for event `name`: recorded in the session's ring and given its ids.
  virtual std::string RecordEvent(std::string_view name, std::string text) = 0;
  // The same for an event object, keys in lexical order: it is given the session's ids in place,
  // so that it need not be written, parsed and written again; returns its text as recorded.
  virtual std::string RecordEventObject(std::string_view name, nlohmann::json& obj) {
    std::string text = RecordEvent(name, base::WriteJSON(obj));
    if (auto recorded = base::ParseJSON(text); recorded && recorded->is_object()) {
      obj = nlohmann::json(*recorded);
    }
    return text;
  }
  // Records a text delta's event under `event_id` straight from its fields into `out`; false when
  // this session cannot, and the caller records the object the fields give instead.
  virtual bool RecordTextDelta(const live::TextDelta& /*delta*/, std::string_view /*event_id*/,
                               live::RecordedText* /*out*/) {
    return false;
  }
  // Takes the service's view of the session after a reattach (ids, pending interactions).
  virtual void ApplyServerSnapshot(const v1::SessionSnapshot& snapshot) = 0;
  // The session's pending interaction `call_id` was answered.
  virtual void ResolvePending(const std::string& call_id) = 0;
  // The title the user gave the session; empty otherwise.
  virtual std::string LockedTitle() { return ""; }
};

// The live sessions of the root record.
class LiveSessionManager {
 public:
  virtual ~LiveSessionManager() = default;
  virtual bool HasRunningSessions() = 0;
  // The record of the last started live session, or null.
  virtual std::shared_ptr<Service> ActiveWorker() = 0;
  // Answers the question `call_id` of the live session it belongs to (`client_session_id` may be
  // empty) and makes that session the active one.
  virtual base::Status AskRespond(const std::string& client_session_id, const std::string& call_id,
                                  const std::string& answers) = 0;
  // Answers the authorization request `id` (call, request or interaction id) of the live session
  // it belongs to (`client_session_id` may be empty).
  virtual base::Status AuthzRespond(const std::string& client_session_id, const std::string& id,
                                    bool approved, const std::string& scope) {
    return base::Fail("authz: unknown or expired call_id " + id);
  }
};

// The registry's active worker unless that is `self`: where a root without a stream of its own
// hands the user's request. Null without a registry or such a worker.
inline std::shared_ptr<Service> OtherActiveWorker(LiveSessionManager* registry,
                                                  const Service* self) {
  if (registry == nullptr) return nullptr;
  auto worker = registry->ActiveWorker();
  if (worker == nullptr || worker.get() == self) return nullptr;
  return worker;
}

// The local transcript of the running session. Every write is best effort: a failure is logged
// and the session goes on.
class TranscriptRecorder : public toolrun::ResultRecorder {
 public:
  ~TranscriptRecorder() override = default;
  // Opens the session row and writes the user's prompt.
  virtual void Start(const std::string& title, const std::string& prompt,
                     const std::string& model_family, const std::string& reasoning_effort,
                     int attachment_count) = 0;
  // Re-keys the session to the service's id; the error is returned as well as logged.
  virtual base::Status AdoptServerSessionID(const std::string& server_session_id) = 0;
  virtual void UpdateGeneratedTitle(const std::string& title) = 0;
  // Gathers answer ("content"), "reasoning" or ("system", ignored) text of the current round.
  virtual void RecordText(const std::string& kind, const std::string& text,
                          const std::string& block_id, int64_t round_no) = 0;
  // Writes a status block for the phases the transcript keeps.
  virtual void RecordStatus(const base::Json& status) = 0;
  // FlushAssistant and RecordToolResult: see toolrun::ResultRecorder.
  // A model change made during the session.
  virtual void UpdateConfig(const std::string& model_family,
                            const std::string& reasoning_effort) = 0;
  // Closes the current session as interrupted and continues in the fork.
  virtual void BeginFork(const std::string& parent_session_id, const std::string& new_session_id,
                         const std::string& fork_prompt) = 0;
  // Closes the session row; only the first call counts.
  virtual void Finish(const std::string& status, const std::string& message) = 0;
  // The id of the session row that receives the messages.
  virtual std::string SessionID() = 0;
  // Stores the compaction summary a status event announces (RecordContextSummary of
  // compaction.h); what to tell the interface, or none.
  virtual std::optional<ContextSummaryEvent> RecordContextSummary(std::string_view status_json) = 0;
};

using historysvc::ResumeTranscript;

// The local session history.
class HistoryService {
 public:
  virtual ~HistoryService() = default;
  virtual base::Status UpsertSession(const base::Context& ctx,
                                     const historysvc::UpsertSessionInput& in) = 0;
  virtual base::Status AppendMessage(const base::Context& ctx,
                                     const historysvc::AppendMessageInput& in) = 0;
  // The messages in order; the local history stores all of them or none in one transaction,
  // this default one by one.
  virtual base::Status AppendMessages(const base::Context& ctx,
                                      const std::vector<historysvc::AppendMessageInput>& in) {
    for (const auto& m : in) {
      if (auto st = AppendMessage(ctx, m); !st) return st;
    }
    return base::Ok();
  }
  // Whether ReplaceMessage works, so that an answer can be written while it streams.
  virtual bool CanReplaceMessages() const = 0;
  // Replaces the stored message `in.id` with what it has grown to while it streams.
  virtual base::Status ReplaceMessage(const base::Context& ctx,
                                      const historysvc::AppendMessageInput& in) = 0;
  virtual base::Status AdoptServerSessionID(const base::Context& ctx, const std::string& local_id,
                                            const std::string& server_id) = 0;
  virtual base::Status UpdateSessionTitle(const base::Context& ctx, const std::string& session_id,
                                          const std::string& title) = 0;
  virtual base::Result<ResumeTranscript> BuildResumeTranscript(
      const base::Context& ctx, const std::string& source_session_id) = 0;
  // Keeps the first summary of a session's compaction: returns the stored one, which is an earlier
  // summary when that compaction already had one.
  virtual base::Result<ContextSummaryEvent> SaveContextSummary(const base::Context& ctx,
                                                               const ContextSummaryEvent& in) = 0;
};

// Held by the record, owned by the subsystems that build them; the record only keeps them.
class PendingAsk;
class CanonicalEventDeduplicator;

}  // namespace fenwyr::agentsvc
