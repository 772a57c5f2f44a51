// write_file, delete_file, apply_patch and edit. Each keeps the file's previous content in
// "<path>.fenwyr.bak" (owner-only), written before the file itself changes.

#include <algorithm>
#include <optional>

#include "internal/base/strings.h"
#include "internal/tools/args.h"
#include "internal/tools/files/files.h"
#include "internal/tools/patch/patch.h"
#include "internal/tools/pathguard/pathguard.h"
#include "internal/utils/filex/filex.h"
#include "internal/utils/logx/logx.h"

namespace fenwyr::files {
namespace {

constexpr uint32_t kNewFilePerm = 0644;
constexpr uint32_t kBackupPerm = 0600;

void Warn(const std::string& message) { logx::For("tools").Warn(message); }

// A name as results show it: a file made elsewhere may hold characters that only escaped cannot
// add lines or reorder what follows.
std::string Shown(const std::string& name) { return base::EscapeForDisplay(name); }

std::string BaseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.ends_with('/')) p.pop_back();
  const size_t slash = p.rfind('/');
  return Shown(slash == std::string::npos ? p : p.substr(slash + 1));
}

// The previous content into the backup; false (and a warning) when it could not be written.
bool WriteBackup(const std::string& root, const std::string& path, std::string_view content,
                 std::string_view tool) {
  auto st = pathguard::SecureWriteAtomic(root, path + ".fenwyr.bak", content, kBackupPerm, false,
                                         std::nullopt);
  if (!st) Warn(std::string(tool) + ": backup failed: " + st.error().message());
  return st.has_value();
}

// The file as it is now: its content and details, or nothing when it does not exist.
struct Current {
  bool exists = false;
  pathguard::FileContent file;
};

base::Result<Current> ReadCurrent(const std::string& root, const std::string& path) {
  auto read = pathguard::SecureReadFile(root, path);
  if (read) return Current{true, std::move(*read)};
  if (base::Is(read.error(), filex::kNotExist) && !pathguard::IsUnsafePathError(read.error())) {
    return Current{};
  }
  return base::Fail(read.error());
}

// Writes `data` over the file read as `cur` (or as a new file), keeping its permission bits.
base::Status Replace(const std::string& root, const std::string& path, const Current& cur,
                     std::string_view data) {
  const uint32_t perm = cur.exists ? (cur.file.info.Perm() & 0777) : kNewFilePerm;
  return pathguard::SecureWriteAtomic(
      root, path, data, perm, !cur.exists,
      cur.exists ? std::optional<pathguard::FileInfo>(cur.file.info) : std::nullopt);
}

// A name for a new file that would hide what it is: a line feed, an escape, a direction override
// or another character that prompts, logs and listings can only show escaped. Empty when the
// name is plain.
std::string UnsafeNewName(std::string_view tool, const std::string& path) {
  const std::string named = std::string(tool) + ": the file name " + base::Quote(path);
  constexpr std::string_view kNoFile = "; no file is created under such a name";
  if (base::EscapeForDisplay(path) != path) {
    return named + " holds control, invisible or text-direction characters" + std::string(kNoFile);
  }
  // Characters drawn as "/" or "\": "src／main.c" reads as a file in src.
  static constexpr std::string_view kSeparatorLookalikes[] = {
      "\u2044", "\u2215", "\u2571", "\u27cb", "\u29f8", "\uff0f", "\u1735", "\u0337", "\u0338",
      "\u2216", "\u2572", "\u27cd", "\u29f5", "\u29f9", "\ufe68", "\uff3c", "\u20e5"};
  for (std::string_view c : kSeparatorLookalikes) {
    if (path.find(c) != std::string::npos) {
      return named + " holds a character drawn like a path separator (/ or \\)" +
             std::string(kNoFile);
    }
  }
  // A name that ends in a space or a dot shows as the name without it ("notes.txt ").
  for (std::string_view part : base::Split(path, '/')) {
    if (part.empty() || part == "." || part == "..") continue;
    if (part.ends_with(' ') || part.ends_with('.')) {
      return named + " ends in a space or a dot" + std::string(kNoFile);
    }
  }
  return "";
}

// The refusal of a call that would create a file under such a name (whatever else stands in its
// way: the raw name is not echoed in another error either).
std::optional<tools::ToolResult> RefuseNewName(std::string_view tool, const std::string& path,
                                               const base::Result<Current>& cur) {
  if (cur && cur->exists) return std::nullopt;
  std::string refusal = UnsafeNewName(tool, path);
  if (refusal.empty()) return std::nullopt;
  return tools::Failure(tools::kInvalidArgument, std::move(refusal));
}

// Lines as an editor counts them: the empty piece after a final line feed is not one.
size_t CountLines(std::string_view text) {
  const auto feeds = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  return feeds + (text.empty() || text.ends_with('\n') ? 0 : 1);
}

// Each writing tool reads its call first: the arguments decoded, the file as it is, and every
// refusal that comes before anything changes. The precheck stops there.
struct WriteCall {
  std::string path, content;
  Current cur;
};

