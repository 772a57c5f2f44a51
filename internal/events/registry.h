#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace fenwyr::events {

// The type of the single argument of a registered event.
enum class EventArgType {
  kString,        // text (JSON objects travel as their text)
  kUpdateStatus,  // an UpdateStatus value
};

// "string" or "events.UpdateStatus": how the window shell names the type in its errors.
std::string_view EventArgTypeName(EventArgType type);

// Whether `value` is an argument of `type`.
bool ArgumentMatches(EventArgType type, const base::Json& value);

struct EventRegistration {
  std::string_view name;
  EventArgType type;
};

inline constexpr std::string_view kTimeEvent = "time";
inline constexpr std::string_view kCanonicalEventName = "diag:event";
inline constexpr std::string_view kUpdateStatusEvent = "client:update:status";

// The 34 events whose argument the window shell checks, in registration order.
std::span<const EventRegistration> RegisteredEvents();

// Events that reach the interface without registration (their argument is not checked).
std::span<const std::string_view> UnregisteredEventNames();
// Prefixes of unregistered event names completed by an id ("child:closed:<window id>").
std::span<const std::string_view> UnregisteredEventPrefixes();

// Registers one event with the window shell; an error (a name registered twice or reserved by
// the shell) stops start-up.
using RegisterFunc = std::function<base::Status(std::string_view name, EventArgType type)>;

// Registers every event of RegisteredEvents() in order; stops at the first error.
base::Status Register(const RegisterFunc& register_event);

}  // namespace fenwyr::events
