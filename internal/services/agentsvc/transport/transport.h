#pragma once

// The transport of one service record: the session stream attached now and everything that keeps
// a session carried over it. It owns the attached stream (and the one the user's cancel went out
// on), the send mutex every frame passes, the protocol capabilities both sides agreed on and the
// service's transfer settings, the data transfers of both directions with their
// acknowledgements, the tool arguments and results passed by reference, the reattach state and
// the reattach itself, the offline control queue and its delivery, the heartbeat's connection
// manager, and the access tokens new streams are opened with.
//
// Locks: mu_ guards the state; it is held only to read or change it, never while sending,
// waiting or calling the host. send_mu_ is held for exactly one send and never while waiting for
// mu_. The reattach state, the queue and the acknowledgement manager lock themselves.
//
// The session reaches the transport through this class; the transport reaches the session only
// through Host.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fenwyr/v1/diagnosis.pb.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/services/agentsvc/transport/capabilities.h"
#include "internal/services/agentsvc/transport/data_chunks.h"
#include "internal/services/agentsvc/transport/reattach.h"
#include "internal/services/agentsvc/transport/runtime_config.h"
#include "internal/services/agentsvc/transport/stream.h"
#include "internal/tools/tool_result.h"
#include "shared/protocolconst/protocolconst.h"

namespace fenwyr::storage {
class Holder;
}
namespace fenwyr::authsvc {
class Runtime;
}

namespace fenwyr::agentsvc::transport {

class ConnectionManager;
class DataAckManager;
class OfflineControlQueue;
struct OfflineControlQueueItem;

// What the transport needs of the session it carries.
class Host {
 public:
  virtual ~Host() = default;
  // An event to the interface: an object, or a text that passes as it is.
  virtual void Emit(std::string_view name, const base::Json& fields) = 0;
  virtual void EmitText(std::string_view name, std::string_view text) = 0;
  // The run the session's controls belong to; empty before it has one.
  virtual std::string RunID() = 0;
  // The client session id of the live session the record runs; empty for the root's own.
  virtual std::string ClientSessionID() = 0;
};

// The client's own protocol capabilities: versions 0 to 3, every feature but server skill specs.
protocolconst::AgentProtocolCapabilities ClientAgentProtocolCapabilities();

// The failed result that stands in for a result whose upload was refused or never
// acknowledged; nothing for any other error.
std::optional<v1::ToolResult> UploadFailureToolResult(const std::string& call_id,
                                                      const base::Error& err);

class Transport {
 public:
  // `server_url` is the configured one (trimmed; may be empty); `holder` may be null.
  Transport(std::shared_ptr<Host> host, std::shared_ptr<storage::Holder> holder,
            std::string server_url);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // ---- streams, sends, tokens ----

  // The configured server URL, else the signed-in one.
  base::Result<std::string> ServerURL();
  void SetTokens(std::shared_ptr<authsvc::Runtime> tokens) EXCLUDES(mu_);
  std::shared_ptr<authsvc::Runtime> Tokens() EXCLUDES(mu_);
  // Opens a session stream with the current client runtime settings; `reconnect_token` is empty
  // for a session's first stream.
  base::Result<OpenedDiagnosisStream> OpenStream(
      const base::Context& ctx, const v1::fenwyrv1connect::DiagnosisServiceClient& client,
      std::string_view access_token, std::string_view reconnect_token);
  // Sends one frame under the send mutex; the stream's error comes back unchanged.
  base::Status SendFrame(DiagnosisStream& stream, const v1::ClientFrame& frame) EXCLUDES(mu_);

