/*
 * Keeps the claimed runs in memory and mirrors them to one JSON file, which is rewritten whole
 * after a change. Load turns what an earlier process left into finished results; after that a run
 * goes through Claim, Finish and Reported, and ends as a bare id in reported_. Public methods take
 * mu_ themselves, and the helpers ending in Locked expect it held, so that a change and its write
 * are one step for other threads.
 */
#include "internal/services/scheduledsvc/journal.h"

#include <algorithm>
#include <utility>

#include "internal/base/json.h"
#include "internal/base/timeutil.h"
#include "internal/services/scheduledsvc/log.h"
#include "internal/utils/filex/filex.h"

namespace fenwyr::scheduledsvc {
namespace {

constexpr int kVersion = 1;

// A missing key and a value that is not a string both give "", which Load treats as no id when it
// reads run_id.
std::string Text(const base::Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// A value of another kind reads as absent: a damaged file must not end the process.
bool Flag(const base::Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

int64_t Integer(const base::Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

}  // namespace

RunJournal::RunJournal(std::string path) : path_(std::move(path)) {}

void RunJournal::Load() {
  {
    // Set before the file is read, so a failed read is not tried again by a later call.
    base::MutexLock lock(mu_);
    if (loaded_) return;
    loaded_ = true;
  }
  if (path_.empty()) return;
  auto text = filex::ReadFile(path_);
  if (!text) {
    // A missing file is the normal first start and is not logged.
    if (!base::Is(text.error(), filex::kNotExist)) {
      Log().Error("读取定时任务运行记录失败", {{"path", path_}, logx::Err(text.error())});
    }
    return;
  }
  auto doc = base::ParseJSON(*text);
  if (!doc || !doc->is_object()) {
    Log().Error("定时任务运行记录已损坏，已忽略", {{"path", path_}});
    return;
  }
  base::MutexLock lock(mu_);
  if (auto runs = doc->find("runs"); runs != doc->end() && runs->is_array()) {
    for (const auto& r : *runs) {
      if (!r.is_object()) continue;
      Entry e;
      e.run.run_id = Text(r, "run_id");
      if (e.run.run_id.empty()) continue;
      e.run.task_id = Text(r, "task_id");
      e.claimed_at_unix_ms = Integer(r, "claimed_at_unix_ms");
      // Set for unfinished records too, because PendingReports hands out finished entries only. A
      // record of run "r1" with finished false thus becomes a failed report carrying
      // kClientCrashed, which the next poll sends.
      e.finished = true;
      e.report.run_id = e.run.run_id;
      e.report.task_id = e.run.task_id;
      if (Flag(r, "finished")) {
        e.report.success = Flag(r, "success");
        e.report.session_id = Text(r, "session_id");
        e.report.error = Text(r, "error");
      } else {
        // It was under way when the process ended: it is over, and is not started again.
        e.report.success = false;
        e.report.error = std::string(kClientCrashed);
      }
      entries_.push_back(std::move(e));
    }
  }
  if (auto done = doc->find("reported"); done != doc->end() && done->is_array()) {
    for (const auto& id : *done) {
      // Ids are stored oldest first, so reading them in order keeps the order in which they are
      // dropped.
      if (id.is_string()) RememberLocked(id.get<std::string>());
    }
  }
  if (!entries_.empty()) {
    Log().Warn("上次退出时有定时任务运行未回填，将补报结果",
               {{"count", static_cast<int64_t>(entries_.size())}});
  }
  // Writes the crash outcomes back, so that another crash finds them already finished. Records
  // skipped above disappear from the file here.
  if (auto st = PersistLocked(); !st) {
    Log().Error("写入定时任务运行记录失败", {{"path", path_}, logx::Err(st.error())});
  }
}

// Each fresh run is added before the next is looked at, so a repeat within one call is found as
// known. With b already reported, the runs a, a, b give fresh a and known a, b.
RunJournal::Taken RunJournal::Claim(const std::vector<ClaimedRun>& runs) {
  Taken out;
  base::MutexLock lock(mu_);
  const int64_t now = base::NowUnixMs();
  for (const auto& run : runs) {
    if (run.run_id.empty() || KnownLocked(run.run_id)) {
      out.known.push_back(run);
      continue;
    }
    entries_.push_back(Entry{.run = run, .claimed_at_unix_ms = now});
    out.fresh.push_back(run);
  }
  if (out.fresh.empty()) return out;
  // One write covers the whole batch. When it fails the entries stay in memory, and the caller
  // still has to finish and report them.
  if (auto st = PersistLocked(); !st) out.unstored = st.error();
  return out;
}

void RunJournal::Finish(const RunReport& report) {
  base::MutexLock lock(mu_);
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.run.run_id == report.run_id; });
  // A run that was never claimed here gets an entry now, so that its result is kept for sending
  // like the others.
  if (it == entries_.end()) {
    entries_.push_back(Entry{.run = {.run_id = report.run_id, .task_id = report.task_id},
                             .claimed_at_unix_ms = base::NowUnixMs()});
    it = entries_.end() - 1;
  }
  it->finished = true;
  it->report = report;
  // A result that is not on disk is still sent from memory; only a crash before that loses it.
  if (auto st = PersistLocked(); !st) {
    Log().Error("写入定时任务运行记录失败", {{"path", path_}, logx::Err(st.error())});
  }
}

void RunJournal::Reported(const std::string& run_id) {
  base::MutexLock lock(mu_);
  // Erasing and remembering happen under one lock, so no other thread can see the run as unknown
  // in between.
  std::erase_if(entries_, [&](const Entry& e) { return e.run.run_id == run_id; });
  RememberLocked(run_id);
  if (auto st = PersistLocked(); !st) {
    Log().Error("写入定时任务运行记录失败", {{"path", path_}, logx::Err(st.error())});
  }
}

std::vector<RunReport> RunJournal::PendingReports() {
  base::MutexLock lock(mu_);
  std::vector<RunReport> out;
  for (const auto& e : entries_) {
    if (e.finished) out.push_back(e.report);
  }
  return out;
}

size_t RunJournal::Unreported() {
  base::MutexLock lock(mu_);
  return entries_.size();
}

bool RunJournal::Known(const std::string& run_id) {
  base::MutexLock lock(mu_);
  return KnownLocked(run_id);
}

bool RunJournal::KnownLocked(const std::string& run_id) {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return e.run.run_id == run_id; }) ||
         std::find(reported_.begin(), reported_.end(), run_id) != reported_.end();
}

