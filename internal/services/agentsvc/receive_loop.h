#pragma once

// The service's frames during a session: the reader takes them off the stream into a bounded
// queue (handling upload acknowledgements itself, so they arrive while a tool runs), where their
// bytes arrive when the stream allows it, and the receive loop acts on each in arrival order on
// the session's task.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "fenwyr/v1/diagnosis.pb.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/base/queue.h"
#include "internal/services/agentsvc/agentsvc.h"
#include "internal/services/agentsvc/neighbours.h"
#include "internal/services/agentsvc/tool_scope.h"

namespace fenwyr::agentsvc {

using transport::kServerFrameQueueBytes;
using transport::kServerFrameQueueSize;
// Frames, and their bytes past the first, that the receive loop takes off the queue at once.
// They leave the queue's bounds: the frames held are at most this many more than the queue's.
inline constexpr size_t kServerFrameBatch = 16;
inline constexpr size_t kServerFrameBatchBytes = size_t{1} << 20;

// What the reader's task does besides queueing frames (the session's transport and tools).
struct ServerFrameReaderHooks {
  // The stream failed while the reader was running, with this error.
  std::function<void(const base::Error&)> receive_failed;
  // An end or a fork response was read, before it is queued.
  std::function<void()> lifecycle_frame;
  // An upload acknowledgement, which is not queued.
  std::function<void(const v1::DataAck&)> data_ack;
};

class ServerFrameReader {
 public:
  // Reads `stream` until it fails or `ctx` ends. A stream that tells when frames arrive is read
  // where they arrive (the HTTP client's own thread) and the task takes over only what may wait:
  // a frame with hooks to run, the stream's end, a frame without room in the queue; any other
  // stream is read by the task.
  static std::shared_ptr<ServerFrameReader> Start(const base::Context& ctx,
                                                  std::shared_ptr<DiagnosisStream> stream,
                                                  ServerFrameReaderHooks hooks);
  ServerFrameReader(const ServerFrameReader&) = delete;
  ServerFrameReader& operator=(const ServerFrameReader&) = delete;
  // Stops the task and waits for it.
  ~ServerFrameReader();

  // Cancels the reader's context; the queue closes once the task has ended.
  void Stop();
  // The stream's receive error; empty while running or when the reader stopped with its context.
  base::Error ReceiveErr() EXCLUDES(err_mu_);
  base::BlockingQueue<v1::ServerFrame>& frames() { return frames_; }

 private:
  // Shared with the stream's arrival hook, which may outlive the reader.
  struct Pump {
    base::Mutex mu;  // held while frames are taken off the stream; the hook only tries it
    std::atomic<bool> again{false};
    ServerFrameReader* reader GUARDED_BY(mu) = nullptr;
  };

  ServerFrameReader(base::Context ctx, base::CancelFunc cancel, std::shared_ptr<DiagnosisStream> s,
                    ServerFrameReaderHooks hooks)
      : ctx_(std::move(ctx)),
        cancel_(std::move(cancel)),
        stream_(std::move(s)),
        hooks_(std::move(hooks)) {}
  void SetErr(base::Error err) EXCLUDES(err_mu_);
  // Passes one frame (or the stream's end) on as the task does, waiting for room; false once the
  // reader has ended.
  bool Deliver(base::Result<v1::ServerFrame> frame, bool wake);
  // Takes every frame the stream has without waiting, on whichever thread calls it first; the
  // others leave it to that one.
  static void Kick(const std::shared_ptr<Pump>& pump);
  void PumpLocked();
  void RunHandOffs();
  void RunPull();

  base::Context ctx_;
  base::CancelFunc cancel_;
  std::shared_ptr<DiagnosisStream> stream_;
  ServerFrameReaderHooks hooks_;
  base::BlockingQueue<v1::ServerFrame> frames_{
      kServerFrameQueueSize, kServerFrameQueueBytes,
      [](const v1::ServerFrame& f) { return f.ByteSizeLong(); }};
  base::Mutex err_mu_;
  base::Error err_ GUARDED_BY(err_mu_);

  std::shared_ptr<Pump> pump_;  // null when the task reads the stream itself
  std::optional<base::Context::Registration> stop_reg_;
  base::Mutex hand_mu_;
  base::CondVar hand_cv_;
  std::optional<base::Result<v1::ServerFrame>> handed_ GUARDED_BY(hand_mu_);
  bool stopping_ GUARDED_BY(hand_mu_) = false;
  std::atomic<bool> with_task_{false};  // a frame was handed to the task and not passed on yet
  bool ended_ = false;                  // the queue is closed (under the pump's lock)
  std::thread task_;
};

// What one run of the receive loop is given besides its stream; each part optional.
struct ReceiveLoopOptions {
  std::optional<ToolReportMeta> report;
  std::shared_ptr<ServerFrameReader> reader;
  std::shared_ptr<TranscriptRecorder> recorder;
};

// How the service's end frame ended a run (status word and message), for the session's end hook:
// a run the service ends as an error still returns success.
struct RunEnd {
  std::string status;
  std::string message;
};

// What the loop keeps between frames.
struct ReceiveLoopState {
  ToolReportMeta report;
  std::string last_call_id;
  std::string last_error_detail;
  // The session's end was handled: the loop returns, and `end` says how it ended.
  bool ended = false;
  RunEnd end;
};

// The status a session ends with for an end reason.
std::string EndStatusForReason(int reason);
// The name of an end reason ("REASON_NORMAL"), an unknown number as its decimal text.
std::string EndReasonName(int reason);

}  // namespace fenwyr::agentsvc
