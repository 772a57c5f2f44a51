/*
 * Lets tests drive a Service from the inside and watch what leaves it. Small forwarding functions,
 * many stamped out by the step macros, pass a call straight to the part of the record that does
 * the work, such as the transport, events, tool runner or questions, while setters swap in parts a
 * test has built. The fakes stand at the outer edges: one collects interface events, one collects
 * the frames sent on the stream, and two play the live-session side. A test typically installs its
 * parts, calls a step and then reads the fake's lists or the record's state back.
 */
#pragma once

// Test doubles of the agent service's neighbours and a way into the record, for the package's
// own tests.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fenwyr/v1/diagnosis.pb.h"
#include "internal/base/json.h"
#include "internal/services/agentsvc/agentsvc.h"
#include "internal/services/agentsvc/attachments.h"
#include "internal/services/agentsvc/checkpoint_host.h"
#include "internal/services/agentsvc/compaction.h"
#include "internal/services/agentsvc/customisations.h"
#include "internal/services/agentsvc/driver_host.h"
#include "internal/services/agentsvc/emitter.h"
#include "internal/services/agentsvc/hook_bridge.h"
#include "internal/services/agentsvc/links.h"
#include "internal/services/agentsvc/mcp_bridge.h"
#include "internal/services/agentsvc/neighbours.h"
#include "internal/services/agentsvc/questions.h"
#include "internal/services/agentsvc/record_state.h"
#include "internal/services/agentsvc/routine_bridge.h"
#include "internal/services/agentsvc/run_identity.h"
#include "internal/services/agentsvc/session_overrides.h"
#include "internal/services/agentsvc/tool_scope.h"
#include "internal/services/agentsvc/tool_summary.h"
#include "internal/services/agentsvc/toolrun/runner.h"
#include "internal/services/agentsvc/transport/transport.h"
#include "internal/services/agentsvc/user_settings.h"

