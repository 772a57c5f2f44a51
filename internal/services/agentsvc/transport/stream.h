#pragma once

// The session stream as the agent runtime sees it: the timed key agreement, the DiagnosisService
// Session stream with its headers, and the layers every frame passes through (from outside in:
// prefetched frames after a reattach, the first-frame guard, sealing and verification, the RPC
// stream).

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fenwyr/v1/diagnosis.pb.h"
#include "fenwyr/v1/fenwyrv1connect/diagnosis.connect.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/crypto/session.h"
#include "internal/services/agentsvc/transport/connection.h"
#include "internal/services/agentsvc/transport/runtime_config.h"

namespace fenwyr::agentsvc::transport {

// The service sent nothing verified within the first-frame time-out after the client's opening
// frame. Compared by identity.
extern const base::Error kErrStreamStalled;
// The service closed the stream cleanly without sending its end frame first: the session did not
// complete. Compared by identity.
extern const base::Error kErrStreamEndedWithoutEnd;

inline constexpr char kReconnectTokenHeader[] = "X-Fenwyr-Reconnect-Token";

// The largest server frame read off the stream: four times the largest data chunk, which no real
// frame comes near. A longer one ends the stream before it is buffered.
inline constexpr size_t kMaxServerFrameBytes = size_t{16} << 20;

// Frames received and not acted on yet that a session holds at most, and their bytes: while the
// queue is full the reader stops reading, and the connection's flow control holds the service
// back. A reattach holds no more while it waits for its confirmation.
inline constexpr size_t kServerFrameQueueSize = 256;
inline constexpr size_t kServerFrameQueueBytes = size_t{32} << 20;

// One session stream. One task sends and one task receives at a time.
class DiagnosisStream {
 public:
  virtual ~DiagnosisStream() = default;
  // Sends one frame.
  virtual base::Status Send(const v1::ClientFrame& frame) = 0;
  // Sends `frame` as Send would send it with `envelope` as its envelope.
  virtual base::Status SendWithEnvelope(const v1::ClientFrame& frame, const v1::Envelope& envelope);
  // The next frame from the service.
  virtual base::Result<v1::ServerFrame> Receive() = 0;
  // When the frame Receive last returned came off the connection (Unix ms), 0 when unknown.
  virtual int64_t LastArrivalUnixMs() { return 0; }
  // Receive would return a frame (or fail) without waiting for the connection; false when
  // unknown. Ask on the receiving task.
  virtual bool FrameWaiting() { return false; }
  // Makes the stream run `hook` whenever TryReceive may have a frame or an end for it, mostly on
  // the HTTP client's own thread (keep it short, never block in it); false for a stream that
  // cannot, whose frames are read with Receive.
  virtual bool SetArrivalHook(const std::function<void()>& /*hook*/) { return false; }
  // As Receive, never waiting: nullopt where Receive would wait. Only on a stream whose
  // SetArrivalHook returned true.
  virtual base::Result<std::optional<v1::ServerFrame>> TryReceive();
};

// A stream ready for use.
struct OpenedDiagnosisStream {
  std::shared_ptr<DiagnosisStream> stream;  // the outermost layer
  std::string handshake_session_id;
  // Ends the stream and wipes its key; safe to call more than once, from any task.
  std::function<void()> cleanup;
  // Set only by a reattach: the confirmed snapshot and the frames received before it.
  std::optional<v1::SessionSnapshot> reattach_snapshot;
  std::vector<v1::ServerFrame> prefetched;
};

// The bytes the frame MAC covers: the deterministic encoding of the frame's body alone. Fails with
// "empty client frame body" / "empty server frame body" for a frame without one.
base::Result<std::string> ClientFrameBodyBytes(const v1::ClientFrame& frame);
base::Result<std::string> ServerFrameBodyBytes(const v1::ServerFrame& frame);

// The encoding of `frame`, which has no envelope, with `envelope` set: the envelope's field
// first, as the frame's own encoding would put it, then the rest of the frame.
std::string FrameBytesWithEnvelope(const v1::ClientFrame& frame, const v1::Envelope& envelope);

// The generated client's stream behind the DiagnosisStream interface.
class RPCDiagnosisStream : public DiagnosisStream {
 public:
  using Inner = connect::BidiStreamForClient<v1::ClientFrame, v1::ServerFrame>;
  explicit RPCDiagnosisStream(std::unique_ptr<Inner> inner) : inner_(std::move(inner)) {
    inner_->SetReadMaxBytes(kMaxServerFrameBytes);
  }
  base::Result<v1::ServerFrame> Receive() override { return inner_->Receive(); }
  int64_t LastArrivalUnixMs() override { return inner_->LastArrivalUnixMs(); }
  bool FrameWaiting() override { return inner_->MessageWaiting(); }
  bool SetArrivalHook(const std::function<void()>& hook) override {
    inner_->SetArrivalHook(hook);
    return true;
  }
  base::Result<std::optional<v1::ServerFrame>> TryReceive() override {
    return inner_->TryReceive();
  }
  base::Status Send(const v1::ClientFrame& frame) override { return inner_->Send(frame); }
  // Encoded without copying the frame to set its envelope.
  base::Status SendWithEnvelope(const v1::ClientFrame& frame,
                                const v1::Envelope& envelope) override;

