#pragma once

// The questions one record's agent puts to the user while a tool call waits for the answer.
//
// Owns: the questions waiting for an answer here (ask id -> its answer slot) and the questions
// whose wait the stream's failure ended (ask id -> the service's tool call id), whose answer is
// queued for the reattach. `mu_` guards both and is never held while an event is emitted, the
// transport is used or a question is waited for. Reaches the record through QuestionHost (its
// live session, the ask time-out, the other live sessions); the events and the transport are
// the record's owners, held directly.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/services/agentsvc/neighbours.h"
#include "internal/tools/tool_result.h"

namespace fenwyr::agentsvc {

class EventEmitter;
namespace transport {
class Transport;
}  // namespace transport

// The record's side.
class QuestionHost {
 public:
  virtual ~QuestionHost() = default;
  // The record's live session; null for the root record. Set before the record is shared.
  virtual LiveSession* Live() = 0;
  // How long a question waits for its answer; none: without end.
  virtual std::optional<std::chrono::nanoseconds> AskTimeout() = 0;
  // An answer to a question no longer waiting here, for the live sessions; fails without them.
  virtual base::Status AskLiveSessions(const std::string& call_id, const std::string& answers) = 0;
};

class Questions {
 public:
  Questions(std::unique_ptr<QuestionHost> host, EventEmitter& events,
            std::shared_ptr<transport::Transport> transport)
      : host_(std::move(host)), events_(events), transport_(std::move(transport)) {}
  Questions(const Questions&) = delete;
  Questions& operator=(const Questions&) = delete;

  // The stream has failed while a service tool call is running on this thread: a question it
  // asks is shown anyway and answered after the reattach.
  bool OutlivesStream();
  // Shows "diag:ask" and waits for the answer, the end of `ctx` or the ask time-out
  // (kErrPendingInteractionTimedOut). An empty answer is returned as "{}".
  base::Result<std::string> RequestUserChoice(const base::Context& ctx,
                                              const std::string& raw_questions) EXCLUDES(mu_);
  // An answer for a question waiting here only.
  base::Status RespondLocal(const std::string& call_id, const std::string& answers) EXCLUDES(mu_);
  // To the question waiting here, else queued while the stream is down, else routed to the live
  // session the question belongs to.
  base::Status Respond(const std::string& call_id, const std::string& answers) EXCLUDES(mu_);
  // A new session's stream: the questions the last one's failure ended are gone with it.
  void ForgetEndedByStreamLoss() EXCLUDES(mu_);
  // A question the stream's failure ended: `ask_id` on screen, `service_call_id` its tool call.
  void NoteEndedByStreamLoss(std::string ask_id, std::string service_call_id) EXCLUDES(mu_);

 private:
  const std::unique_ptr<QuestionHost> host_;
  EventEmitter& events_;
  const std::shared_ptr<transport::Transport> transport_;
  base::Mutex mu_;
  std::map<std::string, std::shared_ptr<PendingAsk>> pending_ GUARDED_BY(mu_);
  std::map<std::string, std::string> ended_by_stream_loss_ GUARDED_BY(mu_);
};

// The "ask_user_question" runtime tool; `args_json` holds "questions". Waits for the answer. In
// an unattended run nobody answers: refused at once.
tools::ToolResult AskUserQuestionTool(Questions& questions, const base::Context& ctx,
                                      const std::string& args_json, bool unattended);

}  // namespace fenwyr::agentsvc
