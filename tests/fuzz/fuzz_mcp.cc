// What an MCP server sends the client: an HTTP response's event stream, whose events reach the
// client as messages (a stdio line reaches it the same way), the head of a message too large to
// keep, and the records the client decodes from replies. No event longer than the limit is
// delivered, and the scan of a message's head agrees with the parse of the whole message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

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
  return 0;
}
