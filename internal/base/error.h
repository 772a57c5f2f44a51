#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

namespace fenwyr::base {

// An error value: its full text, the error it wraps (if any) and, for sentinels, an identity that
// survives wrapping so callers can ask Is(err, kSentinel).
class Error {
 public:
  // An empty error; only useful as a placeholder before assignment.
  Error() = default;

  // A plain error with the given text.
  static Error New(std::string text);
  // A sentinel: an error whose identity is compared by Is(). Declare once, compare everywhere.
  static Error Sentinel(std::string text);
  // "prefix: cause text", keeping the cause (the "pkg: step: %w" pattern).
  static Error Wrap(std::string_view prefix, const Error& cause);
  // Full text given by the caller (a "%w" in the middle of a message), keeping the cause.
  static Error WithCause(std::string text, const Error& cause);

  const std::string& message() const;
  // The wrapped error, or an empty Error when there is none.
  Error cause() const;
  bool has_cause() const;
  bool empty() const { return impl_ == nullptr; }

  // True when this error or any error it wraps is `target` (same identity).
  bool Is(const Error& target) const;

 private:
  struct Impl {
    std::string text;
    std::shared_ptr<const Impl> cause;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

// A value or the error that took its place. A result nobody looks at is a failure nobody sees, so
// dropping one does not compile; where dropping is right, say why with a (void) cast.
template <typename T>
class [[nodiscard]] Result : public tl::expected<T, Error> {
 public:
  using Base = tl::expected<T, Error>;
  using Base::Base;
  Result() = default;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};
// Success or the error that prevented it.
using Status = Result<void>;

inline tl::unexpected<Error> Fail(Error err) { return tl::unexpected<Error>(std::move(err)); }
inline tl::unexpected<Error> Fail(std::string text) {
  return tl::unexpected<Error>(Error::New(std::move(text)));
}
inline Status Ok() { return {}; }

// Text of a C errno value ("no such file or directory" style, lower case like the rest of our
// texts).
std::string ErrnoText(int err);
// "prefix: <errno text>" as an Error.
Error ErrnoError(std::string_view prefix, int err);

}  // namespace fenwyr::base
