#pragma once

// The runs this client has claimed and not yet reported, kept in a file so that a restart after a
// crash knows them: a run that was under way is reported failed, never run again, and a result
// the service did not take is sent again. Also the ids of the last reported runs, so a run the
// service hands out a second time is not run twice.

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/services/scheduledsvc/scheduledsvc.h"

namespace fenwyr::scheduledsvc {

// Runs the journal holds unreported beyond this stop the claiming of new ones.
inline constexpr size_t kMaxUnreported = 32;
inline constexpr size_t kRememberedReported = 256;

class RunJournal {
 public:
  // An empty path keeps everything in memory.
  explicit RunJournal(std::string path);

  // What an earlier process left: runs it had claimed but not finished become failed results
  // (kClientCrashed), finished ones keep theirs. Once, before the first poll; a file that cannot
  // be read is logged and left for the next write to replace. Later calls do nothing.
  void Load() EXCLUDES(mu_);

  struct Taken {
    std::vector<ClaimedRun> fresh;  // to run
    std::vector<ClaimedRun> known;  // claimed or reported before: not run again
    base::Error unstored;           // the fresh runs could not be written down; none may run
  };
  // Takes newly claimed runs, in order; a run named twice in `runs` counts once.
  Taken Claim(const std::vector<ClaimedRun>& runs) EXCLUDES(mu_);
  // The run's outcome, kept until the service has it.
  void Finish(const RunReport& report) EXCLUDES(mu_);
  // The service has the run's result: forgotten, but its id is remembered.
  void Reported(const std::string& run_id) EXCLUDES(mu_);
  // Finished runs whose result the service does not have yet, oldest first.
  std::vector<RunReport> PendingReports() EXCLUDES(mu_);
  // Runs claimed or finished and not reported.
  size_t Unreported() EXCLUDES(mu_);
  // Claimed before, or reported.
  bool Known(const std::string& run_id) EXCLUDES(mu_);

 private:
  struct Entry {
    ClaimedRun run;
    bool finished = false;
    RunReport report;
    int64_t claimed_at_unix_ms = 0;
  };
  base::Status PersistLocked() REQUIRES(mu_);
  void RememberLocked(const std::string& run_id) REQUIRES(mu_);
  // Claimed before, or reported.
  bool KnownLocked(const std::string& run_id) REQUIRES(mu_);

  const std::string path_;
  base::Mutex mu_;
  // By claim order.
  std::vector<Entry> entries_ GUARDED_BY(mu_);
  std::deque<std::string> reported_ GUARDED_BY(mu_);
  bool loaded_ GUARDED_BY(mu_) = false;
};

}  // namespace fenwyr::scheduledsvc
