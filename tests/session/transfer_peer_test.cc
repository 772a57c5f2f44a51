// The agent service's data transfers against the fake service, which cuts, digests and checks
// the data on its side with node's crypto.

#include <gtest/gtest.h>

#include "internal/services/agentsvc/agentsvc_testing.h"
#include "internal/services/agentsvc/transport/data_ack.h"
#include "tests/fakeservice/peer_suite.h"
#include "tests/session/peer_session.h"

namespace fenwyr::agentsvc {
namespace {

using transport::DataAckRetryPolicy;
using transport::NewDataAckManager;
using transport::UploadFailureToolResult;

using base::Json;
using testpeer::PeerSession;

// Each test gets its own service with app_ attached, so events the service emits can be read back
// by name. A test opens a scripted stream, plays the receive loop by hand with Next() and
// ServiceTestAccess, then calls Close() and compares the fake's record with what the client saw.
class TransferPeerTest : public PeerSuite {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps gtest from running the test body, so the tests can use peer_
    // without checking it again.
    ASSERT_NE(peer_, nullptr);
    svc_->AttachApp(&app_);
  }
  void TearDown() override {
    svc_->AttachApp(nullptr);
    PeerSuite::TearDown();
  }

  // Opens a stream playing `steps`, then a closing handshake: the fake answers the client's
  // next heartbeat with "bye", so everything the client sent before it has been seen.
  std::unique_ptr<PeerSession> Open(Json steps) {
    // Appended to this function's own copy. The script plays in order, so these two steps have to
    // stay behind the caller's.
    steps.push_back({{"wait", "heartbeat"}});
    steps.push_back({{"send", {{"text", {{"content", "bye"}}}}}});
    auto p = PeerSession::Open(*peer_, svc_, steps);
    EXPECT_TRUE(p) << p.error().message();
    return p ? std::move(*p) : nullptr;
  }

  // Sends the heartbeat of the closing handshake, waits for "bye" and returns the fake's record
  // of the stream.
  Json Close(PeerSession& p) {
    v1::ClientFrame hb;
    hb.mutable_heartbeat()->set_ts_unix_ms(2);
    EXPECT_TRUE(ServiceTestAccess::SendFrame(*svc_, p.stream(), hb));
    // Frames still unread are thrown away here, so a test must take the ones it cares about before
    // it calls Close().
    for (;;) {
      auto f = p.Next();
      if (!f) {
        ADD_FAILURE() << f.error().message();
        return Json();
      }
      if (f->has_text() && f->text().content() == "bye") break;
    }
    return LastStream();
  }

  // The acknowledgements the client sent, as "ok" or their refusal code.
  static std::vector<std::string> SentAcks(const Json& record) {
    std::vector<std::string> out;
    for (const auto& f : record["frames"]) {
      if (f["kind"] != "data_ack") continue;
      // A missing "ok" counts as a refusal, and a refusal without a code shows up as an empty
      // string.
      out.push_back(f["body"].value("ok", false) ? "ok" : f["body"].value("error_code", ""));
    }
    return out;
  }