  // The stream the session is on now, with the capabilities in force, read together.
  std::shared_ptr<DiagnosisStream> ActiveStream(
      protocolconst::AgentProtocolCapabilities* caps = nullptr) EXCLUDES(mu_);
  void AttachStream(std::shared_ptr<DiagnosisStream> stream) EXCLUDES(mu_);
  // Forgets `stream` when it is the attached one; a null `stream` forgets any.
  void DetachStream(const std::shared_ptr<DiagnosisStream>& stream) EXCLUDES(mu_);
  // The attached stream, remembered as the one a cancel is about to go out on.
  std::shared_ptr<DiagnosisStream> StreamForCancel() EXCLUDES(mu_);
  // Whether the user's cancel went out on `stream`: its end then is the cancel's, not a fault.
  bool CancelWasSentOn(const std::shared_ptr<DiagnosisStream>& stream) EXCLUDES(mu_);
  // The current stream's reader has met a receive error.
  bool ReceiveFailed() const { return receive_failed_.load(); }
  void SetReceiveFailed(bool failed) { receive_failed_.store(failed); }

  // Sends heartbeats on `stream` until `ctx` ends or the connection is lost, which the connection
  // manager then takes over.
  void RunHeartbeat(const base::Context& ctx, DiagnosisStream& stream);
  // A session started, or a connection check passed: the connection manager is told.
  void NoteConnectionGood();
  ConnectionManager* connection() { return cm_.get(); }

  // ---- capabilities and transfer settings ----

  protocolconst::AgentProtocolCapabilities Capabilities() EXCLUDES(mu_);
  void SetCapabilities(const protocolconst::AgentProtocolCapabilities& caps) EXCLUDES(mu_);
  bool DataUploadSupported() EXCLUDES(mu_);
  // A normalised copy of the current transfer settings.
  RuntimeTransferConfig CurrentRuntimeConfig() EXCLUDES(mu_);
  // A worker starts with its root's settings.
  void CopyRuntimeConfigFrom(Transport& other) EXCLUDES(mu_);
  // What a runtime snapshot was taken as.
  struct AppliedRuntimeConfig {
    RuntimeTransferConfig config;
    protocolconst::AgentProtocolCapabilities negotiated;
  };
  // Negotiates the service's capabilities and takes its transfer settings, both at once. Fails
  // (changing nothing) when the version ranges do not meet.
  base::Result<AppliedRuntimeConfig> ApplyRuntimeConfig(const v1::RuntimeConfigSnapshot& snapshot)
      EXCLUDES(mu_);
  // The capabilities a reattach snapshot lists; fails, changing nothing, when they share no
  // protocol version with ours.
  base::Status NegotiateFromSnapshot(const v1::SessionSnapshot& snapshot) EXCLUDES(mu_);
  // Whether a server frame of `kind` (its message name) may be handled under the current
  // capabilities; RejectUnnegotiatedServerFrame reports one that may not.
  bool ServerFrameNegotiated(std::string_view kind) EXCLUDES(mu_);
  void RejectUnnegotiatedServerFrame(std::string_view kind);

  // ---- data transfers ----

  // A session starts: capabilities and transfers start over.
  void ResetForSession() EXCLUDES(mu_);
  // One data chunk of the service: checked, stored, and the transfer acknowledged once whole.
  // Refusals are acknowledgements; the error is a failure to send one.
  base::Status HandleServerDataChunk(DiagnosisStream& stream, const v1::DataChunk* chunk)
      EXCLUDES(mu_);
  // The same, announced to the interface first: every data chunk frame of the service.
  base::Status AcceptServerDataChunk(DiagnosisStream& stream, const v1::DataChunk& chunk)
      EXCLUDES(mu_);
  base::Status RejectServerData(DiagnosisStream& stream, const std::string& data_id,
                                std::string_view code, std::string_view message) EXCLUDES(mu_);
  // A finished transfer, handed out once; else the refusal code or "DATA_NOT_RECEIVED".
  InboundData TakeInboundData(const std::string& data_id) EXCLUDES(mu_);
  void ResetDataTransferState() EXCLUDES(mu_);
  base::Status MarkOutboundDataPending(const std::string& data_id) EXCLUDES(mu_);
  bool ClearOutboundDataPending(const std::string& data_id) EXCLUDES(mu_);
  std::vector<std::string> PendingOutboundDataIDs() EXCLUDES(mu_);
  // Sends a payload as chunks without waiting; the id stays in flight until the service's ack.
  base::Status SendDataChunksContextNoAck(const base::Context& ctx, DiagnosisStream* stream,
                                          const std::string& data_id, int64_t chunk_size,
                                          std::string_view payload) EXCLUDES(mu_);
  // Uploads a payload and returns once the service acknowledged it, or the transfer failed.
  base::Status SendDataChunksContext(const base::Context& ctx, DiagnosisStream* stream,
                                     const std::string& data_id, int64_t chunk_size,
                                     std::string_view payload) EXCLUDES(mu_);
  void SetDataAckManager(std::shared_ptr<DataAckManager> manager) EXCLUDES(mu_);
  void SendClientErrorReport(DiagnosisStream* stream, const std::string& code,
                             const std::string& message, const std::string& last_call_id);
  // A data acknowledgement of the service; `deliver` routes it to a waiting upload.
  void HandleServerDataAckFrame(const v1::DataAck& ack, bool deliver) EXCLUDES(mu_);

