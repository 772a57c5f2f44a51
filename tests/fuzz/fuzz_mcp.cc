// What an MCP server sends the client: an HTTP response's event stream, whose events reach the
// client as messages (a stdio line reaches it the same way), the head of a message too large to
// keep, and the records the client decodes from replies. No event longer than the limit is
// delivered, and the scan of a message's head agrees with the parse of the whole message. Then,
// with a call waiting for its reply, the same stream: the call is answered when a reply with its
// id comes, and only then (a reply with another id, a string or a fraction for a number, a
// request or a notification leaves it waiting).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/json.h"
#include "internal/mcp/mcp.h"
#include "internal/mcp/wire.h"

namespace mcp = fenwyr::mcp;
namespace base = fenwyr::base;

namespace {

constexpr size_t kMaxEvent = 4096;

// A server that takes everything sent to it; the client only ever sends it refusals here.
class Transport : public mcp::Transport {
 public:
  base::Status Start(mcp::MessageSink* sink) override {
    sink_ = sink;
    return base::Ok();
  }
  base::Status Send(const base::Context&, const mcp::OutgoingMessage&) override {
    return base::Ok();
  }
  base::Status Close() override { return base::Ok(); }
  base::Error Err() const override { return base::Error(); }
  mcp::MessageSink* sink_ = nullptr;
};

void CheckEnvelope(std::string_view text) {
  const mcp::Envelope env = mcp::ScanEnvelope(text);
  auto parsed = base::ParseJSON(text);
  if (!parsed || !parsed->is_object()) return;
  const bool method = parsed->contains("method");
  const bool outcome = parsed->contains("result") || parsed->contains("error");
  if (!env.object || env.has_method != method || env.has_outcome != outcome) std::abort();
}

void Decode(std::string_view text) {
  auto parsed = base::ParseJSON(text);
  if (!parsed || !parsed->is_object()) return;
  auto result = parsed->find("result");
  if (result == parsed->end()) return;
  mcp::ServerInfo info;
  std::string caps;
  (void)mcp::wire::DecodeInitialize(*result, &info, &caps);
  std::vector<mcp::Tool> tools;
  std::string cursor;
  (void)mcp::wire::DecodeToolsPage(*result, &tools, &cursor);
  (void)mcp::wire::DecodeCallTool(*result);
}

// The server of one call: it notes the requests the client sends (not its refusals of the
// server's own requests).
class CallTransport : public mcp::Transport {
 public:
  base::Status Start(mcp::MessageSink* sink) override {
    sink_ = sink;
    return base::Ok();
  }
  base::Status Send(const base::Context&, const mcp::OutgoingMessage& m) override {
    if (m.method.empty() || m.id.empty()) return base::Ok();
    std::lock_guard lock(mu);
    sent.emplace_back(m.id);
    cv.notify_all();
    return base::Ok();
  }
  base::Status Close() override { return base::Ok(); }
  base::Error Err() const override { return base::Error(); }
  mcp::MessageSink* sink_ = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> sent;  // guarded by mu: the ids of the requests sent
  bool done = false;              // guarded by mu: the call has returned
};

// Whether `text` is a reply to the request of id `id` (a whole number), read as the protocol
// says: an object with that id and no method.
bool RepliesTo(std::string_view text, int64_t id) {
  auto parsed = base::ParseJSON(text);
  if (!parsed && !base::IsValidUTF8(text)) parsed = base::ParseJSON(base::ToValidUTF8(text));
  if (!parsed || !parsed->is_object()) return false;
  if (auto m = parsed->find("method"); m != parsed->end() && !m->is_null()) {
    if (!m->is_string() || !m->get_ref<const std::string&>().empty()) return false;
  }
  auto it = parsed->find("id");
  if (it == parsed->end()) return false;
  if (it->is_number_unsigned()) return it->get<uint64_t>() == static_cast<uint64_t>(id);
  return it->is_number_integer() && it->get<int64_t>() == id;
}

void CheckReplyIds(std::string_view stream) {
  auto owned = std::make_unique<CallTransport>();
  CallTransport* t = owned.get();
  auto client = mcp::Client::New(std::move(owned));
  if (!client) std::abort();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  bool canceled = false;
  std::thread call([&, ctx = ctx] {
    auto r = (*client)->CallTool(ctx, "t", "");
    std::lock_guard lock(t->mu);
    canceled = !r && r.error().Is(base::kCanceled);
    t->done = true;
    t->cv.notify_all();
  });
  std::string id;
  {
    std::unique_lock lock(t->mu);
    if (!t->cv.wait_for(lock, std::chrono::seconds(5), [&] { return !t->sent.empty(); })) {
      std::abort();
    }
    id = t->sent.front();
  }
  bool answered = false;
  mcp::EventStreamParser events(kMaxEvent, [&](std::string_view event) {
    answered = answered || RepliesTo(event, std::stoll(id));
    t->sink_->OnMessage(event);
  });
  events.Feed(stream);
  events.Finish();
  bool asked_again = false;
  if (answered) {
    // The call returns, or asks again after a reply that said its session was gone.
    std::unique_lock lock(t->mu);
    if (!t->cv.wait_for(lock, std::chrono::seconds(5),
                        [&] { return t->done || t->sent.size() > 1; })) {
      std::abort();  // a reply to it came, and the call still waits
    }
    asked_again = t->sent.size() > 1;
  }
  cancel();
  call.join();
  std::lock_guard lock(t->mu);
  if (!answered && (!canceled || t->sent.size() > 1)) std::abort();
  if (answered && canceled && !asked_again) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Transport* transport = nullptr;
  static std::shared_ptr<mcp::Client> client = [] {
    auto t = std::make_unique<Transport>();
    transport = t.get();
    auto c = mcp::Client::New(std::move(t));
    if (!c) std::abort();
    return *c;
  }();
  const std::string_view stream(reinterpret_cast<const char*>(data), size);
  transport->sink_->OnOversized(stream.substr(0, 256));
  mcp::EventStreamParser events(kMaxEvent, [](std::string_view event) {
    if (event.size() > kMaxEvent) std::abort();
    CheckEnvelope(event);
    Decode(event);
    (void)mcp::MaskJSON(event);
    transport->sink_->OnMessage(event);
  });
  // In two pieces, as a response arrives.
  events.Feed(stream.substr(0, size / 2));
  events.Feed(stream.substr(size / 2));
  events.Finish();
  CheckReplyIds(stream);
  return 0;
}
