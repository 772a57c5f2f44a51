#pragma once

// Memory of the service's recent canonical events of one run: an exact repeat is dropped, an
// event that reuses another's key, sequence or id with other content is refused, and sequences
// only grow within a run.

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>

#include "fenwyr/v1/diagnosis.pb.h"

namespace fenwyr::agentsvc {

inline constexpr size_t kCanonicalDedupWindow = 2048;

std::string CanonicalDedupKey(const v1::EventEnvelopeV1& e);
std::string CanonicalRunSeqKey(std::string_view run_id, uint64_t sequence);
std::string CanonicalRunEventKey(std::string_view run_id, std::string_view event_id);
// SHA-256 of the envelope's deterministic encoding, lower-case hex.
std::string CanonicalEventDigest(const v1::EventEnvelopeV1& e);

// Not locked: the service's lock guards it.
class CanonicalEventDeduplicator {
 public:
  enum class Verdict { kAccept, kDuplicate, kReject };
  struct Outcome {
    Verdict verdict = Verdict::kAccept;
    std::string reason;
  };
  Outcome Check(const v1::EventEnvelopeV1* e);

 private:
  struct Seen {
    std::string run_id;
    uint64_t sequence = 0;
    std::string event_id;
    std::string digest;
  };
  void Clear();

  std::string active_run_id_;
  std::deque<std::string> order_;
  std::map<std::string, Seen> by_key_;
  std::map<std::string, std::string> by_run_seq_;
  std::map<std::string, std::string> by_run_event_;
  std::map<std::string, uint64_t> last_sequence_;
};

}  // namespace fenwyr::agentsvc
