#pragma once

// The record of one live session: its identities, status and times, the last events the
// interface was sent (a ring of 800), the authorizations and questions that wait for an answer,
// and the latest queue, transport and reattach state. Every event a session's worker emits passes
// through RecordEvent, which gives it the session's ids and folds it into the record.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenwyr/v1/diagnosis.pb.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/mutex.h"

namespace fenwyr::agentsvc::live {

class Manager;
class Worker;

inline constexpr size_t kEventRingSize = 800;
inline constexpr size_t kMaxTitleChars = 512;

struct SessionHandle {
  std::string client_session_id;
  std::string server_session_id;
  std::string thread_id;
  std::string branch_id;
  std::string run_id;
  std::string title;
  bool title_locked = false;
  std::string status;
  std::string project_root;
  std::string prompt;
  bool running = false;
  int64_t started_at = 0;
  int64_t updated_at = 0;
  int64_t ended_at = 0;
  std::string error;
  std::string model_family;
  std::string reasoning_effort;
  // Requests refused because nobody was there to approve them.
  int32_t refused_unattended = 0;
  // The saved session this run continues, empty for a new one: until the service names the
  // session, the only id that ties the run to it.
  std::string resumed_from;
};

struct SessionEvent {
  std::string name;
  std::string data;
  int64_t at = 0;
};

// A streamed text delta's fields, as its "diag:text" event is made of them.
struct TextDelta {
  std::string_view block_id;
  std::string_view content;
  std::string_view kind;
  int32_t round_no = 0;
  uint64_t seq = 0;
};

// A text delta's event as recorded: its text, the same without its id (what the mirror
// publishes), and the session ids it was given.
struct RecordedText {
  std::string text;
  std::string payload;
  std::string server_session_id;
  std::string client_session_id;
};

struct PendingInteraction {
  std::string kind;
  std::string interaction_id;
  std::string authz_request_id;
  std::string call_id;
  std::string args_sha256;
  int64_t expires_at = 0;
  std::string client_op_id;
  std::string tool;
  std::string summary;
  std::string payload;
  int64_t at = 0;
};

struct QueueView {
  std::string request_id;
  int32_t position = 0;
  int32_t queue_depth = 0;
  std::string status;
  std::string message;
  int64_t at = 0;
};

struct TransportView {
  std::string state;
  std::string data_id;
  std::string phase;
  int64_t bytes_done = 0;
  int64_t bytes_total = 0;
  std::string message;
  int64_t at = 0;
};

struct ReattachView {
  bool enabled = false;
  std::string status;
  std::string reason;
  int64_t attempt = 0;
  int64_t next_retry_at = 0;
  uint64_t last_sequence = 0;
};

struct SessionSnapshot {
  SessionHandle handle;
  std::vector<SessionEvent> events;
  std::vector<PendingInteraction> pending;
  std::optional<QueueView> queue;
  std::optional<TransportView> transport;
  std::optional<ReattachView> reattach;
};

// The views as the interface reads them: keys of the handle first, empty optional ones left out.
base::Json HandleJSON(const SessionHandle& h);
base::Json SnapshotJSON(const SessionSnapshot& s);

// What a new record starts with.
struct SessionInit {
  std::string client_session_id;
  std::string thread_id;
  std::string branch_id;
  std::string title;
  std::string project_root;
  std::string prompt;
  std::string model_family;
  std::string reasoning_effort;
  int64_t now = 0;
  std::string resumed_from;
};

class Session {
 public:
  Session(std::weak_ptr<Manager> manager, const SessionInit& init);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Set once, before the session's task starts.
  void Bind(std::shared_ptr<Worker> worker, std::function<void()> cancel);

  SessionHandle Handle();
  SessionSnapshot Snapshot();
  // Records one event and returns its data with the session's ids, keys in lexical order.
  std::string RecordEvent(std::string_view name, std::string_view data);
  // The same for an event object, keys in lexical order, which gets the session's ids in place.
  std::string RecordEventObject(std::string_view name, nlohmann::json& obj);
  // Records a text delta's event under `event_id` as RecordEventObject records the object its
  // fields give, written straight from the fields: the most frequent event of all.
  RecordedText RecordTextDelta(const TextDelta& delta, std::string_view event_id);
  // Ends the session; `err` empty for a run that returned without error.
  void Finish(const base::Error& err);

