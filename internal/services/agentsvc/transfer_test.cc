/*
 * Exercises how the agent service moves data to and from the server: size limits, negotiated
 * capabilities, incoming chunks, outgoing uploads with their acknowledgements, and the tool
 * results built from them. The tests drive the service through ServiceTestAccess and look at its
 * two outlets, the frames a RecordingStream collects and the diagnostic events a FakeApp receives.
 * The service keeps state between calls, such as half-assembled transfers, refused ids and uploads
 * in flight, so the order of calls within a test matters. Frames on a stream are read under its
 * mutex.
 */
#include <gtest/gtest.h>

#include <future>

#include "internal/base/json.h"
#include "internal/services/agentsvc/agentsvc_testing.h"
#include "internal/services/agentsvc/plan_mode.h"
#include "internal/services/agentsvc/transport/capabilities.h"
#include "internal/services/agentsvc/transport/data_ack.h"
#include "internal/services/agentsvc/transport/data_chunks.h"

namespace fenwyr::agentsvc {
namespace {

using transport::AgentProtocolCapabilitiesFromProto;
using transport::AgentProtocolCapabilitiesPayload;
using transport::AgentProtocolCapabilitiesToProto;
using transport::ClassifyDataAckNegative;
using transport::ClientAgentProtocolCapabilities;
using transport::DataAckNegativeClass;
using transport::DataAckNegativeError;
using transport::DataAckRetryPolicy;
using transport::DataTransferAckTimeout;
using transport::ErrProtocolIncompatible;
using transport::IsDataUploadAckFailure;
using transport::kErrDataAckDuplicate;
using transport::kErrDataAckUnknownID;
using transport::NewDataAckManager;
using transport::ReattachState;
using transport::RuntimeTransferConfig;
using transport::SanitizeDataID;
using transport::SHA256Hex;
using transport::UploadFailureToolResult;

using base::Json;

// Returns the newest event of that name, parsed, or a null value when there is none. A test that
// needs to tell a missing event from a wrong one checks is_object() first.
Json LastEvent(FakeApp& app, std::string_view name) {
  auto events = app.Named(name);
  if (events.empty()) return nullptr;
  return Json::parse(events.back().text);
}

TEST(RuntimeTransferConfigTest, NormalizeClampsEachSize) {
  struct Case {
    int64_t inline_max, chunk, artifact;
    int32_t preview;
    int64_t want_inline, want_chunk, want_artifact;
    int32_t want_preview;
  };
  // Zero and negative sizes select the default, while a positive size out of range moves to the
  // nearest bound: a chunk size of 1'000 becomes 16'384 and 10'000'000 becomes 4'194'304. The
  // preview length is kept as given from 1 up to the 1'000'000 tried here.
  const Case cases[] = {
      {0, 0, 0, 0, 65'536, 262'144, 10'485'760, 8'000},
      {-1, 1'000, -5, -1, 65'536, 16'384, 10'485'760, 8'000},
      {100'000'000, 10'000'000, 100'000'000, 1'000'000, 67'108'864, 4'194'304, 67'108'864,
       1'000'000},
      {1'048'576, 16'384, 1'000, 1, 1'048'576, 16'384, 1'048'576, 1},
  };
  for (const auto& c : cases) {
    RuntimeTransferConfig cfg;
    cfg.data_inline_max_bytes = c.inline_max;
    cfg.data_chunk_size_bytes = c.chunk;
    cfg.data_artifact_max_bytes = c.artifact;
    cfg.data_preview_max_chars = c.preview;
    // An empty whitelist must come out as "[]", so that later readers always find a JSON array.
    cfg.command_whitelist_json = "";
    cfg.Normalize();
    EXPECT_EQ(cfg.data_inline_max_bytes, c.want_inline);
    EXPECT_EQ(cfg.data_chunk_size_bytes, c.want_chunk);
    EXPECT_EQ(cfg.data_artifact_max_bytes, c.want_artifact);
    EXPECT_EQ(cfg.data_preview_max_chars, c.want_preview);
    EXPECT_EQ(cfg.command_whitelist_json, "[]");
  }
}

TEST(CapabilitiesTest, ProtoRoundTripAndPayloadKeepEveryMember) {
  auto client = ClientAgentProtocolCapabilities();
  EXPECT_TRUE(client.reattach_v1 && client.control_operation_idempotency_v1);
  EXPECT_FALSE(client.server_skill_spec);
  auto msg = AgentProtocolCapabilitiesToProto(client);
  EXPECT_EQ(msg.max_protocol_version(), 3);
  EXPECT_TRUE(msg.offline_control_queue_v1());
  EXPECT_FALSE(msg.server_skill_spec());
  // The version argument counts only when there is no message; a null message yields the
  // capability set of that version.
  EXPECT_EQ(AgentProtocolCapabilitiesFromProto(&msg, 2), client);
  EXPECT_EQ(AgentProtocolCapabilitiesFromProto(nullptr, 2),
            protocolconst::AgentProtocolCapabilitiesForVersion(2));
  Json payload = AgentProtocolCapabilitiesPayload(client);
  EXPECT_EQ(payload.size(), 29u);
  // In alphabetical order "max_protocol_version" would come first, so this shows that the payload
  // keeps the order in which its members were added.
  EXPECT_EQ(payload.begin().key(), "min_protocol_version");
  EXPECT_EQ(payload["max_protocol_version"], 3);
  EXPECT_EQ(payload["server_skill_spec"], false);
  EXPECT_EQ(payload["session_snapshot_v1"], true);
}

// A service with an interface sink, a reattach state and a plan mode.
struct SnapshotFixture {
  // The service gets the address of app, and shares reattach and plan with the fixture, so the
  // tests can watch what a snapshot does to them. Plan mode is left active with an old goal, which
  // a snapshot has to clear.
  SnapshotFixture() {
    svc->AttachApp(&app);
    ServiceTestAccess::SetReattach(*svc, reattach);
    ServiceTestAccess::SetPlanMode(*svc, plan);
    plan->Enter({"old goal"});
    plan->Exit();
    plan->Enter({"old goal"});
  }
  // Detaches the sink before the members are destroyed, so the service is never left with a
  // pointer to a dead app.
  ~SnapshotFixture() { svc->AttachApp(nullptr); }
  FakeApp app;
  std::shared_ptr<Service> svc = Service::New("");
  std::shared_ptr<ReattachState> reattach = std::make_shared<ReattachState>();
  std::shared_ptr<PlanMode> plan = std::make_shared<PlanMode>();
};

TEST(RuntimeConfigSnapshotTest, SnapshotSettingsStartFromDefaultsEachTime) {
  SnapshotFixture f;
  v1::RuntimeConfigSnapshot first;
  // 1'000 is far below the default of 65'536 but is a valid inline size, so it is kept, while the
  // chunk size below is cut to its upper bound.
  first.set_data_inline_max_bytes(1'000);
  first.set_data_chunk_size_bytes(10'000'000);
  first.set_default_start_in_plan_mode(true);
  first.set_command_whitelist_json("[\"ls\"]");
  first.set_run_id("run-1");
  *first.mutable_server_capabilities() =
      AgentProtocolCapabilitiesToProto(ClientAgentProtocolCapabilities());
  ASSERT_TRUE(ServiceTestAccess::ApplyRuntimeConfigSnapshot(*f.svc, &first));
  auto cfg = ServiceTestAccess::CurrentRuntimeConfig(*f.svc);
  EXPECT_EQ(cfg.data_inline_max_bytes, 1'000);
  EXPECT_EQ(cfg.data_chunk_size_bytes, 4'194'304);
  EXPECT_TRUE(f.plan->IsActive());
  // Starting in plan mode by configuration begins with no goals; "old goal" from the fixture must
  // not carry over.
  EXPECT_TRUE(f.plan->Goals().empty());
  EXPECT_TRUE(ServiceTestAccess::CanonicalAuthoritative(*f.svc));
  EXPECT_EQ(f.reattach->Snapshot().status, "negotiated");
  Json event = LastEvent(f.app, "diag:runtime_config");
  ASSERT_TRUE(event.is_object());
  EXPECT_EQ(event["data_chunk_size_bytes"], 4'194'304);
  EXPECT_EQ(event["command_policy_bytes"], 8);
  EXPECT_EQ(event["path_policy_bytes"], 4);
  EXPECT_EQ(event["run_id"], "run-1");
  EXPECT_EQ(event["permission_mode"], "default");
  EXPECT_EQ(event["protocol_capabilities"].size(), 29u);

  // Fields absent here fall back to the defaults, not to the values of the first snapshot: the
  // inline limit returns to 65'536 instead of staying at 1'000.
  v1::RuntimeConfigSnapshot second;  // no data fields, no capabilities: the version-2 set
  second.set_data_chunk_size_bytes(1'000);
  // An invalid run id does not fail the whole snapshot. The sizes are still applied, the refusal
  // is reported as an event, and "run-1" stays in force.
  second.set_run_id("bad id with spaces");
  ASSERT_TRUE(ServiceTestAccess::ApplyRuntimeConfigSnapshot(*f.svc, &second));
  cfg = ServiceTestAccess::CurrentRuntimeConfig(*f.svc);
  EXPECT_EQ(cfg.data_inline_max_bytes, 65'536);
  EXPECT_EQ(cfg.data_chunk_size_bytes, 16'384);
  // Losing the capability turns reattachment off again after the first snapshot had negotiated it.
  EXPECT_EQ(f.reattach->Snapshot().status, "disabled");
  EXPECT_EQ(f.reattach->Snapshot().last_reason, "capability_not_negotiated");
  EXPECT_FALSE(ServiceTestAccess::DataUploadSupported(*f.svc));
  // These kinds depend on capabilities that the version-2 set lacks, whereas the plain tool and
  // text frames after the loop are accepted without them.
  for (const char* kind :
       {"DataChunk", "ServerEvent", "TransportStatus", "ReconnectGrant", "SessionSnapshot"}) {
    EXPECT_FALSE(ServiceTestAccess::ServerFrameNegotiated(*f.svc, kind)) << kind;
  }
  EXPECT_TRUE(ServiceTestAccess::ServerFrameNegotiated(*f.svc, "ToolCallBatch"));
  EXPECT_TRUE(ServiceTestAccess::ServerFrameNegotiated(*f.svc, "TextDelta"));
  Json refusal = LastEvent(f.app, "diag:protocol");
  EXPECT_EQ(refusal["reason"], "invalid_canonical_identity");
  EXPECT_EQ(refusal["field"], "run_id");
  EXPECT_EQ(ServiceTestAccess::CurrentCanonicalIdentity(*f.svc).run_id, "run-1");
  EXPECT_EQ(LastEvent(f.app, "diag:runtime_config")["run_id"], "run-1");
}

TEST(RuntimeConfigSnapshotTest, IncompatibleRangeChangesNothing) {
  SnapshotFixture f;
  // Taken before the call, since the refused snapshot also asks for data_upload and none of it may
  // reach the service.
  const auto before_caps = ServiceTestAccess::Capabilities(*f.svc);
  v1::RuntimeConfigSnapshot snap;
  snap.set_data_inline_max_bytes(1'000);
  // The client speaks versions 0 to 3 and the server 4 to 5. The highest version the client knows
  // is below the lowest the server accepts, so there is no common one.
  snap.mutable_server_capabilities()->set_min_protocol_version(4);
  snap.mutable_server_capabilities()->set_max_protocol_version(5);
  snap.mutable_server_capabilities()->set_data_upload(true);
  auto st = ServiceTestAccess::ApplyRuntimeConfigSnapshot(*f.svc, &snap);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrProtocolIncompatible));
  EXPECT_EQ(st.error().message(),
            "agentsvc: protocol incompatible: client and server share no common protocol "
            "version: client [0,3] server [4,5]");
  // The compatibility check has to come before any setting is stored: the inline size of 1'000
  // must not show up here, and no event may be sent.
  EXPECT_EQ(ServiceTestAccess::CurrentRuntimeConfig(*f.svc), RuntimeTransferConfig{});
  EXPECT_EQ(ServiceTestAccess::Capabilities(*f.svc), before_caps);
  EXPECT_EQ(f.reattach->Snapshot().status, "disabled");
  EXPECT_TRUE(f.reattach->Snapshot().last_reason.empty());
  EXPECT_TRUE(f.app.events.empty());
  // A null snapshot is accepted as nothing to do.
  EXPECT_TRUE(ServiceTestAccess::ApplyRuntimeConfigSnapshot(*f.svc, nullptr));
}

TEST(FrameGatingTest, RefusalIsReportedAndTheFrameKindNamed) {
  SnapshotFixture f;
  // Before any snapshot arrives the service goes by the capabilities it starts with, and these
  // admit this frame.
  EXPECT_TRUE(ServiceTestAccess::ServerFrameNegotiated(*f.svc, "TransportStatus"));
  // The call reports the refusal whatever the service has negotiated; deciding whether a frame is
  // allowed is left to ServerFrameNegotiated.
  ServiceTestAccess::RejectUnnegotiatedServerFrame(*f.svc, "DataChunk");
  Json e = LastEvent(f.app, "diag:protocol");
  EXPECT_EQ(e["frame"], "DataChunk");
  EXPECT_EQ(e["action"], "dropped");
  EXPECT_EQ(e["reason"], "capability_not_negotiated");
}

TEST(DataIDTest, SanitizeKeepsSafeCharactersOnly) {
  // Each character outside the permitted set becomes one dash, counted by character and not by
  // byte: the two-byte é gives one dash, so "a /éz" turns into "a---z". Bytes that are not valid
  // UTF-8 give one dash each. A blank id becomes "call", so the result is never empty.
  const std::pair<std::string, std::string> cases[] = {
      {"", "call"},
      {" \t", "call"},
      {"call_1-A", "call_1-A"},
      {"a /\xc3\xa9z", "a---z"},
      {"x\xff\xfey", "x--y"},
      {"\xe2\x9c\x93", "-"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SanitizeDataID(in), want) << in;
}

// Builds a well-formed chunk by default, with the final flag set on index total - 1 and the
// matching hash. A given sha other than "auto" is passed on unchanged, so a test can send a wrong
// or blank one.
v1::DataChunk Chunk(const std::string& id, int index, int total, const std::string& payload,
                    const std::string& sha = "auto") {
  v1::DataChunk c;
  c.set_data_id(id);
  c.set_index(index);
  c.set_total(total);
  c.set_final(index == total - 1);
  c.set_payload(payload);
  c.set_sha256(sha == "auto" ? SHA256Hex(payload) : sha);
  return c;
}

struct SentAck {
  std::string id;
  bool ok;
  std::string code;
};

// Returns the acknowledgements sent since the last call, in order. It empties the stream as it
// goes, so each call sees only new ones; frames of other kinds are dropped as well.
std::vector<SentAck> Acks(RecordingStream& stream) {
  std::lock_guard lock(stream.mu);
  std::vector<SentAck> out;
  for (const auto& f : stream.sent) {
    if (f.has_data_ack()) {
      out.push_back({f.data_ack().data_id(), f.data_ack().ok(), f.data_ack().error_code()});
    }
  }
  stream.sent.clear();
  return out;
}

TEST(InboundChunksTest, StatelessChecksRefuseWithTheirCode) {
  auto svc = Service::New("");
  RecordingStream stream;
  // The hash in upper-case hex, which must be accepted like the usual lower-case form.
  std::string upper = SHA256Hex("x");
  for (char& c : upper) c = static_cast<char>(toupper(c));
  struct Case {
    v1::DataChunk chunk;
    std::string code;  // empty: accepted and acknowledged
    // Whether the refusal is kept under the id, so that a later take returns its code. The
    // over-long id is not kept and reads as never received.
    bool remembered;
  };
  v1::DataChunk not_final = Chunk("f", 0, 1, "x");
  not_final.set_final(false);
  // Each refused row breaks one rule: an id of 257 bytes, a total of 4'097, an index equal to the
  // total, a last chunk without its final flag, an empty payload, a foreign hash. In the last row
  // the hash is blank, which means there is nothing to compare, and the chunk is accepted.
  const Case cases[] = {
      {Chunk(std::string(257, 'i'), 0, 1, "x"), "INVALID_DATA_ID", false},
      {Chunk("t", 0, 4'097, "x"), "INVALID_TOTAL", true},
      {Chunk("i", 2, 2, "x"), "INVALID_INDEX", true},
      {not_final, "INVALID_FINAL", true},
      {Chunk("e", 0, 1, ""), "EMPTY_CHUNK", true},
      {Chunk("s", 0, 1, "x", SHA256Hex("y")), "SHA256_MISMATCH", true},
      {Chunk("u", 0, 1, "x", upper), "", false},
      {Chunk("n", 0, 1, "x", " "), "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chunk.data_id().substr(0, 8));
    // A refused chunk is still a success for the caller: the refusal travels in the
    // acknowledgement, and the stream goes on.
    ASSERT_TRUE(ServiceTestAccess::HandleServerDataChunk(*svc, stream, &c.chunk));
    auto acks = Acks(stream);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].ok, c.code.empty());
    EXPECT_EQ(acks[0].code, c.code);
    auto taken = ServiceTestAccess::TakeInboundData(*svc, c.chunk.data_id());
    if (c.code.empty()) {
      EXPECT_EQ(taken.bytes, "x");
    } else {
      EXPECT_EQ(taken.reason, c.remembered ? c.code : "DATA_NOT_RECEIVED");
    }
  }
  // A chunk without a data id gets no answer.
  v1::DataChunk blank = Chunk(" ", 0, 1, "x");
  // Without an id there is nothing an acknowledgement could refer to, so the chunk is dropped
  // silently.
  ASSERT_TRUE(ServiceTestAccess::HandleServerDataChunk(*svc, stream, &blank));
  EXPECT_TRUE(Acks(stream).empty());
}

TEST(InboundChunksTest, TransferIsAssembledInOrderAndHandedOutOnce) {
  auto svc = Service::New("");
  RecordingStream stream;
  // The chunks arrive out of order and index 0 comes twice with the same payload. The repeat is
  // ignored, and one acknowledgement is sent once all three are there, not one for each chunk.
  for (int index : {2, 0, 0, 1}) {
    auto c = Chunk("d", index, 3, std::string(1, static_cast<char>('a' + index)));
    ASSERT_TRUE(ServiceTestAccess::HandleServerDataChunk(*svc, stream, &c));
  }
  auto acks = Acks(stream);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_TRUE(acks[0].ok);
  auto again = Chunk("d", 1, 3, "b");  // a chunk of the finished transfer is acknowledged again
  ASSERT_TRUE(ServiceTestAccess::HandleServerDataChunk(*svc, stream, &again));
  ASSERT_EQ(Acks(stream).size(), 1u);
  EXPECT_EQ(ServiceTestAccess::TakeInboundData(*svc, "d").bytes, "abc");
  // Taking the data removes it, so a second take finds nothing.
  EXPECT_EQ(ServiceTestAccess::TakeInboundData(*svc, "d").reason, "DATA_NOT_RECEIVED");

  // A conflicting duplicate refuses the transfer; later chunks keep the first code.
  auto first = Chunk("c", 0, 2, "a");
  auto conflict = Chunk("c", 0, 2, "z");
  auto later = Chunk("c", 1, 2, "b");
  auto changed_total = Chunk("c", 0, 3, "a");
  // Four chunks bring three answers. The first only opens the transfer, the second differs from it
  // at the same index, and the last two meet a transfer that is already refused.
  for (auto* c : {&first, &conflict, &later, &changed_total}) {
    ASSERT_TRUE(ServiceTestAccess::HandleServerDataChunk(*svc, stream, c));
  }
  acks = Acks(stream);
  ASSERT_EQ(acks.size(), 3u);
  EXPECT_EQ(acks[0].code, "CHUNK_CONFLICT");
  EXPECT_EQ(acks[1].code, "TRANSFER_REJECTED");
  EXPECT_EQ(acks[2].code, "TRANSFER_REJECTED");
  // The reason kept is the first one, not the TRANSFER_REJECTED sent for the chunks that followed.
  EXPECT_EQ(ServiceTestAccess::TakeInboundData(*svc, "c").reason, "CHUNK_CONFLICT");
  // Forgotten once taken: the id starts afresh.
  ASSERT_TRUE(ServiceTestAccess::HandleServerDataChunk(*svc, stream, &first));
  // The id was just opened afresh with a total of 2, so a chunk that claims 3 is refused for its
  // total.
  ASSERT_TRUE(ServiceTestAccess::HandleServerDataChunk(*svc, stream, &changed_total));
  acks = Acks(stream);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].code, "TOTAL_MISMATCH");
  // Still being assembled: not handed out, not disturbed.
  auto partial = Chunk("p", 0, 2, "a");
  ASSERT_TRUE(ServiceTestAccess::HandleServerDataChunk(*svc, stream, &partial));
  // Asking for an unfinished transfer must leave its chunks in place; the second half below
  // completes it to "ab".
  EXPECT_EQ(ServiceTestAccess::TakeInboundData(*svc, "p").reason, "DATA_NOT_RECEIVED");
  auto rest = Chunk("p", 1, 2, "b");
  ASSERT_TRUE(ServiceTestAccess::HandleServerDataChunk(*svc, stream, &rest));
  EXPECT_EQ(ServiceTestAccess::TakeInboundData(*svc, "p").bytes, "ab");
}

TEST(InboundChunksTest, TransferAboveTheArtifactLimitIsRefused) {
  auto svc = Service::New("");
  RecordingStream stream;
  const std::string mib(1 << 20, 'a');
  // Ten chunks of 1 MiB fill the default limit of 10'485'760 bytes exactly, and the single byte of
  // the eleventh goes over it. Only that last chunk is answered, with the refusal.
  for (int i = 0; i < 11; ++i) {
    auto c = Chunk("big", i, 11, i == 10 ? std::string("a") : mib);
    ASSERT_TRUE(ServiceTestAccess::HandleServerDataChunk(*svc, stream, &c));
  }
  auto acks = Acks(stream);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].code, "TRANSFER_TOO_LARGE");
  EXPECT_EQ(ServiceTestAccess::TakeInboundData(*svc, "big").reason, "TRANSFER_TOO_LARGE");
}

TEST(OutboundTest, NoAckSendCutsChunksAndTheReportListsWhatIsInFlight) {
  auto svc = Service::New("");
  RecordingStream stream;
  const std::string payload(1'000'000, 'p');
  // Nobody acknowledges this upload, so "zz" stays listed as in flight after the send has
  // returned.
  ASSERT_TRUE(ServiceTestAccess::SendDataChunksContextNoAck(*svc, base::Context::Background(),
                                                            &stream, "zz", 0, payload));
  ASSERT_TRUE(ServiceTestAccess::MarkOutboundDataPending(*svc, "aa"));
  // An id can be in flight only once; a second mark is refused and the first stays.
  EXPECT_EQ(ServiceTestAccess::MarkOutboundDataPending(*svc, "aa").error().message(),
            "data transfer aa is already pending");
  ServiceTestAccess::SendClientErrorReport(*svc, &stream, "STREAM_RESET", "reset", "call-1");
  std::vector<size_t> sizes;
  std::vector<std::string> pending;
  {
    std::lock_guard lock(stream.mu);
    // The report and the chunks went to the same stream, so one pass picks out both.
    for (const auto& f : stream.sent) {
      if (f.has_data_chunk()) {
        sizes.push_back(f.data_chunk().payload().size());
        EXPECT_EQ(f.data_chunk().final(), f.data_chunk().index() == 3);
        EXPECT_EQ(f.data_chunk().sha256(), SHA256Hex(f.data_chunk().payload()));
      }
      if (f.has_client_error_report()) {
        EXPECT_EQ(f.client_error_report().last_call_id(), "call-1");
        for (const auto& id : f.client_error_report().pending_data_ids()) pending.push_back(id);
      }
    }
  }
  // The payload is cut at the default chunk size: three times 262'144 is 786'432, which leaves
  // 213'568 for the last chunk.
  EXPECT_EQ(sizes, (std::vector<size_t>{262'144, 262'144, 262'144, 213'568}));
  // The ids are listed in sorted order, although "zz" was registered first.
  EXPECT_EQ(pending, (std::vector<std::string>{"aa", "zz"}));

  // A failed send leaves nothing in flight.
  {
    std::lock_guard lock(stream.mu);
    stream.fail = true;
  }
  // The id is registered for the send and has to be released when the send fails, otherwise it
  // could not be used again.
  EXPECT_FALSE(ServiceTestAccess::SendDataChunksContextNoAck(*svc, base::Context::Background(),
                                                             &stream, "f", 0, "x"));
  EXPECT_EQ(ServiceTestAccess::PendingOutboundDataIDs(*svc),
            (std::vector<std::string>{"aa", "zz"}));
  // The stream still fails at this point, so this message shows that the id is checked before
  // anything is sent.
  EXPECT_EQ(ServiceTestAccess::SendDataChunksContextNoAck(*svc, base::Context::Background(),
                                                          &stream, " ", 0, "x")
                .error()
                .message(),
            "invalid data_id");
}

TEST(DataAckTest, RefusalCodesAreClassified) {
  // Codes are trimmed and compared without regard to case. A code that is not known as temporary,
  // the empty one included, counts as fatal, so the upload is not repeated for it.
  const std::pair<const char*, DataAckNegativeClass> cases[] = {
      {" busy ", DataAckNegativeClass::kRetryable},
      {"TOO_MANY_TRANSFERS", DataAckNegativeClass::kRetryable},
      {"temporary_unavailable", DataAckNegativeClass::kRetryable},
      {"SHA256_MISMATCH", DataAckNegativeClass::kFatal},
      {"", DataAckNegativeClass::kFatal},
  };
  for (const auto& [code, want] : cases) {
    v1::DataAck ack;
    ack.set_error_code(code);
    EXPECT_EQ(ClassifyDataAckNegative(&ack), want) << code;
  }
  EXPECT_EQ(ClassifyDataAckNegative(nullptr), DataAckNegativeClass::kFatal);
  DataAckNegativeError empty{"d", 2, "", "", DataAckNegativeClass::kFatal, false};
  EXPECT_EQ(empty.Text(), "data transfer d rejected with ack UNKNOWN on attempt 2");
  EXPECT_EQ(DataTransferAckTimeout({"d", 1, std::chrono::seconds(30)}).Text(),
            "data transfer d ack timeout after 30s on attempt 1");
  // A refusal is recognised by the error it wraps and not by its wording: it is found beneath an
  // outer message, while a plain error with similar text does not match.
  EXPECT_TRUE(IsDataUploadAckFailure(base::Error::Wrap("x", empty.ToError())));
  EXPECT_FALSE(IsDataUploadAckFailure(base::Error::New("data transfer d rejected")));
}

TEST(DataAckTest, PolicyDefaultsAndBackoff) {
  auto p = DataAckRetryPolicy{}.WithDefaults();
  EXPECT_EQ(p.ack_timeout, std::chrono::seconds(30));
  EXPECT_EQ(p.max_attempts, 3);
  EXPECT_EQ(p.Backoff(1), std::chrono::milliseconds(100));
  // With the defaults the pause does not grow: the third is as long as the first.
  EXPECT_EQ(p.Backoff(3), std::chrono::milliseconds(100));
  // The pause doubles with each attempt up to the maximum: 10, 20 and 40 ms, and then 50 instead
  // of 80.
  DataAckRetryPolicy growing;
  growing.initial_backoff = std::chrono::milliseconds(10);
  growing.max_backoff = std::chrono::milliseconds(50);
  growing = growing.WithDefaults();
  EXPECT_EQ(growing.Backoff(2), std::chrono::milliseconds(20));
  EXPECT_EQ(growing.Backoff(3), std::chrono::milliseconds(40));
  EXPECT_EQ(growing.Backoff(4), std::chrono::milliseconds(50));
}

TEST(DataAckTest, ManagerRoutesAcksAndBoundsItsTransfers) {
  auto m = NewDataAckManager({});
  auto t = m->StartDataAckTransfer("d", "payload", 0);
  ASSERT_TRUE(t);
  EXPECT_EQ(m->StartDataAckTransfer("d", "x", 0).error().message(),
            "data transfer d is already waiting for ack");
  v1::DataAck ack;
  ack.set_data_id("d");
  ack.set_ok(true);
  // The acknowledgement arrives before anything was sent. It is kept for the waiting transfer, so
  // a second one for the same id is a duplicate, which is a different error from an id nobody
  // registered.
  EXPECT_TRUE(m->HandleDataAck(&ack));
  auto dup = m->HandleDataAck(&ack);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(base::Is(dup.error(), kErrDataAckDuplicate));
  EXPECT_EQ(dup.error().message(), "data ack is duplicate: d");
  ack.set_data_id("other");
  auto unknown = m->HandleDataAck(&ack);
  EXPECT_TRUE(base::Is(unknown.error(), kErrDataAckUnknownID));
  // "d" is acknowledged but still registered until its sender has run, so it counts: with these 63
  // the limit of 64 is reached and the next one is refused.
  for (int i = 1; i < 64; ++i) ASSERT_TRUE(m->StartDataAckTransfer(std::to_string(i), "x", 0));
  EXPECT_EQ(m->StartDataAckTransfer("65th", "x", 0).error().message(),
            "too many data transfers are waiting for ack");
  // The early acknowledgement answers the first attempt; the transfer then unregisters.
  int sends = 0;
  auto st = (*t)->SendChunksAndWaitForAck(base::Context::Background(),
                                          [&](const base::Context&, std::vector<v1::DataChunk>&) {
                                            ++sends;
                                            return base::Ok();
                                          });
  EXPECT_TRUE(st);
  EXPECT_EQ(sends, 1);
  // Of the 64 transfers only "d" has ended, which frees both its place and its id for the
  // registration below.
  EXPECT_EQ(m->WaitingForTesting(), 63u);
  EXPECT_TRUE(m->StartDataAckTransfer("d", "x", 0));
}

// Tells the test when the first frame went out.
class FirstSendStream : public RecordingStream {
 public:
  base::Status Send(const v1::ClientFrame&) override {
    // A promise can be set only once and throws on a second attempt, so sends after the first must
    // not reach set_value.
    std::call_once(once, [this] { sent.set_value(); });
    return base::Ok();
  }
  std::once_flag once;
  // Hides the frame list of the same name in the base class; this stream records no frames.
  std::promise<void> sent;
};

TEST(DataAckTest, CancelDuringThePauseEndsTheUploadAndClearsTheFlight) {
  auto svc = Service::New("");
  RecordingStream stream;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  DataAckRetryPolicy policy;
  // No acknowledgement will come, so the first attempt times out after 1 ms and the upload enters
  // its pause before the retry.
  policy.ack_timeout = std::chrono::milliseconds(1);
  policy.initial_backoff = std::chrono::hours(1);
  // The manager carries the retry policy, so it has to be in place before the upload starts.
  ServiceTestAccess::SetDataAckManager(*svc, NewDataAckManager(policy));
  FirstSendStream first;
  // The upload blocks, so it runs on a thread of its own. The context is copied into the task,
  // which then shares its cancellation with the one held here.
  auto upload = std::async(std::launch::async, [&, c = ctx] {
    return ServiceTestAccess::SendDataChunksContext(*svc, c, &first, "d", 0, "payload");
  });
  // The pause is an hour long: the upload ends only by the cancel.
  first.sent.get_future().wait();
  cancel();
  auto st = upload.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::kCanceled)) << st.error().message();
  EXPECT_TRUE(ServiceTestAccess::PendingOutboundDataIDs(*svc).empty());

  // Not negotiated: nothing is sent or registered.
  auto caps = ClientAgentProtocolCapabilities();
  caps.data_upload = false;
  ServiceTestAccess::SetCapabilities(*svc, caps);
  {
    std::lock_guard lock(stream.mu);
    stream.sent.clear();
  }
  // The capability is checked before the id is registered or a chunk is cut.
  EXPECT_EQ(ServiceTestAccess::SendDataChunksContext(*svc, base::Context::Background(), &stream,
                                                     "e", 0, "x")
                .error()
                .message(),
            "server did not negotiate data_upload");
  std::lock_guard lock(stream.mu);
  EXPECT_TRUE(stream.sent.empty());
}

TEST(ToolResultTest, WithoutUploadTheOutputIsCappedAndValidUTF8) {
  auto svc = Service::New("");
  auto caps = ClientAgentProtocolCapabilities();
  caps.data_upload = false;
  ServiceTestAccess::SetCapabilities(*svc, caps);
  RecordingStream stream;
  // Three-byte characters: the cap falls inside one, which is left out whole.
  std::string big;
  while (big.size() < 70'000) big += "\xe2\x9c\x93";
  auto r = ServiceTestAccess::BuildToolResult(*svc, base::Context::Background(), &stream, "c1",
                                              true, big, "", false);
  ASSERT_TRUE(r);
  // 65'535 bytes are 21'845 whole characters of three bytes; one byte more would begin a character
  // that does not fit.
  EXPECT_EQ(r->output().size(), 65'535u);
  EXPECT_TRUE(r->truncated());
  // Size and hash describe the output as sent, after the cut, so the receiver can check what it
  // got.
  EXPECT_EQ(r->output_size_bytes(), 65'535);
  EXPECT_EQ(r->output_sha256(), SHA256Hex(r->output()));
  EXPECT_FALSE(r->has_output_ref());

  // Each invalid byte becomes a replacement character of its own, so two bytes grow to six. That
  // is a repair and not a cut, hence truncated stays false.
  auto bad = ServiceTestAccess::BuildToolResult(*svc, base::Context::Background(), &stream, "c2",
                                                false, "ok\xff\xfe", "E", false);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->output(), "ok\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_FALSE(bad->truncated());
  EXPECT_EQ(bad->media_type(), "text/plain; charset=utf-8");
  std::string wire;
  EXPECT_TRUE(bad->SerializeToString(&wire));
  std::lock_guard lock(stream.mu);
  // Without data_upload the whole result travels inline, so building it must not put a chunk on
  // the stream.
  EXPECT_TRUE(stream.sent.empty());
}

TEST(ToolResultTest, CancelledContextBuildsNothing) {
  auto svc = Service::New("");
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  // The cancelled context is noticed before the stream is needed, which is why a null stream will
  // do here. The caller gets the cancellation as an error, not a result that reports a failure.
  auto r = ServiceTestAccess::BuildToolResult(*svc, ctx, nullptr, "c", true, "out", "", false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::kCanceled));
  // Only a failed upload acknowledgement is turned into a tool result. For a plain error such as a
  // closed stream there is none, and the caller has to deal with the error itself.
  EXPECT_FALSE(UploadFailureToolResult("c", base::Error::New("stream closed")));
}

}  // namespace
}  // namespace fenwyr::agentsvc
