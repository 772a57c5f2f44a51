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

// The row's value when there is a holder, a database, a row and a value that is not blank; any
// read error counts as no row.
std::optional<std::string> ReadPolicyRow(storage::Holder* holder, std::string_view key);
// Inserts or replaces the row; without a holder nothing is written and nothing fails.
base::Status WritePolicyRow(storage::Holder* holder, std::string_view key, std::string_view value);

// One process-wide value, shared by every service and session: never changed once cached, only
// replaced whole, so a reader always works on one consistent value.
template <typename T>
class PolicyCache {
 public:
  // The cached value, or what `load` gives, which is cached. Two first loads at once may both
  // read; the first to finish stays. A value set while `load` ran is newer than what it read
  // and stays too.
  T Get(const std::function<T()>& load) {
    {
      base::MutexLock lock(mu_);
      if (value_) return *value_;
    }
    auto value = std::make_shared<const T>(load());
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