void RunJournal::RememberLocked(const std::string& run_id) {
  if (std::find(reported_.begin(), reported_.end(), run_id) != reported_.end()) return;
  // With 256 ids held, the next one pushes out the oldest. A run handed out again after that
  // counts as fresh.
  reported_.push_back(run_id);
  while (reported_.size() > kRememberedReported) reported_.pop_front();
}

base::Status RunJournal::PersistLocked() {
  if (path_.empty()) return base::Ok();
  base::Json runs = base::Json::array();
  for (const auto& e : entries_) {
    // Only the ids are stored, not the prompt or project root: an entry read back can be reported
    // but not executed.
    base::Json r = {{"run_id", e.run.run_id},
                    {"task_id", e.run.task_id},
                    {"claimed_at_unix_ms", e.claimed_at_unix_ms},
                    {"finished", e.finished}};
    // An unfinished run has no outcome to write; Load supplies one for it.
    if (e.finished) {
      r["success"] = e.report.success;
      r["session_id"] = e.report.session_id;
      r["error"] = e.report.error;
    }
    runs.push_back(std::move(r));
  }
  base::Json reported = base::Json::array();
  for (const auto& id : reported_) reported.push_back(id);
  const base::Json doc = {{"version", kVersion}, {"runs", runs}, {"reported", reported}};
  // The mode 0600 lets only the file's owner read and write it.
  return filex::WriteAtomic(path_, base::WriteJSON(doc), 0600);
}

}  // namespace fenwyr::scheduledsvc