std::optional<tools::ToolResult> ReadWriteCall(std::string_view args, const std::string& root,
                                               WriteCall* call) {
  tools::ToolResult failure;
  if (!tools::DecodeArgsOr(args, {{"path", &call->path}, {"content", &call->content}}, &failure)) {
    return failure;
  }
  auto cur = ReadCurrent(root, call->path);
  if (auto refusal = RefuseNewName("write_file", call->path, cur)) return *refusal;
  if (!cur) {
    const bool unsafe = pathguard::IsUnsafePathError(cur.error());
    return tools::Failure(unsafe ? tools::kPathOutOfBounds : tools::kUpstreamError,
                          cur.error().message());
  }
  call->cur = std::move(*cur);
  return std::nullopt;
}

struct DeleteCall {
  std::string path;
  pathguard::FileContent file;
};

std::optional<tools::ToolResult> ReadDeleteCall(std::string_view args, const std::string& root,
                                                DeleteCall* call) {
  tools::ToolResult failure;
  if (!tools::DecodeArgsOr(args, {{"path", &call->path}}, &failure)) return failure;
  auto read = pathguard::SecureReadFile(root, call->path);
  if (!read) {
    if (pathguard::IsUnsafePathError(read.error())) {
      return tools::Failure(tools::kPathOutOfBounds, read.error().message());
    }
    if (base::Is(read.error(), filex::kNotExist)) {
      return tools::Failure(tools::kFileNotFound, "file not found: " + Shown(call->path));
    }
    return tools::Failure(tools::kUpstreamError, read.error().message());
  }
  call->file = std::move(*read);
  return std::nullopt;
}

struct PatchCall {
  std::string path;
  Current cur;
  std::string after;
};

std::optional<tools::ToolResult> ReadPatchCall(std::string_view args, const std::string& root,
                                               PatchCall* call) {
  std::string patch_text;
  tools::ToolResult failure;
  if (!tools::DecodeArgsOr(args, {{"path", &call->path}, {"patch", &patch_text}}, &failure)) {
    return failure;
  }
  auto cur = ReadCurrent(root, call->path);
  if (auto refusal = RefuseNewName("apply_patch", call->path, cur)) return *refusal;
  if (!cur) {
    if (pathguard::IsUnsafePathError(cur.error())) {
      return tools::Failure(tools::kPathOutOfBounds, cur.error().message());
    }
    return tools::Failure(tools::kUpstreamError, "read file: " + cur.error().message());
  }
  call->cur = std::move(*cur);
  auto after = patch::Apply(call->cur.file.data, patch_text);
  if (!after) return tools::Failure(tools::kPatchFailed, after.error().message());
  call->after = std::move(*after);
  return std::nullopt;
}

struct EditCall {
  std::string path, old_string, new_string;
  pathguard::FileContent file;
  size_t count = 0;
};

std::optional<tools::ToolResult> ReadEditCall(std::string_view args, const std::string& root,
                                              EditCall* call) {
  std::string& path = call->path;
  std::string& old_string = call->old_string;
  std::string& new_string = call->new_string;
  bool replace_all = false;
  tools::ToolResult failure;
  if (!tools::DecodeArgsOr(args,
                           {{"path", &path},
                            {"old_string", &old_string},
                            {"new_string", &new_string},
                            {"replace_all", &replace_all}},
                           &failure)) {
    return failure;
  }
  if (path.empty()) return tools::Failure(tools::kInvalidArgument, "edit: path is required");
  // An empty old_string would match between every two characters.
  if (old_string.empty()) {
    return tools::Failure(tools::kInvalidArgument, "edit: old_string must not be empty");
  }
  if (old_string == new_string) {
    return tools::Failure(tools::kInvalidArgument, "edit: old_string and new_string are identical");
  }
  auto read = pathguard::SecureReadFile(root, path);
  if (!read) {
    if (pathguard::IsUnsafePathError(read.error())) {
      return tools::Failure(tools::kPathOutOfBounds, read.error().message());
    }
    if (base::Is(read.error(), filex::kNotExist)) {
      return tools::Failure(tools::kFileNotFound, "file not found: " + Shown(path));
    }
    return tools::Failure(tools::kUpstreamError, read.error().message());
  }
  call->file = std::move(*read);
  const std::string& data = call->file.data;
  size_t& count = call->count;
  for (size_t at = data.find(old_string); at != std::string::npos;
       at = data.find(old_string, at + old_string.size())) {
    ++count;
  }
  if (count == 0) return tools::Failure(tools::kPatchFailed, "edit: old_string not found in file");
  if (count > 1 && !replace_all) {
    return tools::Failure(tools::kPatchFailed,
                          "edit: old_string matches " + std::to_string(count) +
                              " times; set replace_all=true or provide a more specific old_string");
  }
  // Each replacement may add to the file: a result that no tool could read back whole (64 GiB
  // from a 64 MiB file of one letter replaced by 1 KiB) is refused before any memory is taken.
  const auto limit = static_cast<size_t>(pathguard::kMaxWholeFileBytes);
  if (new_string.size() > old_string.size() &&
      new_string.size() - old_string.size() > (limit - std::min(data.size(), limit)) / count) {
    return tools::Failure(tools::kPatchFailed, "edit: the result would be larger than the " +
                                                   pathguard::WholeFileLimitText() +
                                                   " limit for reading a file whole");
  }
  return std::nullopt;
}

}  // namespace