  // ---- tool arguments and results by reference ----

  // A copy of the call with its arguments resolved and checked.
  base::Result<v1::ToolCall> ResolveToolCallArgs(const v1::ToolCall* call);
  // The result of a finished call; an output too large to send inline is uploaded first.
  base::Result<v1::ToolResult> BuildToolResult(const base::Context& ctx, DiagnosisStream* stream,
                                               const std::string& call_id, bool ok,
                                               std::string_view output_text,
                                               const std::string& error_code, bool truncated);
  // The wire result of one call; an upload that was never acknowledged becomes its failure
  // result. Protobuf text fields must be UTF-8, and one bad byte from a tool must not end the
  // session, so the texts are repaired first.
  base::Result<v1::ToolResult> WireToolResult(const base::Context& ctx, DiagnosisStream& stream,
                                              const std::string& call_id,
                                              const tools::ToolResult& result,
                                              std::string_view upload_warning);
  // Sends one call's result.
  base::Status SendToolResult(const base::Context& ctx, DiagnosisStream& stream,
                              const std::string& call_id, const tools::ToolResult& result);

  // ---- reattachment ----

  // At a session start, once its first stream is open: the state starts over for these ids.
  void ResetReattachState(const std::string& session_id, const std::string& run_id);
  // A run is over: no stream comes back for it.
  void EndReattach();
  void SetReattachState(std::shared_ptr<ReattachState> state) { reattach_ = std::move(state); }
  ReattachView ReattachSnapshot();
  // The service named the session's ids (a status event or a snapshot).
  void UpdateReattachIdentity(const std::string& session_id, const std::string& client_session_id,
                              const std::string& run_id);
  // A canonical server event was accepted: its ids and sequence move the state on.
  void MarkReattachSequenceForEvent(const v1::EventEnvelopeV1& event);
  // Whether the grant was taken (reattach negotiated, a token given).
  bool ApplyReconnectGrant(const v1::ReconnectGrant& grant);
  // A reattach snapshot moves the state on (its identity and sequence, its token).
  void ApplyReattachSnapshot(const v1::SessionSnapshot& snapshot, const std::string& run_id);
  // "diag:connection" for `step`, with the state's fields and then `fields` over them.
  void EmitConnectionEvent(std::string_view step, const base::Json& fields = base::Json::object());
  // Whether a receive error may be repaired by reattaching the stream.
  bool ReattachReadyForError(const base::Error& err);
  // The error the receive loop returns when the stream broke and a reattach may repair it: the
  // same text, and the stream's error underneath for cancellation and classification.
  base::Error RecoverableStreamError(const base::Error& err, const std::string& last_call_id);
  // Opens the new streams of reattach attempts with `client`, the session's first stream's.
  ReattachStreamFactory MakeReattachStreamFactory(
      const std::shared_ptr<v1::fenwyrv1connect::DiagnosisServiceClient>& client);
  // Up to three attempts to carry the session on over a new stream; the new stream on success
  // (first yielding the frames received before the confirmation), else why not.
  base::Result<OpenedDiagnosisStream> ReconnectAfterStreamError(
      const base::Context& ctx, const ReattachStreamFactory& factory,
      const base::Error& stream_err);

  // ---- offline control delivery ----

