// The service's own canonical events: checked, de-duplicated and forwarded to the interface as
// "diag:event"; from the first well-formed one on, the client stops mirroring its own events and
// tells the service once per run that it follows them.

#include "internal/services/agentsvc/canonical_events.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <openssl/sha.h>

#include "internal/base/ids.h"
#include "internal/base/strings.h"
#include "internal/events/canonical_event.h"
#include "internal/events/registry.h"
#include "internal/services/agentsvc/emitter.h"
#include "internal/services/agentsvc/event_texts.h"
#include "internal/services/agentsvc/log.h"
#include "internal/services/agentsvc/text.h"
#include "internal/services/agentsvc/transport/transport.h"
#include "internal/utils/logx/logx.h"

namespace fenwyr::agentsvc {
namespace {

using base::Json;
using base::TrimSpace;

}  // namespace

std::string CanonicalDedupKey(const v1::EventEnvelopeV1& e) {
  const std::string_view run = TrimSpace(e.run_id());
  const std::string_view event = TrimSpace(e.event_id());
  const std::string_view session = TrimSpace(e.session_id());
  if (!run.empty() && !event.empty() && e.sequence() != 0) {
    return "runseqevent:" + std::string(run) + ":" + std::to_string(e.sequence()) + ":" +
           std::string(event);
  }
  if (!session.empty() && !event.empty()) {
    return "legacy:" + std::string(session) + ":" + std::string(event);
  }
  return "";
}

std::string CanonicalRunSeqKey(std::string_view run_id, uint64_t sequence) {
  run_id = TrimSpace(run_id);
  if (run_id.empty() || sequence == 0) return "";
  return std::string(run_id) + ":" + std::to_string(sequence);
}

std::string CanonicalRunEventKey(std::string_view run_id, std::string_view event_id) {
  run_id = TrimSpace(run_id);
  event_id = TrimSpace(event_id);
  if (run_id.empty() || event_id.empty()) return "";
  return std::string(run_id) + ":" + std::string(event_id);
}

std::string CanonicalEventDigest(const v1::EventEnvelopeV1& e) {
  std::string bytes;
  {
    google::protobuf::io::StringOutputStream raw(&bytes);
    google::protobuf::io::CodedOutputStream out(&raw);
    out.SetSerializationDeterministic(true);
    e.SerializeToCodedStream(&out);
  }
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), sum);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : sum) {
    hex.push_back(kHex[c >> 4]);
    hex.push_back(kHex[c & 15]);
  }
  return hex;
}

void CanonicalEventDeduplicator::Clear() {
  active_run_id_.clear();
  order_.clear();
  by_key_.clear();
  by_run_seq_.clear();
  by_run_event_.clear();
  last_sequence_.clear();
}

CanonicalEventDeduplicator::Outcome CanonicalEventDeduplicator::Check(
    const v1::EventEnvelopeV1* e) {
  if (e == nullptr) return {Verdict::kReject, "nil_event"};
  const std::string key = CanonicalDedupKey(*e);
  if (key.empty()) return {};
  const std::string run(TrimSpace(e->run_id()));
  if (!run.empty() && !active_run_id_.empty() && run != active_run_id_) Clear();
  if (!run.empty()) active_run_id_ = run;
  const std::string event_id(TrimSpace(e->event_id()));
  const std::string digest = CanonicalEventDigest(*e);
  if (auto it = by_key_.find(key); it != by_key_.end()) {
    if (it->second.digest == digest && it->second.event_id == event_id) {
      return {Verdict::kDuplicate, "duplicate"};
    }
    return {Verdict::kReject, "canonical_event_key_conflict"};
  }
  const std::string seq_key = CanonicalRunSeqKey(run, e->sequence());
  if (!seq_key.empty()) {
    if (auto it = by_run_seq_.find(seq_key); it != by_run_seq_.end() && it->second != key) {
      return {Verdict::kReject, "canonical_event_sequence_conflict"};
    }
    if (auto it = last_sequence_.find(run);
        it != last_sequence_.end() && it->second != 0 && it->second >= e->sequence()) {
      return {Verdict::kReject, "canonical_event_sequence_not_monotonic"};
    }
  }
  const std::string event_key = CanonicalRunEventKey(run, event_id);
  if (!event_key.empty()) {
    if (auto it = by_run_event_.find(event_key); it != by_run_event_.end() && it->second != key) {
      return {Verdict::kReject, "canonical_event_id_conflict"};
    }
  }
  if (!seq_key.empty()) {
    by_run_seq_[seq_key] = key;
    last_sequence_[run] = e->sequence();
  }
  if (!event_key.empty()) by_run_event_[event_key] = key;
  by_key_[key] = Seen{run, e->sequence(), event_id, digest};
  order_.push_back(key);
  while (order_.size() > kCanonicalDedupWindow) {
    auto it = by_key_.find(order_.front());
    if (it != by_key_.end()) {
      // The run's highest sequence stays, so the window never reopens an old sequence.
      by_run_seq_.erase(CanonicalRunSeqKey(it->second.run_id, it->second.sequence));
      by_run_event_.erase(CanonicalRunEventKey(it->second.run_id, it->second.event_id));
      by_key_.erase(it);
    }
    order_.pop_front();
  }
  return {};
}

