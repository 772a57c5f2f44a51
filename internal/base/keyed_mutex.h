#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "internal/base/mutex.h"

namespace fenwyr::base {

// Mutexes named by a key (a file's path, say): holders of one key exclude each other, holders of
// different keys never wait for each other. An entry lives only while someone holds or waits for
// it. Waits without a time limit; not re-entrant.
class KeyedMutex {
 public:
  class Held {
   public:
    Held(Held&& other) noexcept
        : table_(std::exchange(other.table_, nullptr)),
          key_(std::move(other.key_)),
          mu_(std::move(other.mu_)) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    Held& operator=(Held&&) = delete;
    ~Held() {
      if (table_ != nullptr) table_->Release(key_, *mu_);
    }

   private:
    friend class KeyedMutex;
    Held(KeyedMutex* table, std::string key, std::shared_ptr<Mutex> mu)
        : table_(table), key_(std::move(key)), mu_(std::move(mu)) {}
    KeyedMutex* table_;
    std::string key_;
    std::shared_ptr<Mutex> mu_;
  };

  [[nodiscard]] Held Lock(std::string key) {
    std::shared_ptr<Mutex> mu;
    {
      MutexLock lock(mu_);
      Slot& slot = slots_[key];
      if (!slot.mu) slot.mu = std::make_shared<Mutex>();
      ++slot.refs;
      mu = slot.mu;
    }
    LockEntry(*mu);
    return Held(this, std::move(key), std::move(mu));
  }

  // Keys held or waited for.
  size_t SizeForTesting() {
    MutexLock lock(mu_);
    return slots_.size();
  }

 private:
  struct Slot {
    std::shared_ptr<Mutex> mu;
    int refs = 0;  // holders and waiters
  };

  // The entry's lock outlives the function that takes it: Held releases it.
  static void LockEntry(Mutex& mu) NO_THREAD_SAFETY_ANALYSIS { mu.lock(); }

  void Release(const std::string& key, Mutex& entry) NO_THREAD_SAFETY_ANALYSIS {
    entry.unlock();
    MutexLock lock(mu_);
    const auto it = slots_.find(key);
    if (it != slots_.end() && --it->second.refs == 0) slots_.erase(it);
  }

  Mutex mu_;
  std::map<std::string, Slot> slots_ GUARDED_BY(mu_);
};

}  // namespace fenwyr::base
