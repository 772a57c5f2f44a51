#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace fenwyr::connect {

// Connect (and gRPC) status codes.
enum class Code : int {
  kOk = 0,
  kCanceled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// The code's wire name ("unavailable", "deadline_exceeded"); "ok" for kOk.
std::string_view CodeName(Code code);
// The code of a wire name; nullopt for an unknown name (and for "ok", which is not an error).
std::optional<Code> CodeFromName(std::string_view name);
// The code that a non-Connect HTTP error status stands for.
Code CodeFromHTTPStatus(int status);

// An error carrying a Connect code. Its text is "<code name>: <message>" ("unavailable: no
// route"), or just the name when the message is empty; wrapping it keeps the code.
base::Error NewError(Code code, std::string_view message);

// The code of an error: the code of the Connect error it wraps; kCanceled or kDeadlineExceeded
// for a finished context's error; kUnknown for any other error; kOk for an empty error.
Code CodeOf(const base::Error& err);
// The message of the Connect error that `err` wraps (its text without the code's name), or the
// whole text when it wraps none.
std::string MessageOf(const base::Error& err);

}  // namespace fenwyr::connect
