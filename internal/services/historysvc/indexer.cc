// The search index kept up to date off the writers' path.

#include <utility>

#include "internal/services/historysvc/store.h"
#include "internal/utils/logx/logx.h"

namespace fenwyr::historysvc {

using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

namespace internal {
namespace {

// How long a test's catch-up may wait for the indexer.
constexpr std::chrono::minutes kCatchUpWait{5};

Status CatchUp(storage::DB& db, const std::stop_token& stop) {
  const base::Context ctx;
  while (!stop.stop_requested()) {
    auto done = IndexMessagesStep(db.conn(), ctx, kIndexBatch);
    if (!done) return Fail(done.error());
    if (*done) return Ok();
  }
  return Ok();
}

}  // namespace

SearchIndexer::SearchIndexer(const std::shared_ptr<storage::DB>& db)
    : db_(db), thread_([this](const std::stop_token& stop) { Run(stop); }) {}

// The thread's stop request wakes it (see Run), and the thread is joined before the rest goes.
SearchIndexer::~SearchIndexer() = default;

void SearchIndexer::NoteAdded() {
  base::MutexLock lock(mu_);
  if (pending_) return;
  pending_ = true;
  due_ = std::chrono::steady_clock::now() + kIndexDelay;
  cv_.NotifyAll();
}

bool SearchIndexer::WaitReady() {
  base::MutexLock lock(mu_);
  const auto until = std::chrono::steady_clock::now() + kCatchUpWait;
  while (!ready_.load() && !failed_ && !ended_) {
    if (!cv_.WaitUntil(mu_, until) && std::chrono::steady_clock::now() >= until) break;
  }
  return ready_.load();
}

bool SearchIndexer::CatchUpNow() {
  if (!WaitReady()) return false;
  base::MutexLock lock(mu_);
  const int64_t ask = ++asked_;
  cv_.NotifyAll();
  const auto until = std::chrono::steady_clock::now() + kCatchUpWait;
  while (answered_ < ask && !failed_ && !ended_) {
    if (!cv_.WaitUntil(mu_, until) && std::chrono::steady_clock::now() >= until) break;
  }
  return answered_ >= ask;
}

void SearchIndexer::Run(const std::stop_token& stop) {
  // Wakes the waits below when the indexer is stopped.
  std::stop_callback wake(stop, [this] {
    base::MutexLock lock(mu_);
    cv_.NotifyAll();
  });
  Status st = Ok();
  if (auto db = db_.lock()) {
    st = StartSearchIndex(db->conn(), base::Context());
    if (st) st = CatchUp(*db, stop);
  }
  if (st && !stop.stop_requested() && !db_.expired()) ready_.store(true);
  while (st && ready_.load()) {
    int64_t ask = 0;
    {
      base::MutexLock lock(mu_);
      cv_.NotifyAll();  // the build, or the last catch-up, ended
      for (;;) {
        if (stop.stop_requested()) break;
        if (asked_ > answered_) break;
        if (!pending_) {
          cv_.Wait(mu_);
        } else if (std::chrono::steady_clock::now() < due_) {
          cv_.WaitUntil(mu_, due_);
        } else {
          break;
        }
      }
      if (stop.stop_requested()) break;
      pending_ = false;
      ask = asked_;
    }
    // Only while it works: a database the holder let go of is closed, and this thread ends.
    auto db = db_.lock();
    if (!db) break;
    st = CatchUp(*db, stop);
    base::MutexLock lock(mu_);
    answered_ = ask;
  }
  if (!st) {
    logx::For("historysvc")
        .Warn("message search index unavailable; searching without it", {logx::Err(st.error())});
  }
  base::MutexLock lock(mu_);
  failed_ = !st;
  ended_ = true;
  cv_.NotifyAll();
}

}  // namespace internal

using namespace internal;

std::shared_ptr<SearchIndexer> Service::IndexerFor(const std::shared_ptr<storage::DB>& db) {
  std::shared_ptr<SearchIndexer> previous;  // stopped and joined after the lock is released
  base::MutexLock lock(index_mu_);
  if (indexed_db_.lock() == db && indexer_ != nullptr) return indexer_;
  previous = std::move(indexer_);
  indexed_db_ = db;
  indexer_ = std::make_shared<SearchIndexer>(db);
  return indexer_;
}

bool Service::SearchIndexReady(const std::shared_ptr<storage::DB>& db) {
  return IndexerFor(db)->Ready();
}

void Service::NoteMessagesAdded(const std::shared_ptr<storage::DB>& db) {
  {
    base::MutexLock lock(index_mu_);
    if (indexed_db_.lock() == db && indexer_ != nullptr) {
      indexer_->NoteAdded();
      return;
    }
    if (probed_db_.lock() == db) return;
    probed_db_ = db;
  }
  // The first write to this database since it became current: one that was searched before
  // has an index to keep, and the indexer, once started, indexes this message too.
  auto has = db->conn().QueryValue("SELECT COUNT(*) FROM sqlite_master WHERE name = ?",
                                   {std::string(kIndexProgress)});
  if (has && *has && **has == storage::Value(int64_t{1})) IndexerFor(db);
}

bool Service::WaitSearchIndexForTesting() {
  auto db = CurrentDB();
  if (!db) return false;
  return IndexerFor(*db)->WaitReady();
}

bool Service::CatchUpSearchIndexForTesting() {
  auto db = CurrentDB();
  if (!db) return false;
  return IndexerFor(*db)->CatchUpNow();
}

}  // namespace fenwyr::historysvc
