/*
 * Turns Connect codes into names and back, maps HTTP statuses to codes, and stores a code inside
 * an error. NewError makes one of the shared sentinels the cause of the error it builds; CodeOf
 * and MessageOf walk the chain down to the link just above that sentinel, so further wrapping
 * loses neither code nor message. An error's text is never parsed to find its code.
 */
#include "internal/connect/code.h"

#include <array>

#include "internal/base/context.h"

namespace fenwyr::connect {

namespace {

// Indexed by the number of a Code, so the order must match the enum: kNames[14] is "unavailable",
// as kUnavailable is 14.
constexpr std::array<std::string_view, 17> kNames = {
    "ok",
    "canceled",
    "unknown",
    "invalid_argument",
    "deadline_exceeded",
    "not_found",
    "already_exists",
    "permission_denied",
    "resource_exhausted",
    "failed_precondition",
    "aborted",
    "out_of_range",
    "unimplemented",
    "internal",
    "unavailable",
    "data_loss",
    "unauthenticated",
};

// One sentinel per code sits at the end of every Connect error's chain.
const std::array<base::Error, 17>& Sentinels() {
  // Built once on first use and never freed, so errors that outlive other statics can still be
  // compared during shutdown.
  static const auto* sentinels = [] {
    auto* s = new std::array<base::Error, 17>();
    for (size_t i = 0; i < kNames.size(); ++i)
      (*s)[i] = base::Error::Sentinel(std::string(kNames[i]));
    return s;
  }();
  return *sentinels;
}

// The link of `err`'s chain whose cause is a code sentinel, with that code.
std::optional<std::pair<base::Error, Code>> FindConnectError(const base::Error& err) {
  const auto& sentinels = Sentinels();
  for (base::Error e = err; !e.empty(); e = e.cause()) {
    base::Error cause = e.cause();
    if (cause.empty()) break;
    for (size_t i = 1; i < sentinels.size(); ++i) {
      // Is also matches through wrappers, so has_cause rules out a cause that merely wraps the
      // sentinel; the walk goes on to the link directly above it, whose text NewError wrote.
      if (cause.Is(sentinels[i]) && !cause.has_cause()) return std::pair{e, static_cast<Code>(i)};
    }
  }
  return std::nullopt;
}

}  // namespace

std::string_view CodeName(Code code) {
  auto i = static_cast<size_t>(code);
  return i < kNames.size() ? kNames[i] : "unknown";
}

std::optional<Code> CodeFromName(std::string_view name) {
  for (size_t i = 1; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<Code>(i);
  }
  return std::nullopt;
}

Code CodeFromHTTPStatus(int status) {
  switch (status) {
    case 400:
      return Code::kInternal;
    case 401:
      return Code::kUnauthenticated;
    case 403:
      return Code::kPermissionDenied;
    case 404:
      return Code::kUnimplemented;
    case 429:
    case 502:
    case 503:
    case 504:
      return Code::kUnavailable;
    default:
      return Code::kUnknown;
  }
}

base::Error NewError(Code code, std::string_view message) {
  // FindConnectError searches from index 1, so an error built on the "ok" sentinel would not be
  // recognised.
  if (code == Code::kOk) code = Code::kUnknown;
  const base::Error& sentinel = Sentinels()[static_cast<size_t>(code)];
  std::string text(CodeName(code));
  if (!message.empty()) {
    text += ": ";
    text += message;
  }
  return base::Error::WithCause(std::move(text), sentinel);
}

Code CodeOf(const base::Error& err) {
  if (err.empty()) return Code::kOk;
  if (auto found = FindConnectError(err)) return found->second;
  if (err.Is(base::kCanceled)) return Code::kCanceled;
  if (err.Is(base::kDeadlineExceeded)) return Code::kDeadlineExceeded;
  return Code::kUnknown;
}

std::string MessageOf(const base::Error& err) {
  auto found = FindConnectError(err);
  if (!found) return err.message();
  const std::string& text = found->first.message();
  std::string_view name = CodeName(found->second);
  // The 2 skips ": ". For "unavailable: no route" the name has 11 characters, so the message
  // starts at 13; a bare "unavailable" gives "".
  if (text.size() > name.size() + 2) return text.substr(name.size() + 2);
  return "";
}

}  // namespace fenwyr::connect
