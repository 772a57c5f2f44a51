#include "internal/services/agentsvc/receive_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fenwyr::agentsvc {
namespace {

using namespace std::chrono_literals;

// A stream that tells when frames arrive, as the RPC stream does. Arrive plays the HTTP client's
// thread: it holds the frame as the connection would and runs the hook, which must never wait.
class ArrivingStream : public DiagnosisStream {
 public:
  bool SetArrivalHook(const std::function<void()>& hook) override {
    std::lock_guard lock(mu_);
    hook_ = hook;
    return true;
  }
  base::Result<std::optional<v1::ServerFrame>> TryReceive() override {
    std::lock_guard lock(mu_);
    if (!held_.empty()) {
      auto r = std::move(held_.front());
      held_.pop_front();
      if (!r) return base::Fail(r.error());
      return std::optional<v1::ServerFrame>(std::move(*r));
    }
    return std::optional<v1::ServerFrame>();
  }
  base::Result<v1::ServerFrame> Receive() override {
    return base::Fail("this stream is read only without waiting");
  }
  base::Status Send(const v1::ClientFrame&) override { return base::Ok(); }

  void Arrive(base::Result<v1::ServerFrame> frame) {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      held_.push_back(std::move(frame));
      hook = hook_;
    }
    if (hook) hook();
  }

 private:
  std::mutex mu_;
  std::function<void()> hook_;
  std::deque<base::Result<v1::ServerFrame>> held_;
};

v1::ServerFrame Text(int i) {
  v1::ServerFrame f;
  f.mutable_text()->set_content("t" + std::to_string(i));
  return f;
}

// What a frame is, in one word, for comparing sequences.
std::string Word(const v1::ServerFrame& f) {
  if (f.has_text()) return f.text().content();
  if (f.has_data_ack()) return "ack " + f.data_ack().data_id();
  if (f.has_fork_response()) return "fork";
  if (f.has_end()) return "end";
  return "?";
}

struct Seen {
  std::mutex mu;
  std::vector<std::string> acks;
  int lifecycle = 0;
  std::vector<std::string> failures;
};

ServerFrameReaderHooks HooksInto(Seen& seen) {
  ServerFrameReaderHooks h;
  h.receive_failed = [&seen](const base::Error& err) {
    std::lock_guard lock(seen.mu);
    seen.failures.push_back(err.message());
  };
  h.lifecycle_frame = [&seen] {
    std::lock_guard lock(seen.mu);
    ++seen.lifecycle;
  };
  h.data_ack = [&seen](const v1::DataAck& ack) {
    std::lock_guard lock(seen.mu);
    seen.acks.push_back(ack.data_id());
  };
  return h;
}

std::vector<std::string> TakeAll(ServerFrameReader& reader) {
  std::vector<std::string> got;
  std::vector<v1::ServerFrame> batch;
  while (reader.frames().PopBatch(base::Context::Background(), kServerFrameBatch,
                                  kServerFrameBatchBytes, batch) > 0) {
    for (const auto& f : batch) got.push_back(Word(f));
    batch.clear();
  }
  return got;
}

// Three queues' worth of text with acknowledgements among them, a fork, an end, and then the
// stream's failure: every frame reaches the loop once and in order, the acknowledgements reach
// their hook instead, and the arriving thread never waits for the loop, even one that takes
// nothing until everything has arrived.
TEST(ServerFrameReaderTest, FramesArriveOnceInOrderAndTheArrivingThreadNeverWaits) {
  for (bool loop_waits : {true, false}) {
    SCOPED_TRACE(loop_waits ? "loop takes after the stream ended" : "loop takes as they come");
    auto stream = std::make_shared<ArrivingStream>();
    Seen seen;
    auto reader = ServerFrameReader::Start(base::Context::Background(), stream, HooksInto(seen));
    std::vector<std::string> want;
    std::vector<std::string> want_acks;
    auto arrivals = std::async(std::launch::async, [&] {
      for (int i = 0; i < 3 * static_cast<int>(kServerFrameQueueSize); ++i) {
        v1::ServerFrame f = Text(i);
        if (i % 50 == 7) {
          f.mutable_data_ack()->set_data_id("d" + std::to_string(i));
          want_acks.push_back(f.data_ack().data_id());
        } else {
          want.push_back(Word(f));
        }
        stream->Arrive(std::move(f));
      }
      v1::ServerFrame fork;
      fork.mutable_fork_response();
      stream->Arrive(fork);
      v1::ServerFrame end;
      end.mutable_end();
      stream->Arrive(end);
      want.emplace_back("fork");
      want.emplace_back("end");
      stream->Arrive(base::Fail("connection reset"));
    });
    std::vector<std::string> got;
    if (loop_waits) {
      const bool waited = arrivals.wait_for(60s) != std::future_status::ready;
      // Let it go: the reader's end lets a waiting push fail.
      if (waited) reader->Stop();
      ASSERT_FALSE(waited) << "the arriving thread waited for the loop";
      got = TakeAll(*reader);
    } else {
      got = TakeAll(*reader);
      arrivals.get();
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(reader->ReceiveErr().message(), "connection reset");
    std::lock_guard lock(seen.mu);
    EXPECT_EQ(seen.acks, want_acks);
    EXPECT_EQ(seen.lifecycle, 2);
    EXPECT_EQ(seen.failures, std::vector<std::string>{"connection reset"});
  }
}

// Stopped with the queue full and more frames held back: the queue closes with what it holds, a
// gapless start of the stream, nothing is reported as a failure, and frames that arrive after the
// reader has gone find no reader.
TEST(ServerFrameReaderTest, StoppingMidStreamClosesTheQueueAndLeavesTheStream) {
  auto stream = std::make_shared<ArrivingStream>();
  Seen seen;
  auto reader = ServerFrameReader::Start(base::Context::Background(), stream, HooksInto(seen));
  const int sent = static_cast<int>(kServerFrameQueueSize) + 40;
  for (int i = 0; i < sent; ++i) stream->Arrive(Text(i));
  reader->Stop();
  std::vector<std::string> got = TakeAll(*reader);
  ASSERT_GE(got.size(), kServerFrameQueueSize);
  ASSERT_LE(got.size(), static_cast<size_t>(sent));
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], "t" + std::to_string(i));
  EXPECT_TRUE(reader->ReceiveErr().empty());
  reader.reset();
  stream->Arrive(Text(sent));
  stream->Arrive(base::Fail("gone"));
  std::lock_guard lock(seen.mu);
  EXPECT_TRUE(seen.failures.empty());
}

}  // namespace
}  // namespace fenwyr::agentsvc
