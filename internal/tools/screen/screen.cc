#include "internal/tools/screen/screen.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdint>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/redact/redact.h"
#include "internal/tools/args.h"

namespace fenwyr::screen {
namespace {

constexpr std::array<std::string_view, static_cast<size_t>(Role::kUnknown) + 1> kRoleNames = {
    "Button",     "Calendar", "CheckBox", "ComboBox",    "Edit",     "Hyperlink",   "Image",
    "ListItem",   "List",     "Menu",     "MenuBar",     "MenuItem", "ProgressBar", "RadioButton",
    "ScrollBar",  "Slider",   "Spinner",  "StatusBar",   "Tab",      "TabItem",     "Text",
    "ToolBar",    "ToolTip",  "Tree",     "TreeItem",    "Custom",   "Group",       "Thumb",
    "DataGrid",   "DataItem", "Document", "SplitButton", "Window",   "Pane",        "Header",
    "HeaderItem", "Table",    "TitleBar", "Separator",   "Unknown",
};

// Per-node overhead counted against the output budget besides the texts themselves.
constexpr size_t kNodeOverhead = 24;

bool IsSpace(UChar32 c) {
  if ((c >= 9 && c <= 13) || c == ' ' || c == 0x85 || c == 0xA0) return true;
  const int8_t type = u_charType(c);
  return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

// Simple per-character lower-casing; bytes that are not UTF-8 stay as they are.
std::string Lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  int32_t i = 0;
  const int32_t n = static_cast<int32_t>(s.size());
  while (i < n) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    if (c < 0) {
      out.append(s.substr(start, i - start));
      continue;
    }
    c = u_tolower(c);
    char buf[4];
    int32_t len = 0;
    U8_APPEND_UNSAFE(buf, len, c);
    out.append(buf, len);
  }
  return out;
}

struct Node {
  std::string role, name, value;
};

struct ScreenResult {
  bool supported = true;
  std::string error;
  std::string title;
  std::string process_name;
  std::vector<Node> nodes;
  bool truncated = false;
};

ScreenResult ErrorResult(const WindowRead& read) {
  ScreenResult r;
  r.supported = read.supported;
  r.error = read.error;
  return r;
}

// A text of the screen as the service may see it: its secrets masked, then cut, so that a token
// the cut falls into is still recognised.
std::string Shown(std::string_view text) {
  return TruncateScreenText(redact::SanitizeContent(text));
}

// The kept form of an element, or false when it is not shown or says nothing.
bool Describe(const Element& e, Node* node) {
  if (!e.showing) return false;
  node->name = Shown(e.name);
  node->value = e.password ? std::string() : Shown(e.value);
  if (node->name.empty() && node->value.empty()) return false;
  node->role = std::string(RoleName(e.role));
  return true;
}

ScreenResult ReadWindow(Provider& provider, size_t limit) {
  WindowRead read = provider.ReadActiveWindow(limit);
  if (!read.supported || !read.error.empty()) return ErrorResult(read);
  ScreenResult r;
  r.title = Shown(read.title);
  r.process_name = read.process_name;
  for (size_t i = 0; i < read.elements.size() && i < limit; ++i) {
    Node node;
    if (Describe(read.elements[i], &node)) r.nodes.push_back(std::move(node));
  }
  r.truncated = read.more || read.elements.size() > limit;
  return r;
}

ScreenResult ReadElement(Provider& provider, std::string_view selector, size_t limit) {
  ScreenResult all = ReadWindow(provider, kMaxElements);
  if (!all.supported || !all.error.empty()) return all;
  const std::string needle = Lower(selector);
  ScreenResult r;
  r.title = std::move(all.title);
  r.process_name = std::move(all.process_name);
  r.truncated = all.truncated;
  for (auto& node : all.nodes) {
    if (Lower(node.name).find(needle) == std::string::npos &&
        Lower(node.value).find(needle) == std::string::npos) {
      continue;
    }
    r.nodes.push_back(std::move(node));
    if (r.nodes.size() >= limit) {
      r.truncated = true;
      break;
    }
  }
  return r;
}

tools::ToolResult Encode(ScreenResult r) {
  size_t sum = 0;
  for (size_t i = 0; i < r.nodes.size(); ++i) {
    const Node& n = r.nodes[i];
    sum += n.role.size() + n.name.size() + n.value.size() + kNodeOverhead;
    if (sum > kMaxOutputBytes) {
      r.nodes.resize(i);
      r.truncated = true;
      break;
    }
  }
  base::Json out = base::Json::object();
  out["supported"] = r.supported;
  if (!r.error.empty()) out["error"] = r.error;
  if (!r.title.empty()) out["window_title"] = r.title;
  if (!r.process_name.empty()) out["process_name"] = r.process_name;
  if (!r.nodes.empty()) {
    base::Json nodes = base::Json::array();
    for (const Node& n : r.nodes) {
      base::Json node = base::Json::object();
      node["role"] = n.role;
      if (!n.name.empty()) node["name"] = n.name;
      if (!n.value.empty()) node["value"] = n.value;
      nodes.push_back(std::move(node));
    }
    out["nodes"] = std::move(nodes);
  }
  if (r.truncated) out["truncated"] = true;
  return tools::Success(base::WriteJSON(out), r.truncated);
}

}  // namespace

std::string_view RoleName(Role role) {
  const auto i = static_cast<size_t>(role);
  return i < kRoleNames.size() ? kRoleNames[i] : kRoleNames.back();
}

std::string TruncateScreenText(std::string_view text) {
  std::string out;
  bool pending_space = false;
  int32_t i = 0;
  const int32_t n = static_cast<int32_t>(text.size());
  while (i < n) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(text.data(), i, n, c);
    if (c >= 0 && IsSpace(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.append(text.substr(start, i - start));
  }
  if (out.size() > kMaxTextBytes) {
    out.resize(kMaxTextBytes);
    out += "\xE2\x80\xA6";
  }
  return out;
}

tools::ToolResult ScreenReadWith(Provider& provider, std::string_view args) {
  std::string action, selector;
  int64_t max_nodes = 0;
  tools::ToolResult failure;
  if (!tools::DecodeArgsOr(
          args, {{"action", &action}, {"selector", &selector}, {"max_nodes", &max_nodes}},
          &failure)) {
    return failure;
  }
  const size_t limit = max_nodes >= 1 && max_nodes < static_cast<int64_t>(kMaxElements)
                           ? static_cast<size_t>(max_nodes)
                           : kMaxElements;
  const std::string_view act = base::TrimSpace(action);
  if (act == "read_element") {
    const std::string_view sel = base::TrimSpace(selector);
    if (sel.empty()) {
      return tools::Failure(tools::kInvalidArgument,
                            "screen_read: selector is required for read_element");
    }
    return Encode(ReadElement(provider, sel, limit));
  }
  if (act == "read_focused_window") return Encode(ReadWindow(provider, limit));
  return tools::Failure(tools::kInvalidArgument,
                        "screen_read: action must be read_focused_window/read_element");
}

tools::ToolResult ScreenRead(std::string_view args, const std::string& /*root*/) {
  return ScreenReadWith(PlatformProvider(), args);
}

}  // namespace fenwyr::screen
