/*
 * Makes an agent's changes undoable by checkpointing files before they are touched. For a
 * file-writing tool, the arguments are resolved to targets, the targets archived, and the archive
 * checked for every existing file before the write may go ahead. For run_command the work is split
 * in two: a preparation step scans and archives, and hands back a guard that must be passed to the
 * finishing step once the command has run, where a second scan shows what changed. Both paths end
 * in a stored record and a "diag:snapshot" event that carry the same entries. Refusals travel back
 * as text, while failures that cost no rollback content are logged and the work goes on.
 */
#include "internal/services/agentsvc/snapshots/snapshots.h"

#include <algorithm>
#include <filesystem>

#include "internal/base/strings.h"
#include "internal/tools/pathguard/pathguard.h"
#include "internal/utils/logx/logx.h"

namespace fenwyr::agentsvc::snapshots {
namespace {

namespace fs = std::filesystem;
using checkpoint::SnapshotEntry;

logx::Logger Log() { return logx::For("agentsvc"); }

int64_t UnixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Replaces "%d" and "%s" alike with the next value, from left to right. Values are already text
// and are not scanned again, so a path that itself contains "%s" is copied as it stands. Once the
// values run out, further placeholders stay in the output literally.
std::string Fill(std::string_view format, std::initializer_list<std::string> values) {
  std::string out;
  auto it = values.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    // The check on i + 1 keeps a lone "%" at the end of the format from reading past it; such a
    // "%" is copied like other characters.
    if (format[i] == '%' && i + 1 < format.size() &&
        (format[i + 1] == 'd' || format[i + 1] == 's') && it != values.end()) {
      out += *it++;
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

constexpr std::string_view kScanLimitRefusal =
    "本次命令具有破坏性，但待保护范围超出可扫描上限（%d 个文件 / %d 层目录），无法建立完整的可回退"
    "快照。请缩小命令作用范围，或确认放弃回退保护后重试。";
constexpr std::string_view kRollbackRefusal =
    "已阻止本次命令：它具有破坏性，但无法为受影响范围内的 %d 个既有文件建立回滚点，执行后被删改的"
    "内容将无法恢复。常见原因是磁盘空间不足、文件被其他程序占用，或项目目录权限不足（快照写入 "
    ".fenwyr/snapshots/）。请释放磁盘空间、关闭占用文件的程序或修正目录权限后重试，也可以缩小命令"
    "的作用范围。";
// The two adjacent placeholders take the joined names and then the count suffix, which is empty
// for five names or fewer.
constexpr std::string_view kWriteRefusal =
    "已阻止本次写入：无法为 %s%s 建立回滚点，改动后将无法恢复原内容。常见原因是磁盘空间不足、文件被"
    "其他程序占用，或项目目录权限不足（快照写入 "
    ".fenwyr/snapshots/）。请释放磁盘空间、关闭占用该文件"
    "的程序或修正目录权限后重试；若确认不需要回滚保护，可自行备份后手动修改该文件。";

constexpr std::string_view kStoreRefusal =
    "已阻止本次命令：它具有破坏性，而目标 %s 位于 .fenwyr 之内，那里存放着本客户端的检查点（"
    ".fenwyr/snapshots/"
    "）。执行会删除客户端的检查点，这一改动本身无法回滚。若要清理检查点，请在客户端的"
    "检查点列表中删除。";

// The first of the command's targets that lies in the client's own folder, the links inside the
// project followed; empty when none does.
std::string TargetInClientFolder(const std::string& root, const std::vector<std::string>& paths) {
  // Works on one path at a time so that the command's own spelling can be returned for the
  // message, although the comparison uses the resolved name. When the links cannot be resolved,
  // the plain project-relative name is compared instead.
  const std::string folder(pathguard::kClientFolder);
  for (const auto& p : paths) {
    for (const auto& rel : ConfineToProjectRoot(root, {p})) {
      const std::string name = pathguard::JoinedRelative(root, rel).value_or(rel);
      // The "/" is part of the prefix so that a sibling such as ".fenwyrrc" does not count as
      // lying inside ".fenwyr".
      if (name == folder || name.starts_with(folder + "/")) return p;
    }
  }
  return "";
}

void EmitItem(SessionHost& host, const SnapshotItem& item) {
  host.Emit("diag:snapshot", ToJSON(item));
}

}  // namespace

// ---- items ----

base::Json ToJSON(const SnapshotItem& item) {
  base::Json j = base::Json::object();
  j["id"] = item.id;
  j["label"] = item.label;
  j["file_count"] = item.file_count;
  j["created_at"] = item.created_at;
  // The optional fields are tested one by one because a reader tells "not set" by the missing key;
  // "file_count" is always written, even when it is 0.
  if (!item.entries.empty()) j["entries"] = checkpoint::EntriesToJSON(item.entries);
  if (!item.tool.empty()) j["tool"] = item.tool;
  if (!item.call_id.empty()) j["call_id"] = item.call_id;
  if (!item.source.empty()) j["source"] = item.source;
  if (item.partial) j["partial"] = true;
  if (item.unverified) j["unverified"] = true;
  if (!item.made_for.empty()) j["made_for"] = item.made_for;
  return j;
}

base::Json ToJSON(const std::vector<SnapshotItem>& items) {
  base::Json out = base::Json::array();
  for (const auto& item : items) out.push_back(ToJSON(item));
  return out;
}

std::vector<SnapshotItem> SnapshotItemsFromInfos(
    const std::vector<checkpoint::SnapshotInfo>& infos) {
  std::vector<SnapshotItem> items;
  items.reserve(infos.size());
  for (const auto& info : infos) {
    // A store listing gives no tool, call id, source or partial flag here, so those fields keep
    // their defaults and drop out of the JSON.
    SnapshotItem item;
    item.id = info.id;
    item.label = info.label;
    item.file_count = static_cast<int64_t>(info.entries.size());
    item.created_at = UnixMillis(info.created_at);
    item.entries = info.entries;
    item.unverified = info.unverified;
    item.made_for = info.made_for;
    items.push_back(std::move(item));
  }
  // A stable sort leaves checkpoints made in the same millisecond in the order the store listed
  // them.
  std::stable_sort(items.begin(), items.end(), [](const SnapshotItem& a, const SnapshotItem& b) {
    return a.created_at > b.created_at;
  });
  return items;
}

std::vector<SnapshotItem> SnapshotItemsFromMetas(
    const std::vector<checkpoint::SnapshotMeta>& metas) {
  std::vector<SnapshotItem> items;
  items.reserve(metas.size());
  for (const auto& m : metas) {
    // Positional initialisation: the order must follow the fields of SnapshotItem. The id is given
    // twice because a record has no label of its own, and the trailing "unverified" and "made_for"
    // keep their defaults.
    items.push_back({m.snapshot_id, m.snapshot_id, static_cast<int64_t>(m.entries.size()),
                     m.created_at, m.entries, m.tool, m.call_id, m.source, m.partial});
  }
  // Ascending, the reverse of the store listing above, so the two comparators must not be merged.
  std::stable_sort(items.begin(), items.end(), [](const SnapshotItem& a, const SnapshotItem& b) {
    return a.created_at < b.created_at;
  });
  return items;
}

// ---- the session run ----

void InitSnapshot(SessionHost& host, const std::string& root) {
  auto mgr = checkpoint::NewSnapshotManager(root);
  // The host's state is overwritten on failure too; otherwise a manager of an earlier run, bound
  // to another root, could stay in use.
  if (!mgr) {
    Log().Warn("snapshot manager init failed", {logx::Err(mgr.error())});
    host.SetCheckpoints({});
    return;
  }
  // The history goes in before the manager reaches the host and before pruning, so both work with
  // a store that already knows the project's former paths.
  host.KnowHistory(root, **mgr);
  // A fresh chain is made at each start, so ids of an earlier run do not carry over even when the
  // root is the same.
  host.SetCheckpoints({*mgr, std::make_shared<checkpoint::SnapshotChain>(), root});
  const int days = host.RetentionDays(root);
  if (days <= 0) return;
  // Pruning comes last and its failure is only logged: the run already has its store. The count is
  // reported on failure as well, since some checkpoints may be gone by then.
  checkpoint::CountOutcome pruned = (*mgr)->Prune(days);
  if (!pruned.status) {
    Log().Warn(
        "snapshot prune failed",
        {{"retention_days", days}, {"removed", pruned.count}, logx::Err(pruned.status.error())});
  } else if (pruned.count > 0) {
    Log().Info("pruned expired snapshots", {{"retention_days", days}, {"removed", pruned.count}});
  }
}

void ClearSnapshot(SessionHost& host) { host.SetCheckpoints({}); }

// ---- automatic checkpoint before a write ----

bool IsSnapshottedTool(std::string_view tool) {
  // The names match exactly, case included. run_command is left out because its targets cannot be
  // read from a path argument; PrepareCommandChanges handles it.
  return tool == "apply_patch" || tool == "write_file" || tool == "delete_file" || tool == "edit";
}

std::vector<std::string> SnapshotPathsFromArgs(std::string_view args_json) {
  std::vector<std::string> paths;
  auto doc = base::ParseJSON(args_json);
  // Arguments that are not a JSON object give no paths, which the caller treats as nothing to
  // protect rather than as an error.
  if (!doc || !doc->is_object()) return paths;
  // The keys exactly as the tools read them: the path the tool writes is the one kept.
  for (std::string_view key : {"path", "file_path"}) {
    auto it = doc->find(key);
    if (it == doc->end()) continue;
    // A value that is no string is taken as its JSON text, so {"path":7} means the file "7".
    std::string text = it->is_string() ? it->get<std::string>() : base::WriteJSON(*it);
    if (text.empty()) continue;
    // Only identical text is dropped here. "a" and "./a" both pass and are merged later, when the
    // caller compares the targets they resolve to.
    if (std::find(paths.begin(), paths.end(), text) == paths.end()) paths.push_back(text);
  }
  return paths;
}

// Works on the text alone, without looking at the disk or following links. For example
// "src\a\..\b.c" becomes "src/b.c", "src/" becomes "src", and an empty path becomes ".".
std::string NormalizeSnapshotPathKey(std::string_view path) {
  std::string p(path);
  // Must come before the path is parsed: on POSIX systems a backslash is an ordinary character, so
  // ".." parts between backslashes would not be folded.
  std::replace(p.begin(), p.end(), '\\', '/');
  if (p.empty()) return ".";
  // Normalising keeps a trailing slash, which would make "src/" and "src" different keys; the loop
  // below removes it but leaves a lone "/" alone.
  std::string cleaned = fs::path(p).lexically_normal().generic_string();
  while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  return cleaned.empty() ? "." : cleaned;
}

std::vector<std::string> ExistingPathsWithoutBackup(
    const std::vector<std::string>& paths, const std::vector<bool>& existed,
    const std::set<std::string>* covered, const checkpoint::SnapshotCreateResult& result) {
  // The names the store itself found on disk while archiving, as a second opinion beside the
  // caller's earlier flags.
  std::set<std::string> existing_names;
  for (const auto& p : result.paths) {
    if (p.existed) existing_names.insert(p.path);
  }
  std::vector<std::string> blocked;
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string key = NormalizeSnapshotPathKey(paths[i]);
    // Either sighting is enough, so a file that appeared between the caller's check and the
    // archiving still counts as existing. A flag list shorter than the paths reads as "not seen".
    const bool exists = (i < existed.size() && existed[i]) || existing_names.count(key) != 0;
    if (!exists) continue;
    // A null set stands for "nothing was archived", so each existing path is reported; an empty
    // set has the same effect.
    if (covered != nullptr && covered->count(key) != 0) continue;
    // The caller's spelling goes out, not the normalised key, because callers look the result up
    // in their own list.
    blocked.push_back(paths[i]);
  }
  return blocked;
}

std::string SnapshotBlockReason(const std::vector<std::string>& paths) {
  std::vector<std::string> first;
  // The names as escapes where they hold line feeds or direction overrides: the message is shown.
  for (size_t i = 0; i < std::min<size_t>(5, paths.size()); ++i) {
    first.push_back(base::EscapeForDisplay(paths[i]));
  }
  std::string more;
  // The number is the total, not the remainder: with six paths, five are named and the suffix says
  // 6.
  if (paths.size() > 5) more = Fill(" 等 %d 个文件", {std::to_string(paths.size())});
  return Fill(kWriteRefusal, {Join(first, "、"), more});
}

// The order is resolve, archive, verify, then publish to chain, record and event. An empty result
// covers both "checkpointed" and "nothing to checkpoint", so the caller cannot tell from it
// whether a rollback point was made.
std::string MaybeSnapshotBeforeWrite(SessionHost& host, const std::string& call_id,
                                     const std::string& tool, const std::string& args_json,
                                     const std::string& root) {
  if (!IsSnapshottedTool(tool)) return "";
  // A copy of the state: its shared pointer keeps the manager alive to the end of this call even
  // if the run is cleared meanwhile.
  CheckpointState state = host.Checkpoints();
  const std::vector<std::string> args_paths = SnapshotPathsFromArgs(args_json);
  // The checkpoint holds what the write would change: the target behind the links inside the
  // project. A path the tool refuses (the guard, the user's rules, a folder) changes nothing and
  // gets the tool's own refusal; a rollback point of it would be one nobody can use.
  std::vector<std::string> paths;  // as the arguments gave them, for the record and the message
  std::vector<std::string> names;  // the targets, as the store names them
  std::vector<bool> existed;
  bool any_exists = false;
  for (const auto& p : args_paths) {
    auto target = pathguard::CheckChangeTarget(root, p);
    if (!target) continue;
    // Two arguments may reach one file, directly and through a link. Skipping the second here
    // keeps the three lists in step, index by index, which the code below relies on.
    if (std::find(names.begin(), names.end(), target->name) != names.end()) continue;
    // The given text is kept when it is merely another spelling of the target, as "./a.txt" is of
    // "a.txt". When a link was followed, the target's name is recorded instead, because that is
    // the file a restore has to write.
    paths.push_back(NormalizeSnapshotPathKey(p) == target->name ? p : target->name);
    names.push_back(target->name);
    existed.push_back(target->exists);
    any_exists = any_exists || target->exists;
  }
  if (names.empty()) return "";
  // Having no store does not block the write; a warning is logged only when existing content would
  // go unprotected.
  if (state.mgr == nullptr) {
    if (any_exists) {
      Log().Warn("no snapshot manager; overwrite proceeds without rollback point",
                 {{"tool", tool}, {"call_id", call_id}});
    }
    return "";
  }
  // Translates store names back to the recorded spelling for the message; a name that is not among
  // the targets passes through unchanged.
  auto shown = [&](const std::vector<std::string>& blocked) {
    std::vector<std::string> out;
    for (const auto& b : blocked) {
      const auto it = std::find(names.begin(), names.end(), b);
      out.push_back(it == names.end() ? b : paths[static_cast<size_t>(it - names.begin())]);
    }
    return out;
  };
  checkpoint::CreateOutcome created =
      state.mgr->CreateWithStatus(root, names, checkpoint::AutoSnapshotID(tool, host.Now()));
  if (!created.status) {
    Log().Warn("auto snapshot failed", {{"tool", tool}, logx::Err(created.status.error())});
    // With no archive at all, each existing target is blocked. A write that only creates files has
    // nothing to lose and still goes ahead.
    auto blocked = ExistingPathsWithoutBackup(names, existed, nullptr, created.result);
    return blocked.empty() ? std::string() : SnapshotBlockReason(shown(blocked));
  }
  const std::string& id = created.result.id;
  // Success of the call is not proof that each file was stored, so the archived names are compared
  // with the files known to exist.
  const std::set<std::string> covered = created.result.ArchivedPaths();
  auto blocked = shown(ExistingPathsWithoutBackup(names, existed, &covered, created.result));
  if (!blocked.empty()) {
    Log().Warn("auto snapshot incomplete for existing files",
               {{"tool", tool}, {"call_id", call_id}, {"paths", Join(blocked, ",")}});
    // The incomplete checkpoint is removed so that it is not offered for a restore. If the removal
    // fails, the write is refused all the same.
    if (auto st = state.mgr->Delete(id); !st) {
      Log().Warn("discard incomplete snapshot failed", {{"snapshot", id}, logx::Err(st.error())});
    }
    return SnapshotBlockReason(blocked);
  }
  // Appended only after the coverage check, so a refused write leaves no id in the chain.
  host.AppendToChain(id);

  std::vector<SnapshotEntry> entries;
  // The flag is what the check saw before the write: false marks a file the write is about to
  // create, which undoing has to remove.
  for (size_t i = 0; i < paths.size(); ++i) entries.push_back({paths[i], existed[i]});
  // Read once for both the record and the event, so that the two show the same time.
  const int64_t now = UnixMillis(host.Now());
  const SessionIDs ids = host.CurrentSessionIDs();
  checkpoint::SnapshotMeta meta{
      id,      ids.client_session_id, ids.server_session_id, call_id, tool, "tool", now,
      entries, created.result.partial};
  // A record that cannot be written is no reason to refuse: the content is already archived, and
  // the interface still gets its event.
  if (auto st = state.mgr->WriteMeta(meta); !st) {
    Log().Warn("write snapshot meta failed", {{"snapshot", id}, logx::Err(st.error())});
  }
  EmitItem(host, {id, id, static_cast<int64_t>(paths.size()), now, entries, tool, call_id, "tool",
                  created.result.partial});
  return "";
}

// ---- command change protection ----

std::vector<std::string> ConfineToProjectRoot(const std::string& root,
                                              const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  std::error_code ec;
  // Confinement compares text only: links are not followed and the paths need not exist, so it
  // also works for what a command has yet to create.
  const fs::path abs_root = fs::absolute(fs::path(root), ec).lexically_normal();
  // Callers read an empty result as "nothing inside the project"; PrepareCommandChanges turns an
  // empty root away before that meaning could mislead it.
  if (ec || root.empty()) return out;
  for (const auto& raw : paths) {
    std::string p(base::TrimSpace(raw));
    if (p.empty()) continue;
    std::replace(p.begin(), p.end(), '\\', '/');
    fs::path candidate(p);
    if (candidate.is_relative()) candidate = abs_root / candidate;
    // With the root "/p", "src/../lib\x" becomes "/p/lib/x" and then "lib/x", while "/etc" becomes
    // "../etc" and is dropped below.
    fs::path rel = candidate.lexically_normal().lexically_relative(abs_root);
    if (rel.empty()) continue;
    std::string r = rel.generic_string();
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    // Tests for ".." as a whole component, so a file named "..notes" in the project stays in.
    if (r == ".." || r.rfind("../", 0) == 0) continue;
    // The root already contains whatever else was named, so the list gathered so far is discarded
    // and the loop ends.
    if (r == "." || r.empty()) return {"."};
    if (std::find(out.begin(), out.end(), r) == out.end()) out.push_back(r);
  }
  return out;
}

// Three results are possible: neither guard nor refusal (the command runs untracked), a guard
// alone (it runs and FinishCommandChanges must follow), or a refusal alone. A destructive command
// is refused wherever a full rollback point cannot be had; other commands run with the guard
// marked partial.
CommandPreparation PrepareCommandChanges(SessionHost& host, const std::string& call_id,
                                         const std::string& tool, const std::string& root,
                                         const std::vector<std::string>& affected_paths,
                                         bool destructive) {
  if (tool != "run_command") return {};
  CheckpointState state = host.Checkpoints();
  if (state.mgr == nullptr || base::TrimSpace(root).empty()) return {};
  // A checkpoint kept where the command deletes is none.
  if (destructive) {
    // Done before scanning, so that the refusal names the real cause instead of a missing rollback
    // point.
    if (std::string target = TargetInClientFolder(root, affected_paths); !target.empty()) {
      return {nullptr, Fill(kStoreRefusal, {base::EscapeForDisplay(target)})};
    }
  }
  std::vector<std::string> roots = ConfineToProjectRoot(root, affected_paths);
  // Paths that all lie outside the project say nothing about what the command touches inside it,
  // so the whole project is watched.
  if (roots.empty()) roots = {"."};
  checkpoint::ScanResult before = checkpoint::ScanFingerprints(root, roots);
  bool partial = false;
  if (before.truncated) {
    // Files beyond the limit are unknown, so no count or checkpoint could vouch for them.
    if (destructive) {
      return {nullptr, Fill(kScanLimitRefusal, {std::to_string(checkpoint::kMaxScanFiles),
                                                std::to_string(checkpoint::kMaxScanDepth)})};
    }
    Log().Warn(
        "command change scan truncated; coverage incomplete",
        {{"tool", tool}, {"call_id", call_id}, {"roots", static_cast<int64_t>(roots.size())}});
    partial = true;
  }
  auto guard = std::make_shared<CommandChangeGuard>();
  guard->mgr = state.mgr;
  guard->project_root = root;
  guard->call_id = call_id;
  guard->tool_name = tool;
  guard->roots = roots;
  guard->partial = partial;
  // With no files there is nothing to archive. The guard leaves with an empty snapshot_id, and
  // FinishCommandChanges makes a checkpoint later if the command creates something.
  if (before.files.empty()) {
    guard->before = std::move(before);
    return {guard, ""};
  }
  std::vector<std::string> paths;
  paths.reserve(before.files.size());
  for (const auto& [path, fp] : before.files) paths.push_back(path);
  // The store takes either slash, so a file whose name holds a backslash (as unzip leaves the
  // entries of an archive made on Windows) would be checkpointed as another path: it has none.
  std::vector<std::string> unnamed;
  // The predicate also collects what it removes, so the dropped names can be counted against a
  // destructive command further down.
  std::erase_if(paths, [&](const std::string& p) {
    if (p.find('\\') == std::string::npos) return false;
    unnamed.push_back(p);
    return true;
  });
  if (!unnamed.empty()) guard->partial = true;
  // Files of one folder side by side: the store then walks each folder once.
  std::sort(paths.begin(), paths.end());
  // A truncated scan does not cover its roots whole: nothing the store knew there is dropped.
  std::vector<std::string> covered;
  if (!before.truncated) covered = roots;
  // Moved only now, since the path list and the truncation flag were still being read from it.
  guard->before = std::move(before);
  // Files unchanged since the project's last command checkpoint are named, not copied again.
  checkpoint::CreateOutcome created = state.mgr->CreateIncremental(
      root, paths, checkpoint::AutoSnapshotID(tool, host.Now()), covered);
  if (!created.status) {
    Log().Warn("command pre-snapshot failed", {{"tool", tool}, logx::Err(created.status.error())});
    if (destructive) return {nullptr, Fill(kRollbackRefusal, {std::to_string(paths.size())})};
    // The guard goes out without a snapshot id: the changes can still be listed afterwards, but
    // the old content is not held.
    guard->partial = true;
    return {guard, ""};
  }
  guard->snapshot_id = created.result.id;
  // Keeps a flag set earlier by a truncated scan or a backslash name; the store's result may only
  // add to it.
  guard->partial = guard->partial || created.result.partial;
  if (destructive) {
    // Every scanned path was a file when the scan saw it, so a path the guard refused ("unsafe",
    // recorded as not existing) has no rollback point either.
    std::vector<std::string> missing = created.result.MissingExisting();
    // The sources do not overlap, so the sum is the number of files: one refused by the guard and
    // two with backslashes give 3 in the message.
    missing.insert(missing.end(), unnamed.begin(), unnamed.end());
    for (const auto& p : created.result.paths) {
      if (p.status == checkpoint::kStatusUnsafe) missing.push_back(p.path);
    }
    if (!missing.empty()) {
      Log().Warn("command pre-snapshot incomplete for destructive command",
                 {{"tool", tool},
                  {"call_id", call_id},
                  {"missing", static_cast<int64_t>(missing.size())}});
      // The command will not run, so its checkpoint would describe no change. Failure to delete it
      // is logged and does not alter the refusal.
      if (auto st = state.mgr->Delete(created.result.id); !st) {
        Log().Warn("discard incomplete command snapshot failed",
                   {{"snapshot", created.result.id}, logx::Err(st.error())});
      }
      return {nullptr, Fill(kRollbackRefusal, {std::to_string(missing.size())})};
    }
  }
  return {guard, ""};
}

void FinishCommandChanges(SessionHost& host, const std::shared_ptr<CommandChangeGuard>& guard) {
  if (guard == nullptr) return;
  CommandChangeGuard& g = *guard;
  // Scans the same roots as the first scan; with other roots, files would look added or deleted
  // merely because one scan did not reach them.
  const checkpoint::ScanResult after = checkpoint::ScanFingerprints(g.project_root, g.roots);
  const checkpoint::FingerprintDiff diff = checkpoint::DiffFingerprints(g.before, after);
  if (diff.added.empty() && diff.modified.empty() && diff.deleted.empty()) {
    // Nothing changed: a copy of the project kept for every `ls` would only fill the disk. A file
    // rewritten under its old size and times is no such case: its checkpoint stays.
    if (!g.snapshot_id.empty() && checkpoint::Untouched(g.before, after)) {
      if (auto st = g.mgr->Delete(g.snapshot_id); !st) {
        Log().Warn("discard unchanged command snapshot failed",
                   {{"snapshot", g.snapshot_id}, logx::Err(st.error())});
      }
    }
    return;
  }
  // No id means that the first scan found no files or that archiving failed. An empty checkpoint
  // is made now so that the tombstones and the record have something to attach to.
  if (g.snapshot_id.empty()) {
    // These files existed before the command and were not archived, so undoing cannot bring their
    // content back.
    if (!diff.modified.empty() || !diff.deleted.empty()) g.partial = true;
    checkpoint::CreateOutcome empty = g.mgr->CreateWithStatus(
        g.project_root, {}, checkpoint::AutoSnapshotID(g.tool_name, host.Now()));
    if (!empty.status) {
      Log().Warn("command tombstone snapshot failed",
                 {{"tool", g.tool_name}, logx::Err(empty.status.error())});
      // Without an id, neither record nor event can refer to anything, so the changes go
      // unreported apart from the log.
      return;
    }
    g.snapshot_id = empty.result.id;
  }
  // The files the command created are not in the checkpoint taken before it; tombstones let a
  // restore remove them.
  if (!diff.added.empty()) {
    checkpoint::CreateOutcome tombs =
        g.mgr->AppendTombstones(g.project_root, g.snapshot_id, diff.added);
    if (!tombs.status) {
      Log().Warn("command tombstone snapshot failed",
                 {{"tool", g.tool_name}, logx::Err(tombs.status.error())});
      // The modified and deleted files can still be restored, so the record is written anyway and
      // marked partial.
      g.partial = true;
    } else if (tombs.result.partial) {
      g.partial = true;
    }
  }
  std::vector<SnapshotEntry> entries;
  entries.reserve(diff.added.size() + diff.modified.size() + diff.deleted.size());
  // Added files come first with false, as they did not exist before; modified and deleted ones
  // share true, because a restore writes the old content back for both.
  for (const auto& p : diff.added) entries.push_back({p, false});
  for (const auto& p : diff.modified) entries.push_back({p, true});
  for (const auto& p : diff.deleted) entries.push_back({p, true});
  const int64_t now = UnixMillis(host.Now());
  const SessionIDs ids = host.CurrentSessionIDs();
  // Written after the command and not with the checkpoint, since the entries are known only once
  // the scans have been compared.
  checkpoint::SnapshotMeta meta{g.snapshot_id,
                                ids.client_session_id,
                                ids.server_session_id,
                                g.call_id,
                                g.tool_name,
                                "command",
                                now,
                                entries,
                                g.partial};
  if (auto st = g.mgr->WriteMeta(meta); !st) {
    Log().Warn("write command snapshot meta failed",
               {{"snapshot", g.snapshot_id}, logx::Err(st.error())});
  }
  EmitItem(host, {g.snapshot_id, g.snapshot_id, static_cast<int64_t>(entries.size()), now, entries,
                  g.tool_name, g.call_id, "command", g.partial});
}

}  // namespace fenwyr::agentsvc::snapshots
