/*
 * Holds the fixed tables of event names and checks arguments against their declared types.
 * Register walks the registered table in order and hands each name and type to the caller's
 * function, while ArgumentMatches tests a JSON value against a type. The tables are constants of
 * static storage, so the returned spans and names stay valid for the whole program.
 */
#include "internal/events/registry.h"

#include <array>

#include "internal/events/update_status.h"

namespace fenwyr::events {

namespace {

using T = EventArgType;

// The size is written out: an entry too many does not compile, but one too few would leave a last
// entry with an empty name.
constexpr std::array<EventRegistration, 34> kRegistered{{
    {kTimeEvent, T::kString},
    {kCanonicalEventName, T::kString},
    {"diag:text", T::kString},
    {"diag:tool", T::kString},
    {"diag:usage", T::kString},
    {"diag:end", T::kString},
    {"diag:authz", T::kString},
    {"diag:goal", T::kString},
    {"diag:plan", T::kString},
    {"diag:queue", T::kString},
    {"diag:summary_model", T::kString},
    {"diag:terminal", T::kString},
    {"diag:tasks", T::kString},
    {"diag:review", T::kString},
    {"diag:ask", T::kString},
    {"diag:ask-respond", T::kString},
    {"diag:switch", T::kString},
    {"diag:context", T::kString},
    {"diag:error", T::kString},
    {"diag:subagent", T::kString},
    {"diag:fork", T::kString},
    {"diag:compact", T::kString},
    {"diag:snapshot", T::kString},
    {"diag:reasoning_translation", T::kString},
    {"diag:runtime_config", T::kString},
    {"diag:transport", T::kString},
    {"diag:skill_spec", T::kString},
    {"diag:data_ack", T::kString},
    {"diag:data_chunk", T::kString},
    {"diag:request", T::kString},
    {"diag:status", T::kString},
    {"diag:title", T::kString},
    {"diag:connection", T::kString},
    {kUpdateStatusEvent, T::kUpdateStatus},
}};

constexpr std::string_view kUnregisteredNames[] = {
    "diag:protocol",         "diag:ask_cancel", "diag:authz_cancel", "diag:context_summary",
    "diag:llm_stream_error", "diag:browser",    "connection:state",  "connection:restored",
    "app:storage-recovered", "app:show-window", "app:balance-low",
};

// No registered name may begin with one of these, or it would belong to both groups.
constexpr std::string_view kUnregisteredPrefixes[] = {
    "child:closed:",
    "mcp:status:",
    "subprocess:",
};

}  // namespace

// Falls back to "string", so a new enumerator needs its own branch here.
std::string_view EventArgTypeName(EventArgType type) {
  return type == EventArgType::kUpdateStatus ? "events.UpdateStatus" : "string";
}

bool ArgumentMatches(EventArgType type, const base::Json& value) {
  switch (type) {
    case EventArgType::kString:
      return value.is_string();
    case EventArgType::kUpdateStatus:
      // Runs the full decode and drops the result, so an empty object matches but the text "{}"
      // does not.
      return UpdateStatusFromJSON(value).has_value();
  }
  return false;
}

std::span<const EventRegistration> RegisteredEvents() { return kRegistered; }

std::span<const std::string_view> UnregisteredEventNames() { return kUnregisteredNames; }

std::span<const std::string_view> UnregisteredEventPrefixes() { return kUnregisteredPrefixes; }

base::Status Register(const RegisterFunc& register_event) {
  for (const EventRegistration& event : kRegistered) {
    auto st = register_event(event.name, event.type);
    // Events registered before the failure are not undone here.
    if (!st) return base::Fail(base::Error::Wrap("events: register", st.error()));
  }
  return base::Ok();
}

}  // namespace fenwyr::events
