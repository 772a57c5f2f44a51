#pragma once

// The events one record sends to the interface, and the service's canonical events it forwards.
//
// Owns: the streamed text's sequence, the counter and once-per-run flag of the client's own
// canonical events, whether the service's canonical events rule (from then on the client stops
// mirroring its own), and the memory of the canonical events seen. `mu_` guards the last two; the
// counters are atomic. No lock is held while an event is emitted or the record is asked.
// Reaches the record through EventHost (where events go, the round, the run's identity and
// session id, the history, hooks). The service's system texts (system_events.cc) pass through
// here too: on the way the record adopts the service's session id and stores generated titles.

#include <atomic>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "fenwyr/v1/diagnosis.pb.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/services/agentsvc/neighbours.h"

namespace fenwyr::agentsvc {

namespace transport {
class Transport;
}  // namespace transport
struct ToolReportMeta;
class HookBridge;

// The record's side.
class EventHost {
 public:
  virtual ~EventHost() = default;
  // Where events go and the round they belong to, read together.
  virtual std::pair<App*, int32_t> AppAndRoundNo() = 0;
  // The record's live session; null for the root record. Set before the record is shared.
  virtual LiveSession* Live() = 0;
  virtual CanonicalIdentity CurrentIdentity() = 0;
  virtual void AdoptIdentity(std::string_view thread_id, std::string_view branch_id,
                             std::string_view run_id) = 0;
  // Where the agent's hook events go; null without a hook bridge. Set before the record is shared.
  virtual HookBridge* Hooks() = 0;
  // The run's session id.
  virtual std::string SessionID() = 0;
  // Takes the service's session id into the run, the transport's reattachment identity and the
  // checkpoints of the live session `client_id` (may be empty).
  virtual void AdoptSessionID(const std::string& session_id, const std::string& client_id,
                              const std::string& run_id) = 0;
  // Null without a local history.
  virtual HistoryService* History() = 0;
};

class EventEmitter {
 public:
  explicit EventEmitter(std::unique_ptr<EventHost> host) : host_(std::move(host)) {}
  EventEmitter(const EventEmitter&) = delete;
  EventEmitter& operator=(const EventEmitter&) = delete;

  void EmitEvent(std::string_view name, std::string_view data) EXCLUDES(mu_);
  void EmitJSONEvent(std::string_view name, const base::Json& fields) EXCLUDES(mu_);
  // An event object as its text would parse: texts valid UTF-8 (the keys sort themselves).
  void EmitEventObject(std::string_view name, nlohmann::json obj) EXCLUDES(mu_);
  // A streamed text delta's "diag:text" event: the event EmitEventObject gives the object of its
  // fields, written straight from them where the live session can.
  void EmitTextDelta(const live::TextDelta& delta) EXCLUDES(mu_);
  void EmitError(std::string_view code, std::string_view domain, std::string_view message)
      EXCLUDES(mu_);
  // With the class the caller decided ("Fatal" for a stream that carried a bad frame) rather
  // than the code's own.
  void EmitError(std::string_view code, std::string_view domain, std::string_view message,
                 std::string_view class_name) EXCLUDES(mu_);

  // Hands one of the six hook events to the hook bridge (none: nothing), with the session's id
  // (hook_events.cc).
  void DispatchHook(std::string_view event, base::Json data) EXCLUDES(mu_);
  // A system text: true when it named an event, which has then been emitted. `recorder` and
  // `report` may be null.
  bool EmitSystemEvent(std::string_view content, TranscriptRecorder* recorder,
                       ToolReportMeta* report) EXCLUDES(mu_);

  // Forwards one of the service's canonical events to the interface; false when it was not.
  base::Result<bool> EmitServerEventEnvelope(const v1::EventEnvelopeV1* envelope) EXCLUDES(mu_);
  // Tells the service once per run, when both sides agreed on canonical events, that the client
  // follows them.
  base::Status AnnounceCanonicalClientEvent(transport::Transport& transport,
                                            DiagnosisStream& stream,
                                            const v1::EventEnvelopeV1& envelope);

  bool CanonicalServerAuthoritative() EXCLUDES(mu_);
  void SetCanonicalServerAuthoritative() EXCLUDES(mu_);
  // At each session start: the client's mirror is back in charge until the service says otherwise.
  void ResetCanonicalEventState() EXCLUDES(mu_);
  // At each session start: the sequences start over.
  void ResetSequences();
  uint64_t NextTextSeq() { return text_seq_.fetch_add(1) + 1; }

 private:
  void CaptureSessionIDFromSystemEvent(std::string_view name, std::string_view data,
                                       ToolReportMeta* report);
  void PersistTitleFromSystemEvent(std::string_view name, std::string_view data,
                                   TranscriptRecorder* recorder);

  const std::unique_ptr<EventHost> host_;
  std::atomic<uint64_t> text_seq_{0};
  std::atomic<uint64_t> canonical_event_seq_{0};
  std::atomic<uint32_t> canonical_client_event_announced_{0};
  base::Mutex mu_;
  bool canonical_authoritative_ GUARDED_BY(mu_) = false;
  std::shared_ptr<CanonicalEventDeduplicator> canonical_seen_ GUARDED_BY(mu_);
};

}  // namespace fenwyr::agentsvc
