// Ask-user questions: the agent's tool asks, the interface shows "diag:ask" and answers through
// AskRespond. An answer made while the stream is down waits in the offline control queue; one for
// a live background session is routed by the live-session manager.

#include "internal/services/agentsvc/ask_user.h"

#include <chrono>

#include "internal/base/strings.h"
#include "internal/base/timeutil.h"
#include "internal/services/agentsvc/emitter.h"
#include "internal/services/agentsvc/questions.h"
#include "internal/services/agentsvc/tool_scope.h"
#include "internal/services/agentsvc/transport/offline_queue.h"
#include "internal/services/agentsvc/transport/transport.h"
#include "internal/utils/logx/logx.h"

namespace fenwyr::agentsvc {
namespace {

using base::TrimSpace;

// A text value that is not blank; the text itself is kept as written.
std::optional<std::string> Text(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  const auto& s = it->get_ref<const std::string&>();
  if (TrimSpace(s).empty()) return std::nullopt;
  return s;
}

std::string TextOr(const base::Json& obj, const char* key, std::string fallback) {
  auto v = Text(obj, key);
  return v ? *v : std::move(fallback);
}

// Each later key that holds a truth value replaces the earlier value.
bool Flag(const base::Json& obj, std::initializer_list<const char*> keys) {
  bool value = false;
  for (const char* key : keys) {
    auto it = obj.find(key);
    if (it != obj.end() && it->is_boolean()) value = it->get<bool>();
  }
  return value;
}

AskQuestionOption NormalizeOption(const base::Json& o, size_t k) {
  AskQuestionOption out;
  out.label = TextOr(o, "label", "Option " + std::to_string(k));
  out.description = TextOr(o, "description", "");
  out.preview = TextOr(o, "preview", "");
  out.value = TextOr(o, "value", out.label);
  out.selected = Flag(o, {"selected"});
  out.default_select = Flag(o, {"default", "defaultSelected"});
  return out;
}

AskQuestionPayload NormalizeQuestion(const base::Json& q, size_t n) {
  AskQuestionPayload out;
  const auto question = Text(q, "question");
  out.question = question ? *question : "question-" + std::to_string(n);
  out.header = TextOr(q, "header", question ? *question : "Question " + std::to_string(n));
  out.description = TextOr(q, "description", "");
  out.multi_select = Flag(q, {"allow_multiple", "multi_select", "multiSelect"});
  out.allow_other = Flag(q, {"allow_other", "allowOther"});
  // The label of the free-text choice only means something when that choice is offered.
  out.other_label =
      TextOr(q, "otherLabel", TextOr(q, "other_label", out.allow_other ? "Other" : ""));
  out.placeholder = TextOr(q, "placeholder", "");
  if (auto it = q.find("options"); it != q.end() && it->is_array()) {
    size_t k = 0;
    for (const auto& o : *it) {
      ++k;
      if (o.is_object()) out.options.push_back(NormalizeOption(o, k));
    }
  }
  return out;
}

int64_t UnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void to_json(base::Json& j, const AskQuestionOption& o) {
  j = base::Json::object();
  j["label"] = o.label;
  if (!o.description.empty()) j["description"] = o.description;
  if (!o.preview.empty()) j["preview"] = o.preview;
  j["value"] = o.value;
  if (o.selected) j["selected"] = true;
  if (o.default_select) j["defaultSelected"] = true;
}

void to_json(base::Json& j, const AskQuestionPayload& q) {
  j = base::Json::object();
  j["question"] = q.question;
  j["header"] = q.header;
  if (!q.description.empty()) j["description"] = q.description;
  if (q.multi_select) j["multiSelect"] = true;
  if (q.allow_other) j["allowOther"] = true;
  if (!q.other_label.empty()) j["otherLabel"] = q.other_label;
  if (!q.placeholder.empty()) j["placeholder"] = q.placeholder;
  if (!q.options.empty()) j["options"] = q.options;
}

base::Result<std::vector<AskQuestionPayload>> NormalizeAskQuestions(std::string_view raw) {
  if (TrimSpace(raw).empty()) return base::Fail("questions is required");
  auto parsed = base::ParseJSON(raw);
  if (!parsed) return base::Fail(parsed.error());
  if (!parsed->is_array()) return base::Fail("questions must be a JSON array of objects");
  std::vector<AskQuestionPayload> out;
  size_t n = 0;
  for (const auto& q : *parsed) {
    ++n;
    if (q.is_null()) {
      out.push_back(NormalizeQuestion(base::Json::object(), n));
    } else if (q.is_object()) {
      out.push_back(NormalizeQuestion(q, n));
    } else {
      return base::Fail("questions must be a JSON array of objects");
    }
  }
  return out;
}

bool PendingAsk::Offer(AskDecision decision) {
  {
    base::MutexLock lock(mu_);
    if (answer_) return false;
    answer_ = std::move(decision);
  }
  cv_.NotifyAll();
  return true;
}

PendingAsk::Outcome PendingAsk::Wait(const base::Context& ctx,
                                     std::optional<base::Clock::time_point> deadline,
                                     AskDecision* answer) {
  auto wake = ctx.OnDone([this] {
    { base::MutexLock lock(mu_); }
    cv_.NotifyAll();
  });
  base::MutexLock lock(mu_);
  for (;;) {
    if (answer_) {
      *answer = *answer_;
      return Outcome::kAnswered;
    }
    if (ctx.Done()) return Outcome::kContextDone;
    if (!deadline) {
      cv_.Wait(mu_);
    } else if (!cv_.WaitUntil(mu_, *deadline)) {
      if (answer_) continue;
      if (ctx.Done()) return Outcome::kContextDone;
      return Outcome::kTimedOut;
    }
  }
}

bool Questions::OutlivesStream() {
  return transport_->ReceiveFailed() && !CurrentToolCallID().empty();
}

base::Result<std::string> Questions::RequestUserChoice(const base::Context& ctx,
                                                       const std::string& raw_questions) {
  // A question that comes after the stream failed (the second of two sent together) is still
  // shown: its answer waits for the reattach like the first one's.
  if (ctx.Done() && !OutlivesStream()) return base::Fail(ctx.Err());
  MarkToolContextInterruptible(ctx);
  struct EndWait {
    ~EndWait() { EndToolContextWait(); }
  } end_wait;
  // The service knows the question only by its tool call; an answer that has to wait for a
  // reattach is sent as that call's result.
  const std::string service_call_id = CurrentToolCallID();

  auto pending = std::make_shared<PendingAsk>();
  std::string call_id;
  {
    base::MutexLock lock(mu_);
    // Two questions asked within the same clock tick must not share an entry.
    int64_t stamp = UnixNanos();
    do {
      call_id = "ask-" + std::to_string(stamp++);
    } while (pending_.count(call_id) != 0);
    pending_[call_id] = pending;
  }
  struct Unregister {
    Questions* owner;
    const std::string& id;
    const std::shared_ptr<PendingAsk>& mine;
    ~Unregister() {
      base::MutexLock lock(owner->mu_);
      auto it = owner->pending_.find(id);
      if (it != owner->pending_.end() && it->second == mine) owner->pending_.erase(it);
    }
  } unregister{this, call_id, pending};

  auto questions = NormalizeAskQuestions(raw_questions);
  base::Json event = base::Json::object();
  event["call_id"] = call_id;
  event["questions"] = questions ? base::Json(*questions) : base::Json::array();
  if (!TrimSpace(raw_questions).empty()) event["questions_raw"] = raw_questions;
  events_.EmitJSONEvent("diag:ask", event);

  std::optional<base::Clock::time_point> deadline;
  if (auto timeout = host_->AskTimeout()) {
    deadline = base::DeadlineAfter(*timeout);
  }
  AskDecision answer;
  const auto outcome = pending->Wait(ctx, deadline, &answer);
  if (outcome == PendingAsk::Outcome::kTimedOut) {
    events_.EmitJSONEvent("diag:ask_cancel", {{"reason", "timeout"}, {"call_id", call_id}});
    return base::Fail(kErrPendingInteractionTimedOut);
  }
  if (outcome == PendingAsk::Outcome::kContextDone || ctx.Done()) {
    // Ended with the stream: the question stays on screen and its answer waits for the reattach.
    if (transport_->ReceiveFailed() && !service_call_id.empty()) {
      base::MutexLock lock(mu_);
      ended_by_stream_loss_[call_id] = service_call_id;
    } else {
      events_.EmitJSONEvent("diag:ask_cancel",
                            {{"reason", "context_canceled"}, {"call_id", call_id}});
    }
    return base::Fail(ctx.Err());
  }
  return answer.answers.empty() ? std::string("{}") : answer.answers;
}

base::Status Questions::RespondLocal(const std::string& call_id, const std::string& answers) {
  std::shared_ptr<PendingAsk> pending;
  {
    base::MutexLock lock(mu_);
    auto it = pending_.find(call_id);
    if (it != pending_.end()) {
      pending = std::move(it->second);
      pending_.erase(it);
    }
  }
  if (pending == nullptr) return base::Fail("ask: unknown or expired call_id " + call_id);
  if (LiveSession* live = host_->Live(); live != nullptr) live->ResolvePending(call_id);
  pending->Offer({call_id, answers});
  return base::Ok();
}

base::Status Questions::Respond(const std::string& call_id, const std::string& answers) {
  if (RespondLocal(call_id, answers)) return base::Ok();
  std::string service_call_id;
  {
    base::MutexLock lock(mu_);
    auto it = ended_by_stream_loss_.find(call_id);
    if (it != ended_by_stream_loss_.end()) service_call_id = it->second;
  }
  // Only a question the stream's failure ended can be answered for later: any other id names no
  // question, and a queued answer to it would be reported applied although nothing was sent.
  if (!service_call_id.empty() && transport_->ShouldQueueOfflineControl()) {
    base::Json payload = {{"call_id", call_id}, {"answers", answers}};
    payload["tool_call_id"] = service_call_id;
    auto st = transport_->EnqueueOfflineControl(
        base::Context::Background(), transport::kControlAskResponse, call_id, payload,
        std::chrono::system_clock::now() + std::chrono::seconds(120));
    if (st) {
      base::MutexLock lock(mu_);
      ended_by_stream_loss_.erase(call_id);
      return base::Ok();
    }
    if (base::Is(st.error(), transport::kErrControlInteractionExpired)) return st;
    logx::For("agentsvc").Warn("queue ask response failed", {logx::Err(st.error())});
  }
  return host_->AskLiveSessions(call_id, answers);
}

void Questions::ForgetEndedByStreamLoss() {
  base::MutexLock lock(mu_);
  ended_by_stream_loss_.clear();
}

void Questions::NoteEndedByStreamLoss(std::string ask_id, std::string service_call_id) {
  base::MutexLock lock(mu_);
  ended_by_stream_loss_[std::move(ask_id)] = std::move(service_call_id);
}

}  // namespace fenwyr::agentsvc
