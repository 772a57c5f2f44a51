// Names, descriptions, flattened results and error texts of the MCP service.

#include <algorithm>
#include <map>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/redact/redact.h"
#include "internal/services/mcpsvc/mcpsvc.h"

namespace fenwyr::mcpsvc {

// Splits at the first "__" after the prefix: a remainder of "a__b__c" gives server "a" and tool
// "b__c". An empty server or tool part gives nullopt.
std::optional<ToolName> ParseToolName(std::string_view name) {
  if (name.size() <= 4 || !name.starts_with(kToolPrefix)) return std::nullopt;
  const std::string_view rest = name.substr(kToolPrefix.size());
  const size_t sep = rest.find("__");
  if (sep == std::string_view::npos || sep == 0 || sep + 2 >= rest.size()) return std::nullopt;
  return ToolName{std::string(rest.substr(0, sep)), std::string(rest.substr(sep + 2))};
}

bool IsNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

// Returns the first problem found, or "" for a usable name. The length message spells out its
// number, so it has to change together with kMaxToolNameBytes.
std::string ToolNameProblem(std::string_view name) {
  if (name.empty()) return "empty";
  if (name.size() > kMaxToolNameBytes) return "longer than 64 bytes";
  // A leading _ would make joined names ambiguous: server "a" with tool "_b" and server "a_" with
  // tool "b" both give "a___b".
  if (name.front() == '_') return "starts with _";
  if (name.find("__") != std::string_view::npos) return "holds __";
  for (const char c : name) {
    if (!IsNameCharacter(c)) return "holds a character other than ASCII letters, digits, - _ .";
  }
  return "";
}

std::vector<mcp::Tool> OfferableTools(std::vector<mcp::Tool> tools,
                                      std::vector<std::pair<std::string, std::string>>* refused) {
  // Counted over the whole list before choosing, without regard to ASCII case, so "Read" and
  // "read" are both refused rather than the first one winning.
  std::map<std::string, int> seen;
  for (const mcp::Tool& t : tools) ++seen[base::ToLowerASCII(t.name)];
  std::vector<mcp::Tool> out;
  for (mcp::Tool& t : tools) {
    std::string problem = ToolNameProblem(t.name);
    if (problem.empty() && seen[base::ToLowerASCII(t.name)] > 1) problem = "listed more than once";
    if (problem.empty()) {
      out.push_back(std::move(t));
    } else if (refused != nullptr) {
      refused->emplace_back(base::Quote(t.name.substr(0, 200)), std::move(problem));
    }
  }
  return out;
}

std::string QualifiedToolName(std::string_view server, std::string_view tool) {
  std::string out(kToolPrefix);
  out.append(server).append("__").append(tool);
  return out;
}

std::string FlattenContent(const std::vector<mcp::ContentBlock>& content) {
  std::string out;
  for (size_t i = 0; i < content.size(); ++i) {
    if (i > 0) out.push_back('\n');
    const mcp::ContentBlock& b = content[i];
    if (b.type == "image" || b.type == "audio") {
      out += "[" + b.type + " content: " + b.mime_type + "]";
    } else if (b.type == "resource") {
      // Only the kind of a block, and for images and audio its MIME type, reaches the text; the
      // payload is dropped. An unknown type that carries text falls through to that text.
      out += "[embedded resource]";
    } else if (b.type == "text" || !b.text.empty()) {
      out += b.text;
    } else {
      out += "[" + b.type + " content]";
    }
  }
  return out;
}

std::string BuildToolDescription(std::string_view server, const mcp::Tool& tool) {
  std::string out = "[MCP 外部工具，来源服务器: ";
  out.append(server).append("] ");
  if (!tool.description.empty()) {
    out += tool.description;
  } else if (!tool.title.empty()) {
    out += tool.title;
  } else {
    out += "外部 MCP 工具，无描述。";
  }
  out += " 该工具由外部服务器提供，调用前会请求用户授权。";
  return out;
}

namespace {

constexpr size_t kMaxErrorBytes = 500;

// The first `n` bytes, moved back to the start of a character so the cut leaves valid UTF-8.
std::string_view CutAtCharacter(std::string_view s, size_t n) {
  // This return also keeps s[n] below in range. With n = 500 and a two-byte character at bytes 499
  // and 500, s[500] is a continuation byte, so the cut moves back to 499.
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

bool EndsValue(char c) { return c == '&' || c == ' ' || c == '"' || c == '\'' || c == ')'; }

// Every value of `pattern` (letters compared without regard to case) as "***".
void RedactQueryParam(std::string& s, std::string_view pattern) {
  const std::string lower_pattern = base::ToLowerASCII(pattern);
  size_t from = 0;
  for (;;) {
    // Lowered again on each turn because the replacement shifts offsets; lowering ASCII keeps the
    // length, so positions found here hold in s.
    const std::string lower = base::ToLowerASCII(s);
    const size_t at = lower.find(lower_pattern, from);
    if (at == std::string::npos) return;
    const size_t start = at + pattern.size();
    size_t end = start;
    while (end < s.size() && !EndsValue(s[end])) ++end;
    if (end > start) s.replace(start, end - start, "***");
    // Resumes after the mask, or after the pattern when the value is empty, so the search moves
    // forward. "token=abc&x" becomes "token=***&x" and goes on from offset 9.
    from = start + (end > start ? 3 : 0);
  }
}

}  // namespace

std::string SanitizeError(const base::Error& err, const std::vector<std::string>& secrets) {
  if (err.empty()) return "";
  constexpr std::string_view kParams[] = {"token=", "apikey=", "api_key=", "access_token=", "key="};
  // Known secrets are masked before the cut; afterwards, one crossing the limit would no longer
  // match and its first part would stay readable.
  std::string text = MaskSecrets(err.message(), secrets);
  for (std::string_view p : kParams) RedactQueryParam(text, p);
  text = redact::SanitizeContent(text);
  std::string out(CutAtCharacter(text, kMaxErrorBytes));
  if (out.size() < text.size()) out += "…";
  // Masking again is harmless to values already masked, and tidies one the cut went through:
  // "token=**…" becomes "token=***".
  for (std::string_view p : kParams) RedactQueryParam(out, p);
  return out;
}

std::string RedactServerText(std::string text, const std::vector<std::string>& secrets) {
  return redact::SanitizeContent(MaskSecrets(std::move(text), secrets));
}

std::string MaskSecrets(std::string text, const std::vector<std::string>& secrets) {
  std::vector<const std::string*> order;
  for (const auto& s : secrets) {
    // An empty secret would match at every position, and the loop below would insert masks without
    // end.
    if (!s.empty()) order.push_back(&s);
  }
  // Longest first, for secrets that contain one another: masking "abc" before "abcdef" would leave
  // "***def".
  std::sort(order.begin(), order.end(),
            [](const std::string* a, const std::string* b) { return a->size() > b->size(); });
  for (const std::string* s : order) {
    size_t at = 0;
    while ((at = text.find(*s, at)) != std::string::npos) {
      text.replace(at, s->size(), "***");
      // Steps over the mask just written, so a secret made of asterisks cannot match it again and
      // loop forever.
      at += 3;
    }
  }
  return text;
}

namespace {

// Rebuilds the value recursively, masking object keys as well as strings. Keys that become equal
// once masked collapse into one entry, the later value replacing the earlier.
base::Json Masked(const base::Json& v, const std::vector<std::string>& secrets) {
  if (v.is_string()) return MaskSecrets(v.get<std::string>(), secrets);
  if (v.is_array()) {
    base::Json out = base::Json::array();
    for (const auto& e : v) out.push_back(Masked(e, secrets));
    return out;
  }
  if (v.is_object()) {
    base::Json out = base::Json::object();
    for (const auto& [key, value] : v.items())
      out[MaskSecrets(key, secrets)] = Masked(value, secrets);
    return out;
  }
  return v;
}

}  // namespace

std::string MaskSecretsInJSON(std::string_view json, const std::vector<std::string>& secrets) {
  auto parsed = base::ParseJSON(json);
  // Masking works on decoded strings, since a secret holding a quote or newline is escaped in the
  // raw JSON and would not match there. Text that does not parse is masked as it stands.
  if (!parsed) return MaskSecrets(std::string(json), secrets);
  return base::WriteJSON(Masked(*parsed, secrets));
}

}  // namespace fenwyr::mcpsvc
