#pragma once

// Questions the agent puts to the user: normalised into one fixed shape for the interface, and
// the one-answer slot a waiting question listens on.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/services/agentsvc/toolrun/scope.h"

namespace fenwyr::agentsvc {

struct AskQuestionOption {
  std::string label;
  std::string description;
  std::string preview;
  std::string value;
  bool selected = false;
  bool default_select = false;
};

struct AskQuestionPayload {
  std::string question;
  std::string header;
  std::string description;
  bool multi_select = false;
  bool allow_other = false;
  std::string other_label;
  std::string placeholder;
  std::vector<AskQuestionOption> options;
};

// Empty texts, false flags and an empty option list are left out.
void to_json(base::Json& j, const AskQuestionOption& o);
void to_json(base::Json& j, const AskQuestionPayload& q);

struct AskDecision {
  std::string call_id;
  std::string answers;
};

// The questions the model wrote (a JSON array of objects) in the interface's shape.
base::Result<std::vector<AskQuestionPayload>> NormalizeAskQuestions(std::string_view raw);

// No answer came within the ask time-out. Compared by identity.
using toolrun::kErrPendingInteractionTimedOut;

// The answer slot of one waiting question. It keeps the first answer offered.
class PendingAsk {
 public:
  // False when an answer is held already; never blocks.
  bool Offer(AskDecision decision);

  enum class Outcome { kAnswered, kTimedOut, kContextDone };
  // Waits for an answer, the end of `ctx` or `deadline` (none: no time-out), whichever comes first.
  Outcome Wait(const base::Context& ctx, std::optional<base::Clock::time_point> deadline,
               AskDecision* answer);

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::optional<AskDecision> answer_ GUARDED_BY(mu_);
};

}  // namespace fenwyr::agentsvc