  std::string ServerID();
  std::string ClientID();
  bool Running();
  std::shared_ptr<Worker> worker();
  std::function<void()> cancel_func();
  void AdoptServerSessionID(std::string_view id);
  void AdoptCanonicalIdentity(std::string_view thread_id, std::string_view branch_id,
                              std::string_view run_id);
  struct Identity {
    std::string thread_id;
    std::string branch_id;
    std::string run_id;
  };
  Identity CanonicalIdentity();
  // The client session id and the title the user locked (else empty).
  std::pair<std::string, std::string> RecorderIdentity();
  void ApplyServerSnapshot(const v1::SessionSnapshot& snapshot);
  std::optional<PendingInteraction> PendingByID(std::string_view id, std::string_view kind);
  bool HasPending(std::string_view id, std::string_view kind);
  void ResolvePending(std::string_view id);
  std::string ModelFamily();
  void SetModel(const std::string& model_family, const std::string& reasoning_effort);
  // For pruning, with the manager's lock held by the caller.
  std::pair<bool, int64_t> RunningAndEndedAt();

 private:
  SessionHandle HandleLocked() REQUIRES(mu_);
  void EndLocked(int64_t at) REQUIRES(mu_);
  void EnrichLocked(std::string_view name, nlohmann::json& obj) REQUIRES(mu_);
  // `data` is the object's text.
  void FoldLocked(std::string_view name, const nlohmann::json& obj, std::string_view data,
                  int64_t at) REQUIRES(mu_);
  void FoldTextLocked() REQUIRES(mu_);
  void RingLocked(std::string_view name, std::string text, int64_t at) REQUIRES(mu_);
  void FoldStatusLocked(const nlohmann::json& obj, int64_t at) REQUIRES(mu_);

  base::Mutex mu_;
  const std::weak_ptr<Manager> manager_;
  std::shared_ptr<Worker> worker_ GUARDED_BY(mu_);
  std::function<void()> cancel_ GUARDED_BY(mu_);
  std::string client_session_id_ GUARDED_BY(mu_);
  std::string server_session_id_ GUARDED_BY(mu_);
  std::string thread_id_ GUARDED_BY(mu_);
  std::string branch_id_ GUARDED_BY(mu_);
  std::string run_id_ GUARDED_BY(mu_);
  std::string title_ GUARDED_BY(mu_);
  bool title_locked_ GUARDED_BY(mu_) = false;
  std::string status_ GUARDED_BY(mu_);
  std::string project_root_ GUARDED_BY(mu_);
  std::string prompt_ GUARDED_BY(mu_);
  int64_t started_at_ GUARDED_BY(mu_) = 0;
  int64_t updated_at_ GUARDED_BY(mu_) = 0;
  int64_t ended_at_ GUARDED_BY(mu_) = 0;
  int32_t refused_unattended_ GUARDED_BY(mu_) = 0;
  std::string err_message_ GUARDED_BY(mu_);
  bool running_ GUARDED_BY(mu_) = true;
  std::string model_family_ GUARDED_BY(mu_);
  std::string reasoning_effort_ GUARDED_BY(mu_);
  std::string resumed_from_ GUARDED_BY(mu_);
  std::vector<SessionEvent> events_ GUARDED_BY(mu_);
  size_t event_start_ GUARDED_BY(mu_) = 0;
  std::map<std::string, PendingInteraction> pending_ GUARDED_BY(mu_);
  std::optional<QueueView> queue_ GUARDED_BY(mu_);
  std::optional<TransportView> transport_ GUARDED_BY(mu_);
  std::optional<ReattachView> reattach_ GUARDED_BY(mu_);
};

// The status word of a session end reason: a stored status as it stands, else by the reason's
// name ("REASON_NORMAL" completed, ...), anything else "interrupted".
std::string SessionEndStatusFromString(std::string_view text);
// Unicode code points of UTF-8 text.
size_t CountChars(std::string_view s);

}  // namespace fenwyr::agentsvc::live
