#pragma once

// A session stream to the fake service for tests of the agent service's data transfers: a reader
// task hands every data acknowledgement to the service at once, as the session's frame reader
// does, and queues the other frames for the test.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/connect/client.h"
#include "internal/services/agentsvc/agentsvc.h"
#include "internal/services/agentsvc/agentsvc_testing.h"
#include "internal/services/agentsvc/transport/stream.h"
#include "internal/utils/httpx/httpx.h"
#include "tests/fakeservice/fake_service.h"

namespace fenwyr::agentsvc::testpeer {

using transport::ClientRuntimeConfig;
using transport::OpenDiagnosisStreamWithAccessJWT;
using transport::OpenedDiagnosisStream;

class PeerSession {
 public:
  // Queues `script` on the fake service and opens a stream to it for `svc`.
  static base::Result<std::unique_ptr<PeerSession>> Open(testsupport::FakeService& fake,
                                                         std::shared_ptr<Service> svc,
                                                         const base::Json& script) {
    auto session = fake.MintSession();
    if (!session) return base::Fail(session.error());
    auto http = httpx::ConnectRPCClient(fake.URL());
    if (!http) return base::Fail(http.error());
    std::unique_ptr<PeerSession> p(new PeerSession());
    p->svc_ = std::move(svc);
    p->client_ = std::make_unique<v1::fenwyrv1connect::DiagnosisServiceClient>(
        v1::fenwyrv1connect::NewDiagnosisServiceClient(*http, fake.URL()));
    if (auto st = fake.QueueSessionScript(script); !st) return base::Fail(st.error());
    auto opened = OpenDiagnosisStreamWithAccessJWT(base::Context::Background(), *p->client_,
                                                   (*session)["access_jwt"].get<std::string>(), "",
                                                   [] { return ClientRuntimeConfig{}; });
    if (!opened) return base::Fail(opened.error());
    p->opened_ = std::move(*opened);
    // The service learns the stream's session from the client's first frame.
    v1::ClientFrame hello;
    hello.mutable_heartbeat()->set_ts_unix_ms(1);
    if (auto st = ServiceTestAccess::SendFrame(*p->svc_, *p->opened_.stream, hello); !st)
      return base::Fail(st.error());
    p->reader_ = std::thread([raw = p.get()] { raw->Read(); });
    return p;
  }

  ~PeerSession() {
    if (opened_.cleanup) opened_.cleanup();
    if (reader_.joinable()) reader_.join();
  }

  DiagnosisStream& stream() { return *opened_.stream; }

  // The next frame that is not a data acknowledgement; an error once the stream ended.
  base::Result<v1::ServerFrame> Next() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !frames_.empty() || ended_; });
    if (frames_.empty()) return base::Fail(end_);
    auto f = std::move(frames_.front());
    frames_.pop_front();
    return f;
  }

 private:
  PeerSession() = default;

  void Read() {
    for (;;) {
      auto frame = opened_.stream->Receive();
      if (frame && frame->has_data_ack()) {
        ServiceTestAccess::HandleServerDataAckFrame(*svc_, frame->data_ack(), true);
        continue;
      }
      std::lock_guard lock(mu_);
      if (!frame) {
        ended_ = true;
        end_ = frame.error();
        cv_.notify_all();
        return;
      }
      frames_.push_back(std::move(*frame));
      cv_.notify_all();
    }
  }

  std::shared_ptr<Service> svc_;
  std::unique_ptr<v1::fenwyrv1connect::DiagnosisServiceClient> client_;
  OpenedDiagnosisStream opened_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<v1::ServerFrame> frames_;  // guarded by mu_
  bool ended_ = false;                  // guarded by mu_
  base::Error end_;                     // guarded by mu_
};

}  // namespace fenwyr::agentsvc::testpeer