namespace fenwyr::agentsvc {

// Calls one of the record's own steps, as the session runtime does: `Peer::Step(svc, args...)`.
#define FENWYR_AGENTSVC_PEER_STEP(name)                    \
  template <typename... Args>                              \
  static decltype(auto) name(Service& s, Args&&... args) { \
    return s.name(std::forward<Args>(args)...);            \
  }
// The same for a step of the record's transport.
#define FENWYR_AGENTSVC_TRANSPORT_STEP(name)                \
  template <typename... Args>                               \
  static decltype(auto) name(Service& s, Args&&... args) {  \
    return s.transport_->name(std::forward<Args>(args)...); \
  }

// The same for a step of the record's events.
#define FENWYR_AGENTSVC_EVENTS_STEP(name)                  \
  template <typename... Args>                              \
  static decltype(auto) name(Service& s, Args&&... args) { \
    return s.events_->name(std::forward<Args>(args)...);   \
  }

// The same for a step of the record's tool runner.
#define FENWYR_AGENTSVC_TOOLRUN_STEP(name, as)              \
  template <typename... Args>                               \
  static decltype(auto) name(Service& s, Args&&... args) {  \
    return s.tool_runner_->as(std::forward<Args>(args)...); \
  }

// Reaches into the record the way the session runtime does.
struct Service::TestAccess {
  // The first name is what tests call and the second is the runner's own method. They differ only
  // here, where the runner calls the step CancelActive.
  FENWYR_AGENTSVC_TOOLRUN_STEP(CancelActiveToolExecution, CancelActive)
  FENWYR_AGENTSVC_TOOLRUN_STEP(ExecuteToolForSend, ExecuteToolForSend)
  FENWYR_AGENTSVC_TOOLRUN_STEP(HandleAuthzRequired, HandleAuthzRequired)
  FENWYR_AGENTSVC_TOOLRUN_STEP(HandleToolCall, HandleToolCall)
  FENWYR_AGENTSVC_TOOLRUN_STEP(HandleToolCallBatch, HandleToolCallBatch)
  FENWYR_AGENTSVC_TOOLRUN_STEP(ReplayPendingToolCallsFromSnapshot,
                               ReplayPendingToolCallsFromSnapshot)
  static base::Result<CompactStream> ActiveCompactStream(Service& s) {
    return s.compaction_->ActiveCompactStream();
  }
  FENWYR_AGENTSVC_TRANSPORT_STEP(ApplyOfflineControlConfirmationFromQueueStatus)
  FENWYR_AGENTSVC_TRANSPORT_STEP(ApplyReconnectGrant)
  FENWYR_AGENTSVC_PEER_STEP(ApplyRuntimeConfigSnapshot)
  FENWYR_AGENTSVC_PEER_STEP(ApplySessionSnapshot)
  static base::Status AskRespondLocal(Service& s, const std::string& call_id,
                                      const std::string& answers) {
    // Goes to RespondLocal rather than Respond, so an answer for an id that is not waiting fails
    // at once. It is neither put in the offline queue nor handed to the live sessions.
    return s.questions_->RespondLocal(call_id, answers);
  }
  FENWYR_AGENTSVC_TRANSPORT_STEP(BuildToolResult)
  FENWYR_AGENTSVC_EVENTS_STEP(CanonicalServerAuthoritative)
  FENWYR_AGENTSVC_TRANSPORT_STEP(CurrentRuntimeConfig)
  FENWYR_AGENTSVC_TRANSPORT_STEP(DataUploadSupported)
  // One call of a runtime tool in the session's project, as the tool runner makes it.
  static ToolResult DispatchRuntimeToolContext(Service& s, const base::Context& ctx,
                                               const v1::ToolCall& call,
                                               const std::string& project_root = "") {
    // The host is obtained for this one call and passed by reference, so the tool has to finish
    // with it before the expression ends. The call's tool name, id and arguments are taken out of
    // the message one by one, because the dispatcher does not take a ToolCall.
    return runtimetools::DispatchRuntimeToolContext(*Links::NewRuntimeHost(&s), ctx, call.tool(),
                                                    call.call_id(), call.args_json(), project_root);
  }
  FENWYR_AGENTSVC_EVENTS_STEP(EmitError)
  FENWYR_AGENTSVC_EVENTS_STEP(EmitEvent)
  FENWYR_AGENTSVC_EVENTS_STEP(EmitJSONEvent)
  FENWYR_AGENTSVC_EVENTS_STEP(EmitServerEventEnvelope)
  FENWYR_AGENTSVC_EVENTS_STEP(EmitSystemEvent)
  FENWYR_AGENTSVC_TRANSPORT_STEP(EnqueueOfflineControl)
  FENWYR_AGENTSVC_TRANSPORT_STEP(FlushOfflineControls)
  FENWYR_AGENTSVC_TRANSPORT_STEP(HandleServerDataAckFrame)
  FENWYR_AGENTSVC_TRANSPORT_STEP(HandleServerDataChunk)
  // What a session's start opens: the offline control queue and the tool execution ledger.
  static void InitPhase2Runtime(Service& s, const base::Context& ctx) {
    // Only the ledger's opening takes ctx. Nothing is returned from here, so a test that depends
    // on the ledger looks at it through CurrentToolExecutionLedger.
    s.transport_->OpenOfflineQueue();
    s.tool_runner_->OpenLedger(ctx);
  }
  static policy::AuthzPolicyConfig LoadAuthzPolicy(Service& s) {
    return s.settings_->LoadAuthzPolicy();
  }
  static SessionOverrideConfig LoadSessionOverrides(Service& s) {
    return s.settings_->LoadSessionOverrides();
  }
  FENWYR_AGENTSVC_TRANSPORT_STEP(MakeReattachStreamFactory)
  FENWYR_AGENTSVC_TRANSPORT_STEP(MarkOutboundDataPending)
  FENWYR_AGENTSVC_TRANSPORT_STEP(MarkReattachSequenceForEvent)
  FENWYR_AGENTSVC_TRANSPORT_STEP(NoteConnectionGood)
  FENWYR_AGENTSVC_TRANSPORT_STEP(PendingOutboundDataIDs)
  static base::Result<PreparedAttachment> PrepareInputAttachment(Service& s,
                                                                 const std::string& path,
                                                                 const std::string& root) {
    // The preparer is a temporary built on the record's holder and transport, so nothing kept in
    // the preparer itself carries over to a later call.
    return AttachmentPreparer(s.holder_.get(), *s.transport_).PrepareOne(path, root);
  }
  FENWYR_AGENTSVC_TRANSPORT_STEP(ReattachReadyForError)
  FENWYR_AGENTSVC_TRANSPORT_STEP(ReconnectAfterStreamError)
  FENWYR_AGENTSVC_TRANSPORT_STEP(RecoverableStreamError)
  FENWYR_AGENTSVC_TRANSPORT_STEP(RejectUnnegotiatedServerFrame)
  static base::Result<std::string> RequestUserChoiceContext(Service& s, const base::Context& ctx,
                                                            const std::string& raw_questions) {
    // Blocks the calling thread until an answer, the ask timeout or the end of ctx, so the answer
    // usually comes from another thread. The question is registered before "diag:ask" is emitted
    // and the wait looks for an answer first, so an answer given before the wait begins is not
    // lost. An empty answer comes back as "{}".
    return s.questions_->RequestUserChoice(ctx, raw_questions);
  }
  FENWYR_AGENTSVC_EVENTS_STEP(ResetCanonicalEventState)
  FENWYR_AGENTSVC_TRANSPORT_STEP(ResetReattachState)
  FENWYR_AGENTSVC_TRANSPORT_STEP(ResolveToolCallArgs)
  static ToolResult RtAskUserQuestionContext(Service& s, const base::Context& ctx,
                                             const std::string& args_json) {
    // Whether the run is unattended is read at the moment of the call, so a test has to arrange
    // that state beforehand.
    return AskUserQuestionTool(*s.questions_, ctx, args_json, s.tool_runner_->Authz().Unattended());
  }
  static ToolResult RtRequestCompact(Service& s, const std::string& args_json) {
    return s.compaction_->RtRequestCompact(args_json);
  }
  FENWYR_AGENTSVC_TRANSPORT_STEP(SendClientErrorReport)
  FENWYR_AGENTSVC_TRANSPORT_STEP(SendDataChunksContext)
  FENWYR_AGENTSVC_TRANSPORT_STEP(SendDataChunksContextNoAck)
  FENWYR_AGENTSVC_TRANSPORT_STEP(SendFrame)
  FENWYR_AGENTSVC_TRANSPORT_STEP(ServerFrameNegotiated)
  FENWYR_AGENTSVC_TRANSPORT_STEP(ShouldQueueOfflineControl)
  FENWYR_AGENTSVC_TRANSPORT_STEP(TakeInboundData)
  FENWYR_AGENTSVC_PEER_STEP(UpdateSessionConfigLocal)

