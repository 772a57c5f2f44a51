// A server as a child program: one JSON message per line on its standard input and output, its
// standard error read and discarded.

#include <chrono>
#include <deque>
#include <thread>
#include <utility>

#include "internal/base/strings.h"
#include "internal/base/timeutil.h"
#include "internal/mcp/wire.h"
#include "internal/utils/procx/procx.h"

namespace fenwyr::mcp::wire {

namespace {

constexpr auto kExitAfterBrokenWrite = std::chrono::seconds(1);

// Where the child's lines go: the client until the transport closes, then nowhere.
struct Gate {
  base::Mutex mu;
  MessageSink* sink GUARDED_BY(mu) = nullptr;
};

// One message for the writer. A write that has begun is never taken back: half a line on the
// pipe would spoil the next one.
struct Write {
  std::string bytes;
  bool started = false;
  bool abandoned = false;
  bool done = false;
  base::Status result;
};

class StdioTransport final : public Transport {
 public:
  StdioTransport(std::string command, std::vector<std::string> args, std::vector<std::string> env,
                 std::string dir)
      : command_(std::move(command)),
        args_(std::move(args)),
        env_(std::move(env)),
        dir_(std::move(dir)),
        gate_(std::make_shared<Gate>()) {}

  ~StdioTransport() override { (void)Close(); }

  base::Status Start(MessageSink* sink) override {
    {
      base::MutexLock lock(gate_->mu);
      gate_->sink = sink;
    }
    procx::StartOptions o;
    o.name = command_;
    o.args = args_;
    o.dir = dir_;
    // The configured entries are the whole environment; none means the client's own.
    if (!env_.empty()) o.env = env_;
    o.use_stdin_pipe = true;
    o.capture_output = true;
    o.max_line_bytes = static_cast<int64_t>(kMaxMessageBytes);
    o.on_stdout = [gate = gate_](std::string_view line) {
      // The runner keeps kMaxMessageBytes of a longer line and marks the cut after them.
      if (line.size() > kMaxMessageBytes) {
        base::MutexLock lock(gate->mu);
        if (gate->sink != nullptr) gate->sink->OnOversized(line.substr(0, kMaxMessageBytes));
        return;
      }
      line = base::TrimSpace(line);
      if (line.empty()) return;
      base::MutexLock lock(gate->mu);
      if (gate->sink != nullptr) gate->sink->OnMessage(line);
    };
    // The child lives until Close or its own exit, whatever the context of the handshake.
    auto p = procx::StartCtx(base::Context::Background(), std::move(o));
    if (!p) {
      base::MutexLock lock(gate_->mu);
      gate_->sink = nullptr;
      return base::Fail(base::Error::Wrap("mcp: start stdio server", p.error()));
    }
    proc_ = std::move(*p);
    writer_ = std::thread([this] { WriteLoop(); });
    waiter_ = std::thread([this] { WaitLoop(); });
    return base::Ok();
  }

  base::Status Send(const base::Context& ctx, const OutgoingMessage& message) override {
    auto w = std::make_shared<Write>();
    w->bytes.reserve(message.json.size() + 1);
    w->bytes.append(message.json);
    w->bytes.push_back('\n');
    {
      base::MutexLock lock(mu_);
      if (closed_) return base::Fail(kTransportClosed);
      if (ctx.Done()) return base::Fail(ctx.Err());
      queue_.push_back(w);
    }
    work_cv_.NotifyOne();
    auto wake = ctx.OnDone([this] {
      base::MutexLock lock(mu_);
      done_cv_.NotifyAll();
    });
    base::MutexLock lock(mu_);
    while (!w->done && !ctx.Done()) done_cv_.Wait(mu_);
    if (!w->done) {
      w->abandoned = true;
      return base::Fail(ctx.Err());
    }
    if (w->result) return w->result;
    // A pipe that broke is most often a server that has just exited; its exit says why better
    // than the pipe does, and the reader is about to see it.
    const auto until = base::DeadlineAfter(kExitAfterBrokenWrite);
    bool waiting = true;
    while (!closed_ && !ctx.Done() && waiting) waiting = done_cv_.WaitUntil(mu_, until);
    if (closed_ && !close_err_.empty()) return base::Fail(close_err_);
    return w->result;
  }

