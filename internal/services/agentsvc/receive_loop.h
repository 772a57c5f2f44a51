#pragma once

// The service's frames during a session: a reader task pulls them off the stream into a bounded
// queue (handling upload acknowledgements itself, so they arrive while a tool runs), and the
// receive loop acts on each in arrival order on the session's task.

#include <memory>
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

class ServerFrameReader {
 public:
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
  friend class SessionDriver;
  ServerFrameReader(base::Context ctx, base::CancelFunc cancel)
      : ctx_(std::move(ctx)), cancel_(std::move(cancel)) {}
  void SetErr(base::Error err) EXCLUDES(err_mu_);

  base::Context ctx_;
  base::CancelFunc cancel_;
  base::BlockingQueue<v1::ServerFrame> frames_{
      kServerFrameQueueSize, kServerFrameQueueBytes,
      [](const v1::ServerFrame& f) { return f.ByteSizeLong(); }};
  base::Mutex err_mu_;
  base::Error err_ GUARDED_BY(err_mu_);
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
