// A server as a child program: one JSON message per line on its standard input and output, the
// last of its standard error kept for the reasons of its failures.

#include <chrono>
#include <deque>
#include <thread>
#include <utility>

#include "internal/base/strings.h"
#include "internal/base/timeutil.h"
#include "internal/mcp/wire.h"
#include "internal/utils/procx/procx.h"

namespace fenwyr::mcp {

const base::Error kProgramNotFound = base::Error::Sentinel("mcp: program not found");
const base::Error kProgramNotExecutable = base::Error::Sentinel("mcp: program not executable");
const base::Error kFolderUnusable = base::Error::Sentinel("mcp: working folder unusable");
const base::Error kServerExited = base::Error::Sentinel("mcp: stdio server exited");

void ServerOutput::AppendStderrLine(std::string_view line) {
  base::MutexLock lock(mu_);
  if (line.size() >= kMaxStderrTail) {
    tail_.assign(line.substr(line.size() - (kMaxStderrTail - 1)));
    tail_.push_back('\n');
    return;
  }
  tail_.append(line).push_back('\n');
  if (tail_.size() <= kMaxStderrTail) return;
  // Whole lines go from the front until the rest fits.
  size_t cut = tail_.size() - kMaxStderrTail;
  const size_t nl = tail_.find('\n', cut == 0 ? 0 : cut - 1);
  cut = nl == std::string::npos ? cut : nl + 1;
  tail_.erase(0, cut);
}

void ServerOutput::SetExitCode(int code) {
  base::MutexLock lock(mu_);
  exit_code_ = code;
}

std::string ServerOutput::StderrTail() const {
  base::MutexLock lock(mu_);
  return tail_;
}

std::optional<int> ServerOutput::ExitCode() const {
  base::MutexLock lock(mu_);
  return exit_code_;
}

}  // namespace fenwyr::mcp

namespace fenwyr::mcp::wire {

namespace {

// A start that failed, with the cause the user can act on when there is one.
base::Error StartFailure(const base::Error& err) {
  base::Error wrapped = base::Error::Wrap("mcp: start stdio server", err);
  const std::string& text = err.message();
  const base::Error* cause = nullptr;
  if (text.find(": chdir") != std::string::npos) {
    cause = &kFolderUnusable;
  } else if (text.ends_with(": no such file or directory")) {
    cause = &kProgramNotFound;
  } else if (text.ends_with(": permission denied") || text.ends_with(": exec format error")) {
    cause = &kProgramNotExecutable;
  }
  return cause == nullptr ? wrapped : base::Error::WithCause(wrapped.message(), *cause);
}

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
  StdioTransport(std::shared_ptr<ServerOutput> output, std::string command,
                 std::vector<std::string> args, std::vector<std::string> env, std::string dir)
      : output_(std::move(output)),
        command_(std::move(command)),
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
    if (output_ != nullptr) {
      o.on_stderr = [output = output_](std::string_view line) { output->AppendStderrLine(line); };
    }
    // The child lives until Close or its own exit, whatever the context of the handshake.
    auto p = procx::StartCtx(base::Context::Background(), std::move(o));
    if (!p) {
      base::MutexLock lock(gate_->mu);
      gate_->sink = nullptr;
      return base::Fail(StartFailure(p.error()));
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
      // A server that has exited already says so, as a write that met its end does.
      if (closed_) return base::Fail(close_err_.empty() ? kTransportClosed : close_err_);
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
      if (output_ != nullptr && proc_->ExitCode() >= 0) output_->SetExitCode(proc_->ExitCode());
      if (!st && close_err_.empty()) {
        close_err_ = base::Error::WithCause("mcp: stdio server exited: " + st.error().message(),
                                            kServerExited);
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

  const std::shared_ptr<ServerOutput> output_;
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

std::unique_ptr<Transport> NewStdioTransport(std::shared_ptr<ServerOutput> output,
                                             std::string command, std::vector<std::string> args,
                                             std::vector<std::string> env, std::string dir) {
  return std::make_unique<StdioTransport>(std::move(output), std::move(command), std::move(args),
                                          std::move(env), std::move(dir));
}

}  // namespace fenwyr::mcp::wire