  static base::Result<std::string> GetServerURL(Service& s) { return s.transport_->ServerURL(); }
  // Written out by hand because the transport's method has another name, OpenStream, and the
  // transport macro uses one name for both sides.
  template <typename... Args>
  static decltype(auto) OpenDiagnosisStreamWithAccessJWT(Service& s, Args&&... args) {
    return s.transport_->OpenStream(std::forward<Args>(args)...);
  }

  // Steps whose arguments tests give as braced lists, which a forwarding template cannot take.
  static base::Result<std::vector<PreparedAttachment>> PrepareInputAttachments(
      Service& s, const base::Context& ctx, const std::vector<std::string>& paths,
      const std::string& project_root) {
    return AttachmentPreparer(s.holder_.get(), *s.transport_).Prepare(ctx, paths, project_root);
  }
  static snapshots::CommandPreparation PrepareCommandChanges(
      Service& s, const std::string& call_id, const std::string& tool,
      const std::string& project_root, const std::vector<std::string>& affected_paths,
      bool destructive) {
    // The host lives only for this call. FinishCommandChanges builds another one over the same
    // record, so what ties the two steps together is the guard and the record, never the host.
    CheckpointHost host(&s);
    return snapshots::PrepareCommandChanges(host, call_id, tool, project_root, affected_paths,
                                            destructive);
  }
  // The run's canonical identity.
  static CanonicalIdentity PrepareStartCanonicalIdentity(Service& s,
                                                         std::string_view resume_source_id,
                                                         std::string_view run_id) {
    // Each of the identity steps here builds a fresh RunIdentity over the record, so a value held
    // only in that object would be gone by the next call.
    return RunIdentity(s).PrepareStart(resume_source_id, run_id);
  }
  static void AdoptCanonicalIdentity(Service& s, std::string_view thread_id,
                                     std::string_view branch_id, std::string_view run_id) {
    RunIdentity(s).Adopt(thread_id, branch_id, run_id);
  }
  static CanonicalIdentity CurrentCanonicalIdentity(Service& s) { return RunIdentity(s).Current(); }
  static void ApplyRuntimeIdentityFromSnapshot(Service& s,
                                               const v1::RuntimeConfigSnapshot* snapshot) {
    RunIdentity(s).AdoptFromSnapshot(snapshot);
  }
  static std::string ClientDiagnosticSessionCandidate(Service& s) {
    return RunIdentity(s).ClientSessionCandidate();
  }
  // The checkpoint steps of a session run, through the record's side of the checkpoint code.
  static void InitSnapshot(Service& s, const std::string& project_root) {
    CheckpointHost host(&s);
    snapshots::InitSnapshot(host, project_root);
  }
  static void ClearSnapshot(Service& s) {
    CheckpointHost host(&s);
    snapshots::ClearSnapshot(host);
  }
  static std::string MaybeSnapshotBeforeWrite(Service& s, const std::string& call_id,
                                              const std::string& tool, const std::string& args_json,
                                              const std::string& project_root) {
    CheckpointHost host(&s);
    return snapshots::MaybeSnapshotBeforeWrite(host, call_id, tool, args_json, project_root);
  }
  static void FinishCommandChanges(Service& s,
                                   const std::shared_ptr<snapshots::CommandChangeGuard>& guard) {
    CheckpointHost host(&s);
    // The guard is passed on as a shared pointer, so the caller still holds its own reference
    // after the step and can inspect it.
    snapshots::FinishCommandChanges(host, guard);
  }
  static void EmitConnectionEvent(Service& s, std::string_view step,
                                  const base::Json& fields = base::Json::object()) {
    // The default is an empty JSON object rather than a null value, so an event without extra
    // fields still hands the transport an object.
    s.transport_->EmitConnectionEvent(step, fields);
  }
  static void ReportToolExecutionSummary(Service& s, const std::string& project_root,
                                         const ToolReportMeta& report) {
    // The namespace has to be spelled out. Inside this struct the plain name finds this static
    // member first, which hides the free function of the same name and takes other arguments.
    agentsvc::ReportToolExecutionSummary(s.holder_, s.server_url_, *s.tool_runner_, project_root,
                                         report);
  }