  // Opens the offline control queue over the current database; a failure is only logged.
  void OpenOfflineQueue() EXCLUDES(mu_);
  void SetOfflineQueue(std::shared_ptr<OfflineControlQueue> queue) EXCLUDES(mu_);
  // Whether a control made now must wait in the queue instead of being sent.
  bool ShouldQueueOfflineControl() EXCLUDES(mu_);
  // Queues one control of the current run. An answer whose interaction expired is stored failed
  // closed and kErrControlInteractionExpired is returned.
  base::Status EnqueueOfflineControl(
      const base::Context& ctx, std::string_view type, std::string_view interaction_id,
      const base::Json& payload, std::optional<std::chrono::system_clock::time_point> expires_at)
      EXCLUDES(mu_);
  // Sends every claimable queued control of the current run on `stream`, in order. The service's
  // tool calls that got their result (answers to questions) are added to `answered_calls`.
  base::Status FlushOfflineControls(const base::Context& ctx, DiagnosisStream& stream,
                                    std::set<std::string>* answered_calls = nullptr) EXCLUDES(mu_);
  void ApplyOfflineControlConfirmationFromQueueStatus(const base::Context& ctx,
                                                      const v1::QueueStatus& status) EXCLUDES(mu_);
  void ApplyOfflineControlConfirmationsFromSnapshot(const base::Context& ctx,
                                                    const v1::SessionSnapshot& snapshot)
      EXCLUDES(mu_);

 private:
  struct ReattachConfirmation {
    v1::SessionSnapshot snapshot;
    std::vector<v1::ServerFrame> buffered;
  };
  v1::ReattachRequest BuildReattachRequest();
  base::Result<ReattachConfirmation> WaitForReattachConfirmation(
      const base::Context& ctx, const std::shared_ptr<DiagnosisStream>& stream,
      const v1::ReattachRequest* request, int attempt);
  ClientRuntimeConfig RuntimeSettings();
  std::shared_ptr<OfflineControlQueue> Queue() EXCLUDES(mu_);
  std::string CurrentRunIDForOfflineQueue();
  base::Status SendOfflineControlItem(const base::Context& ctx, DiagnosisStream& stream,
                                      const OfflineControlQueueItem* item);

  const std::shared_ptr<Host> host_;
  const std::shared_ptr<storage::Holder> holder_;
  const std::string server_url_;
  base::Mutex mu_;
  // Held for exactly one Send, never while waiting for mu_.
  base::Mutex send_mu_ ACQUIRED_AFTER(mu_);
  std::shared_ptr<authsvc::Runtime> tokens_ GUARDED_BY(mu_);
  std::shared_ptr<DiagnosisStream> active_stream_ GUARDED_BY(mu_);
  // The stream a cancel was sent on: the service may close it without an end frame, and the
  // session then ended because the user stopped it, not because the stream broke.
  std::weak_ptr<DiagnosisStream> canceled_stream_ GUARDED_BY(mu_);
  std::atomic<bool> receive_failed_{false};
  protocolconst::AgentProtocolCapabilities capabilities_ GUARDED_BY(mu_);
  std::shared_ptr<RuntimeTransferConfig> runtime_config_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<InboundDataBuffer>> inbound_data_buffers_ GUARDED_BY(mu_);
  std::map<std::string, std::string> inbound_completed_data_ GUARDED_BY(mu_);
  std::map<std::string, std::string> inbound_failed_data_ GUARDED_BY(mu_);
  std::set<std::string> outbound_data_pending_ GUARDED_BY(mu_);
  int64_t inbound_buffered_bytes_ GUARDED_BY(mu_) = 0;
  int64_t inbound_completed_bytes_ GUARDED_BY(mu_) = 0;
  std::shared_ptr<DataAckManager> data_ack_manager_ GUARDED_BY(mu_);
  std::shared_ptr<OfflineControlQueue> offline_control_queue_ GUARDED_BY(mu_);
  // Set at creation (a test may replace it before the record is shared).
  std::shared_ptr<ReattachState> reattach_;
  // Last: it reports through the host until it is destroyed.
  std::unique_ptr<ConnectionManager> cm_;
};

}  // namespace fenwyr::agentsvc::transport
