#include "internal/services/agentsvc/gate/approval_view.h"

#include "internal/base/error.h"
#include "internal/redact/redact.h"
#include "internal/tools/args.h"
#include "internal/tools/pathguard/pathguard.h"
#include "internal/utils/filex/filex.h"

namespace fenwyr::agentsvc::gate {
namespace {

// `s` cut to `max` bytes without splitting a character.
std::string CutText(std::string s, size_t max, bool* cut) {
  if (s.size() <= max) return s;
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
  *cut = true;
  return s;
}

bool IsText(std::string_view s) {
  return s.find('\0') == std::string_view::npos && base::IsValidUTF8(s);
}

// One side of a change as the window may show it; false when it is not text.
bool Side(std::string_view raw, base::Json* change, const char* key) {
  if (!IsText(raw)) return false;
  bool cut = false;
  (*change)[key] = CutText(redact::SanitizeContent(raw), kApprovalViewSideBytes, &cut);
  if (cut) (*change)["truncated"] = true;
  return true;
}

base::Json Change(const std::string& path, const std::string& before, const std::string& after) {
  base::Json change = base::Json::object();
  if (redact::IsSensitivePath(path)) return base::Json{{"sensitive", true}};
  if (!Side(before, &change, "before") || !Side(after, &change, "after")) {
    return base::Json{{"binary", true}};
  }
  return change;
}

base::Json WriteChange(const std::string& args, const std::string& root) {
  std::string path, content;
  if (!tools::DecodeArgs(args, {{"path", &path}, {"content", &content}})) return nullptr;
  if (redact::IsSensitivePath(path)) return base::Json{{"sensitive", true}};
  std::string before;
  bool created = false;
  // One byte past the side's limit tells a longer file from one that just fits.
  auto current = pathguard::SecureReadFileLimited(root, path, kApprovalViewSideBytes);
  if (current) {
    before = std::move(current->data);
  } else if (!pathguard::IsUnsafePathError(current.error()) &&
             base::Is(current.error(), filex::kNotExist)) {
    created = true;
  } else {
    // The write would meet the same refusal; nothing of the file is shown.
    base::Json change = Change(path, "", content);
    change["before_unknown"] = true;
    return change;
  }
  base::Json change = Change(path, before, content);
  if (created) change["created"] = true;
  return change;
}

base::Json EditChange(const std::string& args) {
  std::string path, old_text, new_text;
  if (!tools::DecodeArgs(args,
                         {{"path", &path}, {"old_string", &old_text}, {"new_string", &new_text}})) {
    return nullptr;
  }
  return Change(path, old_text, new_text);
}

base::Json PatchChange(const std::string& args) {
  std::string path, patch;
  if (!tools::DecodeArgs(args, {{"path", &path}, {"patch", &patch}})) return nullptr;
  if (redact::IsSensitivePath(path)) return base::Json{{"sensitive", true}};
  base::Json change = base::Json::object();
  if (!Side(patch, &change, "patch")) return base::Json{{"binary", true}};
  return change;
}

// A text the call sends on as typed input, masked and cut like a side of a change.
void Typed(const std::string& args, std::string_view key, base::Json* view) {
  std::string value;
  if (!tools::DecodeArgs(args, {{key, &value}}) || value.empty()) return;
  base::Json holder = base::Json::object();
  if (!Side(value, &holder, "text")) return;
  (*view)[std::string(key)] = holder["text"];
  if (holder.contains("truncated")) (*view)["truncated"] = true;
}

}  // namespace

base::Json ApprovalView(std::string_view tool, std::string_view args_json,
                        const std::string& project_root) {
  base::Json view = base::Json::object();
  const std::string args(args_json);
  base::Json change;
  if (tool == "write_file") {
    change = WriteChange(args, project_root);
  } else if (tool == "edit") {
    change = EditChange(args);
  } else if (tool == "apply_patch") {
    change = PatchChange(args);
  } else if (tool == "terminal") {
    Typed(args, "input", &view);
  } else if (tool == "browser") {
    Typed(args, "value", &view);
  }
  if (!change.is_null()) view["change"] = std::move(change);
  return view;
}

}  // namespace fenwyr::agentsvc::gate