 private:
  std::unique_ptr<Inner> inner_;
};

// Seals every outgoing frame and verifies every incoming one with the handshake's session.
class SecureDiagnosisStream : public DiagnosisStream {
 public:
  SecureDiagnosisStream(std::unique_ptr<DiagnosisStream> inner,
                        std::shared_ptr<clientcrypto::ClientSession> sess)
      : inner_(std::move(inner)), sess_(std::move(sess)) {}

  base::Result<v1::ServerFrame> Receive() override;
  bool FrameWaiting() override { return inner_->FrameWaiting(); }
  bool SetArrivalHook(const std::function<void()>& hook) override {
    return inner_->SetArrivalHook(hook);
  }
  base::Result<std::optional<v1::ServerFrame>> TryReceive() override;
  base::Status Send(const v1::ClientFrame& frame) override;
  // Wipes the session key and resets the sequence; later sends and receives fail.
  void Close();

 private:
  // What Receive makes of the inner stream's answer.
  base::Result<v1::ServerFrame> Verified(base::Result<v1::ServerFrame> frame) EXCLUDES(mu_);

  std::unique_ptr<DiagnosisStream> inner_;
  base::Mutex mu_;  // never held across the inner stream's calls
  std::shared_ptr<clientcrypto::ClientSession> sess_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  base::Error failed_ GUARDED_BY(mu_);  // the verification failure that ended receiving
  std::atomic<bool> saw_end_{false};    // a verified end frame arrived
};

// Cancels the stream when no verified frame arrives within `timeout` after the first `start` or
// `reattach_request` sent. A fired guard leaves the stream cancelled for good.
class FirstFrameGuardStream : public DiagnosisStream {
 public:
  // `ctx` is the stream's context and `cancel` cancels it; a timeout of zero never arms. The
  // timer runs on `clock` (the system clock when null).
  FirstFrameGuardStream(std::unique_ptr<DiagnosisStream> inner, base::Context ctx,
                        std::function<void()> cancel, std::chrono::nanoseconds timeout,
                        Clock* clock = nullptr);
  ~FirstFrameGuardStream() override;

  base::Result<v1::ServerFrame> Receive() override;
  bool FrameWaiting() override { return inner_->FrameWaiting(); }
  bool SetArrivalHook(const std::function<void()>& hook) override {
    return inner_->SetArrivalHook(hook);
  }
  base::Result<std::optional<v1::ServerFrame>> TryReceive() override;
  base::Status Send(const v1::ClientFrame& frame) override;

 private:
  void Arm();
  void Disarm();
  void Watch(const base::Context& watch_ctx);

  std::unique_ptr<DiagnosisStream> inner_;
  base::Context ctx_;
  std::function<void()> cancel_;
  std::chrono::nanoseconds timeout_;
  Clock* clock_;

  base::Mutex arm_mu_;
  bool armed_ GUARDED_BY(arm_mu_) = false;
  bool first_frame_ GUARDED_BY(arm_mu_) = false;
  bool stopping_ GUARDED_BY(arm_mu_) = false;
  base::CancelFunc stop_watch_ GUARDED_BY(arm_mu_);  // ends the watcher's wait
  std::atomic<bool> stalled_{false};
  std::thread watcher_;  // started by Arm, at most once
};

// After a reattach: hands out the frames received while the reattach was confirmed, oldest first,
// then reads the stream.
class PrefetchedDiagnosisStream : public DiagnosisStream {
 public:
  PrefetchedDiagnosisStream(std::shared_ptr<DiagnosisStream> base,
                            std::vector<v1::ServerFrame> frames)
      : base_(std::move(base)), frames_(std::move(frames)) {}

  base::Result<v1::ServerFrame> Receive() override;
  bool FrameWaiting() override {
    return position_ < frames_.size() || (base_ && base_->FrameWaiting());
  }
  bool SetArrivalHook(const std::function<void()>& hook) override {
    return base_ && base_->SetArrivalHook(hook);
  }
  base::Result<std::optional<v1::ServerFrame>> TryReceive() override;
  base::Status Send(const v1::ClientFrame& frame) override;

 private:
  std::shared_ptr<DiagnosisStream> base_;
  std::vector<v1::ServerFrame> frames_;
  size_t position_ = 0;  // used by the one receiving task
};

// Reads the client runtime settings when the opening needs them.
using RuntimeSettings = std::function<ClientRuntimeConfig()>;

// Agrees a session key within the handshake time-out, then opens the Session stream with
// "Authorization: Bearer <token>" and, when `reconnect_token` is not blank, the reconnect token
// header. `reconnect_token` is empty for a session's first stream. The returned stream is sealed,
// verified and guarded; nothing is sent yet.
base::Result<OpenedDiagnosisStream> OpenDiagnosisStreamWithAccessJWT(
    const base::Context& ctx, const v1::fenwyrv1connect::DiagnosisServiceClient& client,
    std::string_view access_token, std::string_view reconnect_token,
    const RuntimeSettings& settings);

}  // namespace fenwyr::agentsvc::transport
