#pragma once

// User hooks: one agent event bound to one action, a shell command on this computer or an HTTP
// webhook. This package holds the hook record and its validation, the event a hook receives,
// the executor that runs one hook once under its time-out, and the redaction that strips
// credential-like values from an event before any hook sees it. It stores nothing and starts
// nothing by itself.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "internal/base/context.h"

namespace fenwyr::connect {
class HTTPClient;
}

namespace fenwyr::hooks {

// The six event names, in their fixed order; compared exactly.
inline constexpr std::string_view kSessionStart = "session_start";
inline constexpr std::string_view kSessionEnd = "session_end";
inline constexpr std::string_view kPreToolCall = "pre_tool_call";
inline constexpr std::string_view kPostToolCall = "post_tool_call";
inline constexpr std::string_view kAuthzRequest = "authz_request";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kEventTypes[] = {kSessionStart, kSessionEnd,   kPreToolCall,
                                                   kPostToolCall, kAuthzRequest, kError};
bool ValidEventType(std::string_view event);

inline constexpr std::string_view kActionCommand = "command";
inline constexpr std::string_view kActionWebhook = "webhook";

// Captured command output and read webhook bodies stop here.
inline constexpr size_t kOutputLimit = 8192;
// They are read this far past the limit and redacted before the cut, so that a secret the limit
// falls into is still recognised whole and shows no part of itself.
inline constexpr size_t kRedactLookahead = 1024;
inline constexpr int64_t kDefaultTimeoutMs = 10000;
inline constexpr int64_t kMaxTimeoutMs = 60000;
// Between the polite stop of a timed-out command's process group and its kill: time for a
// command that tidies up when asked to stop.
inline constexpr std::chrono::milliseconds kStopGrace{1500};

struct Hook {
  std::string id;
  std::string name;
  std::string event;
  std::string action;
  std::string command;
  std::string url;
  bool enabled = false;
  int64_t timeout_ms = 0;  // 0 or less: the default
};

// Trims the name, command and URL in place and checks the hook: empty when it is valid, else
// one message for the user.
std::string Normalize(Hook& hook);

// The time-out a hook runs under: its own up to a minute, else ten seconds.
std::chrono::milliseconds EffectiveTimeout(int64_t timeout_ms);

// What a hook receives. `payload` is a JSON object or null (absent); nlohmann's object keeps its
// keys in byte order, as they are written.
struct Event {
  std::string type;
  nlohmann::json payload;
  int64_t at = 0;  // Unix ms; 0 is replaced by the current time when the hook runs
};
// {"type":…,"payload":…,"at":…}, compact.
std::string EventJSON(const Event& event);

struct ExecutionResult {
  std::string hook_id;
  std::string hook_name;
  std::string event;
  std::string action;
  int64_t started_at = 0;
  int64_t duration_ms = 0;
  int exit_code = 0;
  int http_status = 0;
  bool timed_out = false;
  bool success = false;
  std::string output_summary;
  std::string error_message;
};

// A redacted copy: the value of every credential-like key becomes "[REDACTED]" whatever it
// held, at any depth (objects inside lists too), and every other text value is masked where it
// carries a recognisable secret. Null gives null; a value that is not an object is returned as
// it is. The input is never changed.
nlohmann::json RedactPayload(const nlohmann::json& payload);
bool IsSensitiveKey(std::string_view key);

// Bytes up to a limit, and whether some were dropped. Not synchronised.
class BoundedBuffer {
 public:
  explicit BoundedBuffer(int64_t limit) : limit_(limit) {}
  // Appends what fits of `text` (a character may be cut); with a limit of 0 or less, all of it.
  void WriteString(std::string_view text);
  const std::string& str() const { return buf_; }
  bool truncated() const { return truncated_; }

 private:
  int64_t limit_;
  std::string buf_;
  bool truncated_ = false;
};

// `text` redacted, then cut to kOutputLimit bytes (a character may be cut); `*cut` is set when
// that dropped something.
std::string RedactedHead(std::string_view text, bool* cut);

// The current Unix time in milliseconds.
int64_t NowUnixMs();

// Runs hooks. Safe to use from many threads at once.
class Executor {
 public:
  // `http` sends the webhooks; null fails every webhook.
  explicit Executor(std::shared_ptr<connect::HTTPClient> http) : http_(std::move(http)) {}

  // Runs `hook` once for `event`; every failure is in the result. `ctx` ends the run early; only
  // the hook's own time-out bounds it otherwise.
  ExecutionResult Execute(const base::Context& ctx, const Hook& hook, Event event) const;

 private:
  void RunWebhook(const base::Context& ctx, const Hook& hook, const std::string& body,
                  ExecutionResult& result) const;
  std::shared_ptr<connect::HTTPClient> http_;
};

// The command action: the command line through the system shell in a process group of its own,
// the event JSON on standard input and in FENWYR_HOOK_EVENT. Fills exit code, output and error.
void RunCommand(const base::Context& ctx, const std::string& command, const std::string& event_json,
                ExecutionResult& result);

}  // namespace fenwyr::hooks
