#pragma once

// Whole sessions against the fake service, each broken once at a random point of its script, and
// what the client made of them: completed or interrupted, and whether every server event reached
// the interface and the local history exactly once and in order.
//
// The service's script sends numbered units, a text delta "[n]" followed by the canonical server
// event of sequence n that commits it. The stream breaks before a random unit (or before the
// capability snapshot, the grant or the end); the reattached stream replays from the sequence the
// client's reattach request names, with some units arriving before the snapshot, so that they
// are buffered and must be handed over first. Text deltas carry no sequence of their own, which
// is why a break falls between units and never between a delta and its event.

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace fenwyr::agentsvc::reliability {

enum class BreakKind {
  kUnavailable,      // the service ends the stream with "unavailable"
  kDropStream,       // the HTTP/2 stream is reset
  kDropConnection,   // the HTTP/2 connection is reset
  kCut,              // half a frame arrives, then the stream is reset
};
inline constexpr BreakKind kBreakKinds[] = {BreakKind::kUnavailable, BreakKind::kDropStream,
                                            BreakKind::kDropConnection, BreakKind::kCut};
std::string_view BreakName(BreakKind kind);

enum class ReattachKind {
  kConfirm,           // the first attempt is confirmed
  kRetryThenConfirm,  // the first attempt's stream breaks after some replayed frames
  kRejected,          // the service refuses the reattach for good
};
inline constexpr ReattachKind kReattachKinds[] = {
    ReattachKind::kConfirm, ReattachKind::kRetryThenConfirm, ReattachKind::kRejected};
std::string_view ReattachName(ReattachKind kind);

struct Plan {
  int units = 8;
  // Where the first stream breaks: 0 before the capability snapshot, 1 before the grant,
  // 2 + i before unit i + 1, units + 2 before the end.
  int break_at = 0;
  BreakKind kind = BreakKind::kUnavailable;
  // The reattached stream sends its snapshot before this unit; earlier units the client lacks
  // arrive while it waits for the confirmation.
  int snapshot_before = 1;
  // The service pauses before the break, so that what it sent has reached the client; without
  // the pause a reset may take the last frames with it.
  bool settle = false;
  ReattachKind reattach = ReattachKind::kConfirm;
  // The service's session id; each session has its own, as the history keys its rows by it.
  std::string server_session = "srv-1";
};
Plan RandomPlan(std::mt19937_64& rng, int units);
std::string Describe(const Plan& plan);

struct Outcome {
  std::string ending;  // "completed", "interrupted" or what else was seen
  std::string error;   // the error event's code and message, when there was one
  bool reattach_attempted = false;
  std::vector<std::string> violations;
  std::chrono::nanoseconds elapsed{};
};

// One fake service, one agent service over a fresh data directory, sessions run one after the
// other.
class Runner {
 public:
  static base::Result<std::unique_ptr<Runner>> Start();
  ~Runner();
  Outcome Run(Plan plan);

 private:
  struct State;
  explicit Runner(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

// Scripts of the streams of `plan` in the order the fake service plays them: the first stream's,
// then those of the reattach attempts.
std::vector<base::Json> Scripts(const Plan& plan);

}  // namespace fenwyr::agentsvc::reliability
