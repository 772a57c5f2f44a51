/*
 * Implements errors as shared, immutable nodes linked from each wrapper to its cause. Wrapping
 * builds a new node that points at the existing one, so copies are cheap and identity is the
 * node's address. Is() walks that chain, and the errno helpers produce plain errors with no cause.
 */
#include "internal/base/error.h"

#include <cctype>
#include <cstring>

namespace fenwyr::base {

namespace {
// Gives message() something lasting to refer to when the error is empty.
const std::string& EmptyText() {
  static const std::string kEmpty;
  return kEmpty;
}
}  // namespace

Error Error::New(std::string text) {
  return Error(std::make_shared<const Impl>(Impl{std::move(text), nullptr}));
}

Error Error::Sentinel(std::string text) { return New(std::move(text)); }

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  std::string text(prefix);
  text += ": ";
  text += cause.message();
  return WithCause(std::move(text), cause);
}

// Wrapping an empty error yields one without a cause.
Error Error::WithCause(std::string text, const Error& cause) {
  return Error(std::make_shared<const Impl>(Impl{std::move(text), cause.impl_}));
}

const std::string& Error::message() const { return impl_ ? impl_->text : EmptyText(); }

Error Error::cause() const { return impl_ ? Error(impl_->cause) : Error(); }

bool Error::has_cause() const { return impl_ && impl_->cause; }

bool Error::Is(const Error& target) const {
  // An empty target matches only an empty error, never the end of a chain.
  if (!target.impl_) return impl_ == nullptr;
  for (const Impl* e = impl_.get(); e != nullptr; e = e->cause.get()) {
    if (e == target.impl_.get()) return true;
  }
  return false;
}

std::string ErrnoText(int err) {
  char buf[256];
  // The returned pointer may refer to a static text instead of buf, so only s is read.
  const char* s = strerror_r(err, buf, sizeof buf);
  std::string text(s);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error ErrnoError(std::string_view prefix, int err) {
  std::string text(prefix);
  text += ": ";
  text += ErrnoText(err);
  return Error::New(std::move(text));
}

}  // namespace fenwyr::base
