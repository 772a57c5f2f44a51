#pragma once

// Sessions against the fake service whose client process is killed with SIGKILL around a tool
// call that appends one line to a file, then started again and reattached with the call pending.
// What must hold in every trial: the line is written at most once, and the restarted client tells
// the service the call's real outcome: its result (from a run or from the ledger), or that the
// outcome is unknown; never a second run, a fake success or silence.
//
// The client is ledger_crash_client, a program of its own over the agent service with a test
// tool chain ("append_line"), run as a child process so that the kill is a real one.
//
// Restart trials take the agent's own gate chain instead: a mutating run_command that appends the
// line waits for the user's approval, and the client is killed before the approval, after it or
// after the result. The restarted client starts a new session in the same project; the service
// names the same run, grants a reconnect to the same session and lists the call as pending, its
// arguments by reference, and sometimes sends the call again. A call killed while its approval
// waited never ran: the restarted client asks for it again (and runs it once, approved), never
// holds it pending. Any other it must never ask for nor run again: a call its ledger holds
// executed is answered with the stored result, any other with the unknown outcome.

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace fenwyr::testsupport {
class FakeService;
}  // namespace fenwyr::testsupport

namespace fenwyr::agentsvc::crash {

enum class Anchor {
  kBootstrap,   // after the client's bootstrap frames: before, during or after the call
  kResultSent,  // just after the service received the result, before the ledger records it
};

struct Plan {
  Anchor anchor = Anchor::kBootstrap;
  std::chrono::microseconds delay{0};  // from the anchor to the kill
  // The restarted client's reattached stream carries the arguments just before the snapshot
  // that lists the call, and the service then sends the call once more, inline.
  bool resend = false;
};
Plan RandomPlan(std::mt19937_64& rng);
std::string Describe(const Plan& plan);

// The moment a restart trial kills the first client.
enum class Moment {
  kBeforeApproval,  // the approval was asked and is never given
  kAfterApproval,   // given: the program may not have started yet, may run, or may be done
  kAfterResult,     // the service received the result
};

struct RestartPlan {
  Moment moment = Moment::kBeforeApproval;
  std::chrono::microseconds delay{0};  // from the moment to the kill
  bool resend = false;                 // the restarted session gets the call once more, inline
  // The first client's reconnect grant names the service's session; else it names none, and
  // nothing else does before the kill.
  bool first_named = false;
};
// Trial `i` of a seeded set: the moments, re-sends and namings go round all their combinations;
// the delay comes from `rng`.
RestartPlan RestartPlanFor(int i, std::mt19937_64& rng);
std::string Describe(const RestartPlan& plan);

struct Outcome {
  int lines = 0;                // lines the call wrote
  bool first_answered = false;  // the killed client had sent the result
  std::string answer;           // what the restarted client answered: "result", "unknown", ...
  int asked_again = 0;          // approvals the restarted client asked for
  std::vector<std::string> violations;
  // Set when a wait of the trial on the service or a client ran out or failed: which trial,
  // which step and what it waited for. The trial ended there, and the runner is fit for no more.
  std::string stopped;
};

// How long the runner waits for each answer of the fake service, and for each sign or the end of
// a client.
struct Bounds {
  std::chrono::milliseconds service = std::chrono::seconds(30);
  std::chrono::milliseconds client = std::chrono::seconds(30);
};

class Runner {
 public:
  // `client` is the path of the client program.
  static base::Result<std::unique_ptr<Runner>> Start(std::string client, Bounds bounds = {});
  ~Runner();
  // The service the trials run against, for a test that makes it fail.
  testsupport::FakeService& fake();
  Outcome Run(const Plan& plan);
  Outcome Restart(const RestartPlan& plan);

 private:
  struct State;
  explicit Runner(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace fenwyr::agentsvc::crash
