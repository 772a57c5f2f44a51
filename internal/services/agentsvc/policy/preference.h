#pragma once

// The user's policies live in preference rows holding JSON documents.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/storage/db.h"

namespace fenwyr::agentsvc::policy {

// The row's value when there is a holder, a row and a value that is not blank, else nothing. A
// database that cannot be read (none open, closed while it moves, a read error) is an error: its
// rows are not known to be missing.
base::Result<std::optional<std::string>> ReadPolicyRow(storage::Holder* holder,
                                                       std::string_view key);
// Inserts or replaces the row; without a holder nothing is written and nothing fails.
base::Status WritePolicyRow(storage::Holder* holder, std::string_view key, std::string_view value);

// One process-wide value, shared by every service and session: never changed once cached, only
// replaced whole, so a reader always works on one consistent value.
template <typename T>
class PolicyCache {
 public:
  // The cached value, or what `load` gives, which is cached. Two first loads at once may both
  // read; the first to finish stays. A value set while `load` ran is newer than what it read
  // and stays too. A `load` that could not read the stored value gives nullopt: `unread` is then
  // the answer of this call alone, and the next call reads again.
  T Get(const std::function<std::optional<T>()>& load, const T& unread = T{}) {
    {
      base::MutexLock lock(mu_);
      if (value_) return *value_;
    }
    std::optional<T> loaded = load();
    if (!loaded) return unread;
    auto value = std::make_shared<const T>(std::move(*loaded));
    base::MutexLock lock(mu_);
    if (!value_) value_ = std::move(value);
    return *value_;
  }
  void Set(T value) {
    auto v = std::make_shared<const T>(std::move(value));
    base::MutexLock lock(mu_);
    value_ = std::move(v);
  }
  void Reset() {
    base::MutexLock lock(mu_);
    value_.reset();
  }

 private:
  base::Mutex mu_;
  std::shared_ptr<const T> value_ GUARDED_BY(mu_);
};

}  // namespace fenwyr::agentsvc::policy