tools::ToolResult WriteFile(std::string_view args, const std::string& root) {
  WriteCall call;
  if (auto refusal = ReadWriteCall(args, root, &call)) return *refusal;
  const std::string& path = call.path;
  const std::string& content = call.content;
  const Current* cur = &call.cur;
  if (cur->exists) WriteBackup(root, path, cur->file.data, "writeFile");
  if (auto st = Replace(root, path, *cur, content); !st) {
    return tools::Failure(ClassifyFileError(st.error()), "write file: " + st.error().message());
  }
  return tools::Success("file " + BaseName(path) + ": " +
                        (cur->exists ? "overwritten" : "created") + " (" +
                        std::to_string(content.size()) + " bytes)");
}

tools::ToolResult DeleteFile(std::string_view args, const std::string& root) {
  DeleteCall call;
  if (auto refusal = ReadDeleteCall(args, root, &call)) return *refusal;
  const std::string& path = call.path;
  const pathguard::FileContent* read = &call.file;
  const bool backed_up = WriteBackup(root, path, read->data, "deleteFile");
  if (auto st = pathguard::SecureRemoveFile(root, path, read->info); !st) {
    return tools::Failure(ClassifyFileError(st.error()), "delete file: " + st.error().message());
  }
  std::string out = "file deleted: " + BaseName(path);
  out +=
      backed_up ? " (backup at " + Shown(path) + ".fenwyr.bak)" : " (no backup could be written)";
  return tools::Success(std::move(out));
}

tools::ToolResult ApplyPatch(std::string_view args, const std::string& root) {
  PatchCall call;
  if (auto refusal = ReadPatchCall(args, root, &call)) return *refusal;
  const std::string& path = call.path;
  const Current* cur = &call.cur;
  const std::string& before = cur->file.data;
  const std::string* after = &call.after;
  // The backup comes first: should the write fail half-way, the old content is still at hand.
  // A new file has no old content to keep.
  if (cur->exists) WriteBackup(root, path, before, "apply_patch");
  if (auto st = Replace(root, path, *cur, *after); !st) {
    return tools::Failure(ClassifyFileError(st.error()), "write file: " + st.error().message());
  }
  return tools::Success("patch applied to " + BaseName(path) + " (" +
                        std::to_string(CountLines(*after)) + " lines)");
}

tools::ToolResult EditFile(std::string_view args, const std::string& root) {
  EditCall call;
  if (auto refusal = ReadEditCall(args, root, &call)) return *refusal;
  const std::string& path = call.path;
  const std::string& old_string = call.old_string;
  const std::string& new_string = call.new_string;
  const std::string& data = call.file.data;
  const size_t count = call.count;
  std::string out;
  out.reserve(data.size() + count * new_string.size());
  size_t from = 0;
  for (size_t at = data.find(old_string); at != std::string::npos;
       at = data.find(old_string, from)) {
    out.append(data, from, at - from);
    out += new_string;
    from = at + old_string.size();
  }
  out.append(data, from);
  WriteBackup(root, path, data, "edit");
  const Current cur{true, std::move(call.file)};
  if (auto st = Replace(root, path, cur, out); !st) {
    return tools::Failure(ClassifyFileError(st.error()),
                          "edit: write file: " + st.error().message());
  }
  return tools::Success("edited " + BaseName(path) + " (" + std::to_string(count) +
                        " replacement(s))");
}

namespace {

std::optional<tools::ToolResult> ReadCall(std::string_view tool, std::string_view args,
                                          const std::string& root) {
  if (tool == "write_file") {
    WriteCall call;
    return ReadWriteCall(args, root, &call);
  }
  if (tool == "delete_file") {
    DeleteCall call;
    return ReadDeleteCall(args, root, &call);
  }
  if (tool == "apply_patch") {
    PatchCall call;
    return ReadPatchCall(args, root, &call);
  }
  if (tool == "edit") {
    EditCall call;
    return ReadEditCall(args, root, &call);
  }
  return std::nullopt;
}

}  // namespace

std::optional<tools::ToolResult> PrecheckWrite(std::string_view tool, std::string_view args,
                                               const std::string& root) {
  if (tool != "write_file" && tool != "delete_file" && tool != "apply_patch" && tool != "edit") {
    return std::nullopt;
  }
  if (auto refusal = ReadCall(tool, args, root)) return refusal;
  // Where the change would land, as the replacement or the removal then checks it.
  std::string path;
  (void)tools::DecodeArgs(args, {{"path", &path}});
  auto target = pathguard::CheckChangeTarget(root, path);
  if (!target) {
    const bool unsafe = pathguard::IsUnsafePathError(target.error());
    return tools::Failure(unsafe ? tools::kPathOutOfBounds : ClassifyFileError(target.error()),
                          target.error().message());
  }
  return std::nullopt;
}

}  // namespace fenwyr::files