  FakeApp app_;
  std::shared_ptr<Service> svc_ = Service::New("");
};

// Each case streams the arguments as chunks, then a tool call that names them by data id. The same
// service handles every case, and the loop below stands in for the receive loop.
TEST_F(TransferPeerTest, ArgumentsByReferenceAreAssembledAndChecked) {
  const std::string args = R"({"path":"/var/log/syslog","lines":200,"note":"\u2713 ok"})";
  struct Case {
    std::string name;
    Json data;  // the send_data step without its data id and call
    // Goes into the call rather than the data: the chunks arrive intact and are acknowledged, but
    // the call describes them wrongly.
    std::string call_fault;
    std::vector<std::string> acks;
    std::string error;  // empty: resolved; "%s" stands for the call id, "%d" for the data id
  };
  // The arguments are 57 bytes, so a chunk size of 16 gives four chunks: 16, 16, 16 and 9. A good
  // transfer is acknowledged once as a whole. With a wrong digest there are four refusals, the
  // mismatch first and then TRANSFER_REJECTED for the other three. An incomplete transfer gets no
  // acknowledgement, and the oversize one is a single byte above 10 MiB.
  const std::vector<Case> cases = {
      {"chunks", {{"text", args}, {"chunk_size", 16}}, "", {"ok"}, ""},
      {"wrong chunk digest",
       {{"text", args}, {"chunk_size", 16}, {"fault", "wrong_digest"}},
       "",
       {"SHA256_MISMATCH", "TRANSFER_REJECTED", "TRANSFER_REJECTED", "TRANSFER_REJECTED"},
       "tool call %s args data %d is unavailable: SHA256_MISMATCH"},
      {"missing chunk",
       {{"text", args}, {"chunk_size", 16}, {"fault", "missing_chunk"}},
       "",
       {},
       "tool call %s args data %d is unavailable: DATA_NOT_RECEIVED"},
      {"oversize total",
       {{"size", 10'485'761}, {"chunk_size", 1'048'576}},
       "",
       {"TRANSFER_TOO_LARGE"},
       "tool call %s args data %d is unavailable: TRANSFER_TOO_LARGE"},
      {"wrong digest of the whole",
       {{"text", args}, {"chunk_size", 1024}},
       "wrong_digest",
       {"ok"},
       "tool call %s args descriptor: sha256 mismatch"},
      {"wrong size of the whole",
       {{"text", args}, {"chunk_size", 1024}},
       "wrong_size",
       {"ok"},
       "tool call %s args descriptor size mismatch"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Ids are new for each case because svc_ lives through the whole loop; a reused data id could
    // meet what an earlier case left behind.
    const std::string call_id = "call-" + std::to_string(++n);
    const std::string data_id = "args-" + std::to_string(n);
    Json data = c.data;
    data["data_id"] = data_id;
    data["call"] = {{"call_id", call_id}, {"tool", "read_file"}};
    if (!c.call_fault.empty()) data["call"]["fault"] = c.call_fault;
    auto p = Open(Json::array({{{"send_data", data}}}));
    ASSERT_NE(p, nullptr);

    base::Result<v1::ToolCall> resolved = base::Fail("no tool call");
    for (;;) {
      auto f = p->Next();
      ASSERT_TRUE(f) << f.error().message();
      if (f->has_data_chunk()) {
        // Succeeds for a refused chunk too: the refusal travels back as an acknowledgement and
        // comes up again when the call's arguments are resolved.
        ASSERT_TRUE(ServiceTestAccess::HandleServerDataChunk(*svc_, p->stream(), &f->data_chunk()));
      } else if (f->has_tool_call()) {
        resolved = ServiceTestAccess::ResolveToolCallArgs(*svc_, &f->tool_call());
        break;
      }
    }
    if (c.error.empty()) {
      ASSERT_TRUE(resolved) << resolved.error().message();
      EXPECT_EQ(resolved->args_json(), args);
      EXPECT_EQ(resolved->call_id(), call_id);
    } else {
      ASSERT_FALSE(resolved);
      std::string want = c.error;
      want.replace(want.find("%s"), 2, call_id);
      // The two descriptor errors name only the call, so "%d" may be absent; replacing at npos
      // would throw.
      if (auto at = want.find("%d"); at != std::string::npos) want.replace(at, 2, data_id);
      EXPECT_EQ(resolved.error().message(), want);
    }
    // Taken once: a second resolution finds nothing.
    EXPECT_EQ(ServiceTestAccess::TakeInboundData(*svc_, data_id).reason, "DATA_NOT_RECEIVED");
    // The heartbeat in Close() goes out after the acknowledgements, so the record holds all of
    // them by the time it is compared.
    EXPECT_EQ(SentAcks(Close(*p)), c.acks);
  }
}

// Each scripted answer stands for one upload attempt, so the length of the list is also the number
// of uploads expected. The output is 100,000 characters of three bytes, exactly 300,000 bytes.
TEST_F(TransferPeerTest, LargeResultIsUploadedBeforeItsResult) {
  // Three-byte characters: the 8,000-byte preview ends before the character the limit cuts.
  std::string output;
  while (output.size() < 300'000) output += "\xe2\x9c\x93";
  struct Case {
    std::string name;
    std::vector<std::string> answers;
    std::string error;  // empty: the result is built; else the end of the failed result's text
  };
  // " busy " has to be taken for BUSY despite its case and blanks, and is retried. QUOTA_EXCEEDED
  // is final after one attempt, while BUSY or silence ends the upload at the third.
  const std::vector<Case> cases = {
      {"acknowledged", {"ok"}, ""},
      {"busy, then acknowledged", {" busy ", "ok"}, ""},
      {"refused", {"QUOTA_EXCEEDED"}, "rejected with ack QUOTA_EXCEEDED on attempt 1"},
      {"busy every time",
       {"BUSY", "BUSY", "BUSY"},
       "retryable ack BUSY exceeded max attempts at attempt 3"},
      {"never answered", {"none", "none", "none"}, "ack timeout after 50ms on attempt 3"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Short waits for the unanswered case; the others get the service's own manager.
    DataAckRetryPolicy policy;
    // This value appears in the expected text "ack timeout after 50ms on attempt 3". The number of
    // attempts is left at the policy's default.
    policy.ack_timeout = std::chrono::milliseconds(50);
    policy.initial_backoff = std::chrono::milliseconds(1);
    ServiceTestAccess::SetDataAckManager(
        *svc_, c.name == "never answered" ? NewDataAckManager(policy) : nullptr);
    Json steps = Json::array();
    for (const auto& a : c.answers) steps.push_back({{"ack_data", a}});
    auto p = Open(steps);
    ASSERT_NE(p, nullptr);
    // The slash must not reach the data id: call "c/1" gives an id that starts with
    // "tool-result-c-1-".
    const std::string call_id = "c/" + std::to_string(++n);
    auto r = ServiceTestAccess::BuildToolResult(*svc_, base::Context::Background(), &p->stream(),
                                                call_id, true, output, "", false);
    const Json record = Close(*p);
    // A retry counts as an upload of its own, so "busy, then acknowledged" leaves two entries.
    ASSERT_EQ(record["uploads"].size(), c.answers.size());
    const Json& upload = record["uploads"][0];
    EXPECT_EQ(upload["size"], 300'000);
    EXPECT_EQ(upload["chunks"], 2);
    EXPECT_EQ(
        upload["data_id"].get<std::string>().rfind("tool-result-c-" + std::to_string(n) + "-", 0),
        0u);
    // However the upload ended, nothing may stay in the in-flight set.
    EXPECT_TRUE(ServiceTestAccess::PendingOutboundDataIDs(*svc_).empty());
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      // The error has to be recognised as an upload failure, which yields a failed result that can
      // be reported for the call.
      auto failed = UploadFailureToolResult(call_id, r.error());
      ASSERT_TRUE(failed.has_value()) << r.error().message();
      EXPECT_EQ(failed->error_code(), "UPLOAD_FAILED");
      EXPECT_FALSE(failed->ok());
      const std::string& text = failed->output();
      EXPECT_EQ(text.rfind("tool result upload failed: send data chunks for call " + call_id +
                               ": data transfer tool-result-",
                           0),
                0u)
          << text;
      // The middle of the text holds a generated data id, so only its start and its end are
      // compared.
      EXPECT_EQ(text.substr(text.size() - c.error.size()), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->output_sha256(), upload["sha256"].get<std::string>());
    EXPECT_EQ(r->output_size_bytes(), 300'000);
    // 8,000 bytes would cut the 2,667th character; 2,666 whole ones make 7,998.
    EXPECT_EQ(r->output_preview().size(), 7'998u);
    EXPECT_EQ(r->output(), r->output_preview());
    // The output field holds only the preview, yet it isn't marked truncated, since output_ref
    // names the uploaded whole.
    EXPECT_FALSE(r->truncated());
    EXPECT_EQ(r->output_ref().data_id(), upload["data_id"].get<std::string>());
    EXPECT_EQ(r->output_ref().descriptor_().sha256(), upload["sha256"].get<std::string>());
    EXPECT_EQ(r->output_ref().descriptor_().owner(), "client");
    EXPECT_EQ(r->output_ref().descriptor_().meta().at("call_id"), call_id);
    auto acks = app_.Named("diag:data_ack");
    ASSERT_FALSE(acks.empty());
    // app_ keeps its events from one case to the next, so only the last one is sure to belong to
    // this upload.
    const Json last = Json::parse(acks.back().text);
    EXPECT_EQ(last["ok"], true);
    EXPECT_EQ(last["matched"], true);
  }
}

// The kind of a server frame as the receive loop names it: its body's message name.
std::string KindOf(const v1::ServerFrame& f) {
  // Asks protobuf reflection which member of the "body" oneof is set. A text frame gives
  // "TextDelta"; a frame with no body has no field descriptor and gives an empty string.
  const auto* oneof = v1::ServerFrame::descriptor()->FindOneofByName("body");
  const auto* field = f.GetReflection()->GetOneofFieldDescriptor(f, oneof);
  return field ? field->message_type()->name() : "";
}

// Without server capabilities the client settles on protocol version 2. Data chunks and transport
// status are then dropped, while tool call batches and text still pass.
TEST_F(TransferPeerTest, SnapshotWithoutServerCapabilitiesGatesTheNewerFrames) {
  auto p = Open(Json::parse(R"([
    {"send": {"runtime_config_snapshot": {"data_chunk_size_bytes": "1000"}}},
    {"send_data": {"data_id": "d1", "text": "{}"}},
    {"send": {"transport_status": {"data_id": "d1", "phase": "upload"}}},
    {"send": {"tool_call_batch": {"batch_id": "b1"}}},
    {"send": {"text": {"content": "last"}}}])"));
  ASSERT_NE(p, nullptr);
  std::vector<std::string> handled, dropped;
  for (;;) {
    auto f = p->Next();
    ASSERT_TRUE(f) << f.error().message();
    const std::string kind = KindOf(*f);
    if (f->has_runtime_config_snapshot()) {
      ASSERT_TRUE(
          ServiceTestAccess::ApplyRuntimeConfigSnapshot(*svc_, &f->runtime_config_snapshot()));
    } else if (!ServiceTestAccess::ServerFrameNegotiated(*svc_, kind)) {
      // Each drop leaves one "diag:protocol" event, which is why two are expected below.
      ServiceTestAccess::RejectUnnegotiatedServerFrame(*svc_, kind);
      dropped.push_back(kind);
    } else {
      handled.push_back(kind);
      if (kind == "TextDelta") break;
    }
  }
  EXPECT_EQ(dropped, (std::vector<std::string>{"DataChunk", "TransportStatus"}));
  EXPECT_EQ(handled, (std::vector<std::string>{"ToolCallBatch", "TextDelta"}));
  EXPECT_EQ(app_.Named("diag:protocol").size(), 2u);
  const Json cfg = Json::parse(app_.Named("diag:runtime_config").back().text);
  // The snapshot asked for 1,000; the value is raised to 16,384.
  EXPECT_EQ(cfg["data_chunk_size_bytes"], 16'384);
  EXPECT_EQ(cfg["protocol_capabilities"]["max_protocol_version"], 2);
  EXPECT_EQ(cfg["protocol_capabilities"]["data_upload"], false);
  EXPECT_FALSE(ServiceTestAccess::DataUploadSupported(*svc_));
  // No upload path now: a large result goes inline, capped.
  auto r = ServiceTestAccess::BuildToolResult(*svc_, base::Context::Background(), &p->stream(),
                                              "c1", true, std::string(70'000, 'x'), "", false);
  ASSERT_TRUE(r);
  // 70,000 bytes are cut to the 65,536 allowed inline, and this time the result is marked
  // truncated.
  EXPECT_EQ(r->output().size(), 65'536u);
  EXPECT_TRUE(r->truncated());
  // The dropped chunk was not even refused: no acknowledgement went out for it.
  EXPECT_TRUE(SentAcks(Close(*p)).empty());
}

// The client speaks versions 0 to 3 and the server 4 to 5, so the ranges share nothing.
TEST_F(TransferPeerTest, IncompatibleVersionRangeRefusesTheSnapshot) {
  auto p = Open(Json::parse(R"([
    {"send": {"runtime_config_snapshot": {"data_inline_max_bytes": "1000",
      "server_capabilities": {"min_protocol_version": 4, "max_protocol_version": 5,
                              "data_upload": true}}}}])"));
  ASSERT_NE(p, nullptr);
  auto f = p->Next();
  ASSERT_TRUE(f) << f.error().message();
  auto st = ServiceTestAccess::ApplyRuntimeConfigSnapshot(*svc_, &f->runtime_config_snapshot());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "agentsvc: protocol incompatible: client and server share no common protocol "
            "version: client [0,3] server [4,5]");
  // The snapshot is refused as a whole: its inline limit of 1,000 isn't taken, and the upload
  // setting stays as it was.
  EXPECT_EQ(ServiceTestAccess::CurrentRuntimeConfig(*svc_).data_inline_max_bytes, 65'536);
  EXPECT_TRUE(ServiceTestAccess::DataUploadSupported(*svc_));
  EXPECT_TRUE(app_.Named("diag:runtime_config").empty());
  Close(*p);
}

}  // namespace
}  // namespace fenwyr::agentsvc