base::Result<bool> EventEmitter::EmitServerEventEnvelope(const v1::EventEnvelopeV1* envelope) {
  if (envelope == nullptr) return base::Fail("canonical server event is nil");
  const std::string_view invalid = events::InvalidCanonicalIdentityField(
      envelope->thread_id(), envelope->branch_id(), envelope->run_id());
  if (!invalid.empty()) {
    EmitJSONEvent("diag:protocol", Json{{"frame", "ServerEvent"},
                                        {"action", "dropped"},
                                        {"reason", "invalid_canonical_identity"},
                                        {"field", std::string(invalid)}});
    return false;
  }
  events::ServerEventEnvelope in;
  in.schema_version = envelope->schema_version();
  in.event_id = envelope->event_id();
  in.session_id = envelope->session_id();
  in.round_no = envelope->round_no();
  in.sequence = envelope->sequence();
  in.source = envelope->source();
  in.category = envelope->category();
  in.name = envelope->name();
  in.payload_json = envelope->payload_json();
  in.metadata.insert(envelope->metadata().begin(), envelope->metadata().end());
  in.sensitive = envelope->sensitive();
  in.correlation_id = envelope->correlation_id();
  in.thread_id = envelope->thread_id();
  in.branch_id = envelope->branch_id();
  in.run_id = envelope->run_id();
  auto event = events::CanonicalEventFromServerEnvelope(
      &in, host_->Live() != nullptr ? host_->Live()->ClientID() : "");
  if (!event) return base::Fail(event.error());
  // What the interface may see of the service's payload: the same reduction as the mirror's.
  if (!envelope->sensitive() && !event->payload.is_null()) {
    event->payload = CanonicalPayload(event->name, base::WriteJSON(event->payload));
  }
  event->metadata = SanitizeErrorMetadata(event->metadata);

  CanonicalEventDeduplicator::Outcome outcome;
  {
    base::MutexLock lock(mu_);
    canonical_authoritative_ = true;
    if (canonical_seen_ == nullptr)
      canonical_seen_ = std::make_shared<CanonicalEventDeduplicator>();
    outcome = canonical_seen_->Check(envelope);
  }
  App* app = host_->AppAndRoundNo().first;
  if (outcome.verdict == CanonicalEventDeduplicator::Verdict::kDuplicate) return false;
  if (outcome.verdict == CanonicalEventDeduplicator::Verdict::kReject) {
    EmitJSONEvent("diag:protocol", Json{{"action", "dropped"},
                                        {"error", outcome.reason},
                                        {"event_id", std::string(TrimSpace(envelope->event_id()))},
                                        {"run_id", std::string(TrimSpace(envelope->run_id()))},
                                        {"sequence", envelope->sequence()}});
    return false;
  }
  host_->AdoptIdentity(event->thread_id, event->branch_id, event->run_id);
  std::string text = events::MarshalCanonicalEvent(*event);
  if (LiveSession* session = host_->Live(); session != nullptr) {
    text = session->RecordEvent(events::kCanonicalEventName, std::move(text));
  }
  if (app == nullptr) return true;
  if (auto st = app->Emit(events::kCanonicalEventName, Json(text)); !st) {
    Log().Warn("emit canonical event failed", {logx::Err(st.error())});
  }
  return true;
}

base::Status EventEmitter::AnnounceCanonicalClientEvent(transport::Transport& transport,
                                                        DiagnosisStream& stream,
                                                        const v1::EventEnvelopeV1& envelope) {
  if (!events::InvalidCanonicalIdentityField(envelope.thread_id(), envelope.branch_id(),
                                             envelope.run_id())
           .empty()) {
    return base::Ok();
  }
  const bool negotiated = transport.Capabilities().canonical_events_v1;
  uint32_t expected = 0;
  if (!negotiated || !canonical_client_event_announced_.compare_exchange_strong(expected, 1)) {
    return base::Ok();
  }
  const std::string payload = base::WriteJSON(Json{
      {"phase", "canonical_event_ready"}, {"server_schema_version", envelope.schema_version()}});
  const uint64_t seq = canonical_event_seq_.fetch_add(1) + 1;
  CanonicalIdentity ids = host_->CurrentIdentity();
  if (ids.thread_id.empty()) ids.thread_id = TrimSpace(envelope.thread_id());
  if (ids.branch_id.empty()) ids.branch_id = TrimSpace(envelope.branch_id());
  if (ids.run_id.empty()) ids.run_id = TrimSpace(envelope.run_id());
  if (!events::InvalidCanonicalIdentityField(ids.thread_id, ids.branch_id, ids.run_id).empty()) {
    return base::Ok();
  }
  const std::string session_id(TrimSpace(envelope.session_id()));
  std::string base_id = ids.run_id;
  if (base_id.empty()) base_id = session_id;
  if (base_id.empty()) base_id = base::NewID();

  v1::ClientFrame frame;
  auto* out = frame.mutable_client_event()->mutable_event();
  out->set_schema_version(1);
  out->set_event_id("client:" + base_id + ":" + std::to_string(seq));
  out->set_session_id(session_id);
  out->set_thread_id(ids.thread_id);
  out->set_branch_id(ids.branch_id);
  out->set_run_id(ids.run_id);
  out->set_round_no(envelope.round_no());
  out->set_sequence(seq);
  out->set_source("client.agentsvc");
  out->set_category("status");
  out->set_name("diag:status");
  out->set_payload_json(payload);
  out->set_correlation_id(std::string(TrimSpace(envelope.event_id())));
  if (auto st = transport.SendFrame(stream, frame); !st) {
    canonical_client_event_announced_.store(0);
    return st;
  }
  return base::Ok();
}

}  // namespace fenwyr::agentsvc