  // What a session run is given of the record.
  static DriverParts Driver(Service& s) { return NewDriverParts(s); }
  // The prompt of the fork asked for last, as the fork frame's handler takes it.
  static std::string TakePendingForkPrompt(Service& s) {
    // A whole set of driver parts is built just to reach its host. The prompt is returned by
    // value, so it stays valid after those temporary parts are gone.
    return NewDriverParts(s).host->TakePendingForkPrompt();
  }

  static void SetStream(Service& s, std::shared_ptr<DiagnosisStream> stream) {
    // A test that wants to read a RecordingStream afterwards keeps its own shared pointer to it,
    // since the one passed in is moved away.
    s.transport_->AttachStream(std::move(stream));
  }
  static void SetForkCapability(Service& s, bool on) {
    // Works on a copy of the current set, so the other capabilities keep their values, whereas
    // SetCapabilities replaces them all. The read and the write are separate calls, so a change
    // made between them is overwritten.
    auto caps = s.transport_->Capabilities();
    caps.fork_session = on;
    s.transport_->SetCapabilities(caps);
  }
  static void SetRunning(Service& s, bool on) {
    // Only the flag changes, under the record's mutex. No session is started or stopped by it.
    base::MutexLock lock(s.mu_);
    s.running_ = on;
  }
  static void SetLiveManager(Service& s, std::shared_ptr<LiveSessionManager> m) {
    s.live_manager_ = std::move(m);
  }
  static void SetLiveSession(Service& s, std::shared_ptr<LiveSession> live) {
    s.live_session_ = std::move(live);
  }
  static std::shared_ptr<ledger::ToolExecutionLedger> CurrentToolExecutionLedger(Service& s) {
    return s.tool_runner_->Ledger();
  }
  static void SetToolExecutor(Service& s, std::shared_ptr<ToolExecutor> executor) {
    s.tool_runner_->SetExecutor(std::move(executor));
  }
  static void SetHistory(Service& s, std::shared_ptr<HistoryService> history) {
    // The history service sits among the record's bridges, so bridges_ must already exist when
    // this is called.
    s.bridges_->history = std::move(history);
  }
  static void SetReattach(Service& s, std::shared_ptr<transport::ReattachState> reattach) {
    s.transport_->SetReattachState(std::move(reattach));
  }
  static void SetSnapshotManager(Service& s, std::shared_ptr<checkpoint::SnapshotManager> mgr) {
    base::MutexLock lock(s.mu_);
    s.checkpoints_.mgr = std::move(mgr);
  }
  static void SetRoundNo(Service& s, int32_t round) {
    // The run's fields are read and written under mu_ here, as in RoundNo and the session id
    // accessors. The run itself must already exist, because run_ is dereferenced without a check.
    base::MutexLock lock(s.mu_);
    s.run_->round_no = round;
  }
  static void SetAuthoritative(Service& s, bool on) {
    // Turning it off is not a plain reverse of turning it on: it goes through the full reset of
    // the canonical event state, the same step tests can call as ResetCanonicalEventState.
    if (on) {
      s.events_->SetCanonicalServerAuthoritative();
    } else {
      s.events_->ResetCanonicalEventState();
    }
  }
  static void SetSessionID(Service& s, std::string id) {
    base::MutexLock lock(s.mu_);
    s.run_->session_id = std::move(id);
  }
  static std::string SessionID(Service& s) {
    base::MutexLock lock(s.mu_);
    // Returned by value, so the copy is made while the lock is still held and the caller's string
    // does not change with a later SetSessionID.
    return s.run_->session_id;
  }
  static void GiveConsent(Service& s) {
    // Two different grants are given. The cached consent is looked up by tool name alone, while
    // the pre-approval is tied to one call id, tool and digest. ConsentEmpty looks for these same
    // literals, so a change here must be made there too.
    s.tool_runner_->Authz().CacheConsent("write_file");
    s.tool_runner_->Authz().SavePreapproval("c1", "write_file", "abc");
  }
  // A question the stream's failure ended: `ask_id` on screen, `service_call_id` its tool call.
  static void AddQuestionEndedByStreamLoss(Service& s, std::string ask_id,
                                           std::string service_call_id) {
    // Puts the record where a lost stream would leave it. With ask id "ask-1" and tool call "c7",
    // Respond("ask-1", ...) finds nothing waiting, then looks up "c7" and, if the transport says
    // controls should be queued, queues the answer with "c7" as its tool_call_id for 120 seconds.
    // An empty service_call_id counts as no entry, and noting the same ask id again replaces the
    // earlier one.
    s.questions_->NoteEndedByStreamLoss(std::move(ask_id), std::move(service_call_id));
  }
  static void SetOfflineQueue(Service& s, std::shared_ptr<transport::OfflineControlQueue> queue) {
    s.transport_->SetOfflineQueue(std::move(queue));
  }
  static void SetCapabilities(Service& s, const protocolconst::AgentProtocolCapabilities& caps) {
    s.transport_->SetCapabilities(caps);
  }
  static protocolconst::AgentProtocolCapabilities Capabilities(Service& s) {
    return s.transport_->Capabilities();
  }
  static void SetDataAckManager(Service& s, std::shared_ptr<transport::DataAckManager> m) {
    s.transport_->SetDataAckManager(std::move(m));
  }
  static void SetPlanMode(Service& s, std::shared_ptr<PlanMode> p) {
    s.tool_runner_->SetPlan(std::move(p));
  }
  static bool CanonicalAuthoritative(Service& s) {
    // Makes the same call as the CanonicalServerAuthoritative step above, with bool as its fixed
    // return type.
    return s.events_->CanonicalServerAuthoritative();
  }
  // What the frame reader does when an end or fork response arrives.
  static void QueueLifecycleFrame(Service& s) {
    // Noted before the cancel, so whatever the cancel sets off can already see that a lifecycle
    // frame is queued.
    s.tool_runner_->NoteLifecycleFrameQueued();
    s.tool_runner_->CancelActive(true, true);
  }
  static int32_t RoundNo(Service& s) {
    base::MutexLock lock(s.mu_);
    return s.run_->round_no;
  }
  // Uses the pre-approval up.
  static bool TakePreapproval(Service& s, const std::string& call_id, const std::string& tool,
                              const std::string& digest) {
    return s.tool_runner_->Authz().ConsumePreapproval(call_id, tool, digest);
  }
  static transport::ConnectionManager* Connection(Service& s) { return s.transport_->connection(); }
  // What GiveConsent gave is gone.
  static bool ConsentEmpty(Service& s) {
    // The check itself consumes a matching pre-approval, so assert on it once. If only the cached
    // consent was cleared, the first call returns false and uses the pre-approval up, and a second
    // call returns true. While the consent is still cached, the first test fails and the
    // pre-approval is left untouched.
    return !s.tool_runner_->Authz().IsConsentCached("write_file") &&
           !s.tool_runner_->Authz().ConsumePreapproval("c1", "write_file", "abc");
  }
};

using ServiceTestAccess = Service::TestAccess;

// Replaces the record's tool execution chain; null runs the runtime tools and answers every
// other call as not available.
inline void InjectToolExecutor(Service* svc, std::shared_ptr<ToolExecutor> executor) {
  // With a null svc nothing happens and the executor is simply released. A null executor is passed
  // on, since it has a meaning of its own.
  if (svc != nullptr) ServiceTestAccess::SetToolExecutor(*svc, std::move(executor));
}

#undef FENWYR_AGENTSVC_PEER_STEP
#undef FENWYR_AGENTSVC_TRANSPORT_STEP
#undef FENWYR_AGENTSVC_TOOLRUN_STEP
#undef FENWYR_AGENTSVC_EVENTS_STEP

// Records what reaches the interface. `on_emit` runs after the event is recorded, so a test woken
// by it finds the event in `events`.
class FakeApp : public App {
 public:
  // Owns copies of both texts, because the name arrives as a view that need not outlast the call.
  struct Event {
    std::string name;
    std::string text;
  };
  base::Status Emit(std::string_view name, const base::Json& data) override {
    {
      // The lock covers only the recording and is released before on_emit runs. A callback may
      // therefore call Named or lock mu itself, which would deadlock on this non-recursive mutex
      // if it were still held.
      std::lock_guard lock(mu);
      // A string payload is stored as it is and anything else as its JSON text. The string hi
      // gives hi without quotes, and an object with a set to 1 gives {"a":1}.
      events.push_back(
          {std::string(name), data.is_string() ? data.get<std::string>() : data.dump()});
    }
    // Runs on the thread that emits, so a slow callback holds that thread up. The function is read
    // outside mu, so set it before events can arrive.
    if (on_emit) on_emit(name);
    return base::Ok();
  }
  std::vector<Event> Named(std::string_view name) {
    // The matches are copied out under the lock in order of arrival, so the result stays stable
    // while other threads go on emitting. No match gives an empty vector.
    std::lock_guard lock(mu);
    std::vector<Event> out;
    for (const auto& e : events) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  std::function<void(std::string_view)> on_emit;
  // Guards events but not on_emit. A test that reads events directly while another thread may emit
  // has to take it.
  std::mutex mu;
  std::vector<Event> events;
};

// Stands in for the stream to the service: it keeps a copy of each accepted frame and has nothing
// to deliver.
class RecordingStream : public DiagnosisStream {
 public:
  base::Status Send(const v1::ClientFrame& frame) override {
    std::lock_guard lock(mu);
    // Checked before the frame is stored, so sent holds only frames whose Send succeeded.
    if (fail) return base::Fail("stream closed");
    sent.push_back(frame);
    return base::Ok();
  }
  // Fails at once instead of blocking, so a loop that reads from this stream sees a failure on its
  // first read. Tests hand server frames to the record through the steps above instead.
  base::Result<v1::ServerFrame> Receive() override { return base::Fail("no frames"); }
  std::mutex mu;
  // Read under mu, so hold mu when changing it while another thread may be sending.
  bool fail = false;
  std::vector<v1::ClientFrame> sent;
};

// Routes answers to a single worker whatever session id is given; the id is only recorded, so
// tests check it in asked.
class FakeLiveManager : public LiveSessionManager {
 public:
  bool HasRunningSessions() override { return running; }
  std::shared_ptr<Service> ActiveWorker() override { return worker; }
  base::Status AskRespond(const std::string& client_session_id, const std::string& call_id,
                          const std::string& answers) override {
    // Recorded before the worker is looked at, so an answer that then fails is listed as well.
    // Each entry holds the session id, the call id and the answers, in that order.
    asked.push_back({client_session_id, call_id, answers});
    // Uses the local step because Respond would pass an unknown id on to the live sessions again.
    // Here such an id ends in an error.
    return worker ? ServiceTestAccess::AskRespondLocal(*worker, call_id, answers)
                  : base::Fail("no worker");
  }
  // Independent of worker: a test can name a worker while reporting that no session is running, or
  // the other way round.
  bool running = false;
  std::shared_ptr<Service> worker;
  std::vector<std::vector<std::string>> asked;
};

// Holds plain fields without a lock, so a test that shares it between threads has to order the
// accesses itself.
class FakeLiveSession : public LiveSession {
 public:
  CanonicalIdentity CurrentIdentity() override { return ids; }
  void AdoptCanonicalIdentity(const std::string& thread_id, const std::string& branch_id,
                              const std::string& run_id) override {
    // An empty id means no change. From t1, b1, r1, adopting an empty thread, b2 and an empty run
    // leaves t1, b2, r1.
    if (!thread_id.empty()) ids.thread_id = thread_id;
    if (!branch_id.empty()) ids.branch_id = branch_id;
    if (!run_id.empty()) ids.run_id = run_id;
  }
  std::string ServerID() override { return server_id; }
  std::string ClientID() override { return client_id; }
  // Unlike the canonical ids, an empty value is not skipped here and clears the stored id.
  void AdoptServerSessionID(const std::string& id) override { server_id = id; }
  std::string RecordEvent(std::string_view name, std::string text) override {
    // The text is copied rather than moved into the list because the same string is returned,
    // unchanged, on the next line.
    recorded.emplace_back(std::string(name), text);
    return text;
  }
  // Snapshots are ignored, so ids and server_id change only through the adopt methods or when a
  // test sets them directly.
  void ApplyServerSnapshot(const v1::SessionSnapshot&) override {}
  // Questions::RespondLocal calls this on its host's live session before it hands over the answer,
  // so the id is already listed when the waiting question wakes. Repeated ids are kept.
  void ResolvePending(const std::string& call_id) override { resolved.push_back(call_id); }
  std::vector<std::string> resolved;
  CanonicalIdentity ids;
  std::string server_id;
  std::string client_id;
  std::vector<std::pair<std::string, std::string>> recorded;
};

}  // namespace fenwyr::agentsvc