  base::Status Close() override {
    {
      base::MutexLock lock(gate_->mu);
      gate_->sink = nullptr;
    }
    bool writing = false;
    {
      base::MutexLock lock(mu_);
      closed_ = true;
      FailQueuedLocked();
      writing = writing_;
    }
    work_cv_.NotifyAll();
    done_cv_.NotifyAll();
    if (proc_) {
      // The end of its input is how most servers learn to stop. A write stuck on a full pipe
      // holds the pipe; the stop below ends it.
      if (!writing) proc_->CloseStdin();
      proc_->Stop();
    }
    Join(waiter_);
    Join(writer_);
    return base::Ok();
  }

  base::Error Err() const override {
    base::MutexLock lock(mu_);
    return close_err_;
  }

 private:
  static void Join(std::thread& t) {
    if (!t.joinable()) return;
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }

  void FailQueuedLocked() REQUIRES(mu_) {
    for (auto& w : queue_) {
      w->done = true;
      w->result = base::Fail(close_err_.empty() ? kTransportClosed : close_err_);
    }
    queue_.clear();
  }

  void WriteLoop() {
    for (;;) {
      std::shared_ptr<Write> w;
      {
        base::MutexLock lock(mu_);
        while (queue_.empty() && !closed_) work_cv_.Wait(mu_);
        if (closed_) return;
        w = std::move(queue_.front());
        queue_.pop_front();
        if (w->abandoned) continue;
        w->started = true;
        writing_ = true;
      }
      base::Status st = proc_->WriteStdin(w->bytes);
      {
        base::MutexLock lock(mu_);
        writing_ = false;
        w->done = true;
        if (!st) w->result = base::Fail(base::Error::Wrap("mcp: write stdin", st.error()));
      }
      done_cv_.NotifyAll();
    }
  }

  // Every line the child wrote has been delivered when Wait returns.
  void WaitLoop() {
    base::Status st = proc_->Wait();
    base::Error why;
    {
      base::MutexLock lock(mu_);
      if (!st && close_err_.empty()) {
        close_err_ = base::Error::Wrap("mcp: stdio server exited", st.error());
      }
      if (closed_) return;
      closed_ = true;
      FailQueuedLocked();
      why = close_err_.empty() ? kTransportClosed : close_err_;
    }
    work_cv_.NotifyAll();
    done_cv_.NotifyAll();
    base::MutexLock lock(gate_->mu);
    if (gate_->sink != nullptr) gate_->sink->OnTransportEnd(why);
  }

  const std::string command_;
  const std::vector<std::string> args_;
  const std::vector<std::string> env_;
  const std::string dir_;
  const std::shared_ptr<Gate> gate_;
  std::unique_ptr<procx::Process> proc_;  // set by Start, before the threads

  mutable base::Mutex mu_;
  base::CondVar work_cv_;  // the writer's
  base::CondVar done_cv_;  // the senders'
  bool closed_ GUARDED_BY(mu_) = false;
  bool writing_ GUARDED_BY(mu_) = false;
  base::Error close_err_ GUARDED_BY(mu_);
  std::deque<std::shared_ptr<Write>> queue_ GUARDED_BY(mu_);
  std::thread writer_;
  std::thread waiter_;
};

}  // namespace

std::unique_ptr<Transport> NewStdioTransport(std::string command, std::vector<std::string> args,
                                             std::vector<std::string> env, std::string dir) {
  return std::make_unique<StdioTransport>(std::move(command), std::move(args), std::move(env),
                                          std::move(dir));
}

}  // namespace fenwyr::mcp::wire
