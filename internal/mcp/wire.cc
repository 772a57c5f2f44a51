/*
 * Reads and writes the JSON-RPC text that an MCP client exchanges with a server. ScanEnvelope
 * finds a message's id and kind even when its text is cut short, and EventStreamParser cuts a byte
 * stream into event payloads for a callback. In the wire namespace, builders join ready-made JSON
 * pieces into messages, and decoders check a parsed reply field by field while filling the
 * client's records. Tool results and MaskJSON share one walk that passes string values through
 * redaction. The stream parser keeps state between calls, so Finish must follow the last Feed to
 * release a trailing event.
 */
#include "internal/mcp/wire.h"

#include <cstring>
#include <utility>

#include "internal/base/strings.h"
#include "internal/redact/redact.h"
#include "shared/useragent/useragent.h"

namespace fenwyr::mcp {

// ---------------------------------------------------------------------------------------------
// Envelope: a scan of the top level of a JSON object that stops wherever its text does.

namespace {

// A cursor that views the caller's text without copying it, so the text must outlive it. Peek has
// no bounds check; test End first.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  bool End() const { return i_ >= s_.size(); }
  char Peek() const { return s_[i_]; }
  void Skip() { ++i_; }
  size_t Pos() const { return i_; }
  std::string_view From(size_t start) const { return s_.substr(start, i_ - start); }

  void SkipSpace() {
    while (!End() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r')) ++i_;
  }
  // Past a string whose opening quote is at the position; false when the text ends first.
  bool SkipString() {
    ++i_;
    while (!End()) {
      // Jumps from quote to quote and counts the backslashes just before each one. An odd count
      // means the quote is escaped: in "a\"b" the second quote has one backslash and is passed
      // over, the third has none and closes the string.
      const void* q = std::memchr(s_.data() + i_, '"', s_.size() - i_);
      if (q == nullptr) break;
      size_t at = static_cast<const char*>(q) - s_.data();
      size_t slashes = 0;
      while (at - slashes > i_ && s_[at - slashes - 1] == '\\') ++slashes;
      i_ = at + 1;
      if (slashes % 2 == 0) return true;
    }
    i_ = s_.size();
    return false;
  }
  // Past one value of any kind; false when the text ends first.
  bool SkipValue() {
    if (End()) return false;
    const char c = Peek();
    if (c == '"') return SkipString();
    if (c == '{' || c == '[') {
      int depth = 0;
      while (!End()) {
        const char d = Peek();
        if (d == '"') {
          if (!SkipString()) return false;
          continue;
        }
        ++i_;
        // One counter serves both bracket kinds, so the scan finds where a value ends but does not
        // prove that its brackets match.
        if (d == '{' || d == '[') ++depth;
        if ((d == '}' || d == ']') && --depth == 0) return true;
      }
      return false;
    }
    while (!End() && Peek() != ',' && Peek() != '}' && Peek() != ']' && Peek() != ' ' &&
           Peek() != '\t' && Peek() != '\n' && Peek() != '\r') {
      ++i_;
    }
    // A number or word has no closing mark of its own. If the text stops right after 12, the value
    // might have been 123, so it counts as cut off.
    return !End();
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

// Returns whatever was learned up to the point where the text ends or stops looking like an
// object. Flags and id found earlier stay set, so a partial result is normal and there is no error
// to check.
Envelope ScanEnvelope(std::string_view text) {
  Envelope env;
  Scanner sc(text);
  sc.SkipSpace();
  if (sc.End() || sc.Peek() != '{') return env;
  env.object = true;
  sc.Skip();
  for (;;) {
    sc.SkipSpace();
    if (sc.End() || sc.Peek() != '"') return env;
    const size_t key_start = sc.Pos() + 1;
    if (!sc.SkipString()) return env;
    std::string key(text.substr(key_start, sc.Pos() - 1 - key_start));
    // A key with escapes is compared as the string it spells, as the parser of a whole message
    // reads it.
    if (key.find('\\') != std::string::npos) {
      auto spelled = base::ParseJSON(text.substr(key_start - 1, key.size() + 2));
      // A key that cannot be decoded becomes empty, which matches none of the names below, and the
      // scan goes on to its value.
      key = spelled && spelled->is_string() ? spelled->get<std::string>() : std::string();
    }
    sc.SkipSpace();
    if (sc.End() || sc.Peek() != ':') return env;
    sc.Skip();
    sc.SkipSpace();
    // Set before the value is scanned, so a message cut off inside a long value is still
    // classified.
    if (key == "method") env.has_method = true;
    if (key == "result" || key == "error") env.has_outcome = true;
    const size_t value_start = sc.Pos();
    if (!sc.SkipValue()) return env;
    // Keeps the raw JSON text, quotes included for a string id, and only once the value is
    // complete. If the key repeats, the last one wins.
    if (key == "id") env.id = std::string(sc.From(value_start));
    sc.SkipSpace();
    if (sc.End() || sc.Peek() != ',') return env;
    sc.Skip();
  }
}

// ---------------------------------------------------------------------------------------------

EventStreamParser::EventStreamParser(size_t max_bytes,
                                     std::function<void(std::string_view)> on_event)
    : max_(max_bytes), on_event_(std::move(on_event)) {}

// A chunk may end anywhere, even inside a line: the unfinished part waits in line_ until a later
// chunk brings the newline. Memory stays bounded because both line_ and data_ are capped.
void EventStreamParser::Feed(std::string_view chunk) {
  while (!chunk.empty()) {
    const void* nl = std::memchr(chunk.data(), '\n', chunk.size());
    const size_t n = nl ? static_cast<const char*>(nl) - chunk.data() : chunk.size();
    // A line longer than any event may be is only looked at for its end: its event is dropped.
    if (!line_too_long_) {
      // The 8 extra bytes leave room for the "data:" prefix, which is stripped before the payload
      // is measured against max_.
      if (line_.size() + n > max_ + 8) {
        line_too_long_ = true;
        line_.clear();
      } else {
        line_.append(chunk.data(), n);
      }
    }
    if (nl == nullptr) return;
    if (line_too_long_) {
      line_too_long_ = false;
      // The mark outlives this line: further data lines are ignored until a blank line ends the
      // event, so no partial payload is delivered.
      data_too_long_ = true;
      data_.clear();
    } else {
      Line(line_);
    }
    line_.clear();
    chunk.remove_prefix(n + 1);
  }
}

// Treats the end of the stream as the end of both the last line and the last event, so a payload
// without a closing blank line is still delivered.
void EventStreamParser::Finish() {
  if (line_too_long_) {
    line_too_long_ = false;
    data_too_long_ = true;
  } else if (!line_.empty()) {
    Line(line_);
  }
  line_.clear();
  EndEvent();
}

void EventStreamParser::Line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.empty()) {
    EndEvent();
    return;
  }
  if (!line.starts_with("data:") || data_too_long_) return;
  const std::string_view rest = base::TrimSpace(line.substr(5));
  // The limit covers the event's joined payload, not one line; a payload of exactly max_ bytes
  // still passes.
  if (data_.size() + rest.size() > max_) {
    data_too_long_ = true;
    data_.clear();
    return;
  }
  data_.append(rest);
}

// Delivers, counts or ignores the event, then resets for the next one. The view given to the
// callback points into data_, which is cleared right after, so the callback must copy what it
// wants to keep.
void EventStreamParser::EndEvent() {
  if (data_too_long_) {
    ++oversized_;
    data_too_long_ = false;
  } else if (const std::string_view data = base::TrimSpace(data_); !data.empty()) {
    on_event_(data);
  }
  data_.clear();
}

// ---------------------------------------------------------------------------------------------

namespace {

// Rewrites string values in place at any depth. Iterating an object yields its values, so keys
// keep their text.
void MaskStrings(base::Json& v) {
  if (v.is_string()) {
    auto& s = v.get_ref<std::string&>();
    s = redact::SanitizeContent(s);
  } else if (v.is_structured()) {
    for (auto& item : v) MaskStrings(item);
  }
}

}  // namespace

// Masking works on decoded strings and the result is written out again, so escapes stay valid
// JSON. Text that does not parse is masked as plain text instead.
std::string MaskJSON(std::string_view json) {
  auto parsed = base::ParseJSON(json);
  if (!parsed) return redact::SanitizeContent(json);
  MaskStrings(*parsed);
  return base::WriteJSON(*parsed);
}

namespace wire {

// The id and params are pasted in unescaped and must already be valid JSON; only the method is
// quoted here.
std::string Request(std::string_view id, std::string_view method, const std::string* params_json) {
  std::string out;
  // The fixed text takes 45 bytes when params are present (22 + 10 + 2 quotes + 10 + 1), so 48
  // leaves 3 for the id. A longer id only costs a reallocation.
  out.reserve(48 + method.size() + (params_json ? params_json->size() : 0));
  out += R"({"jsonrpc":"2.0","id":)";
  out += id;
  out += R"(,"method":)";
  base::AppendJSONString(out, method);
  if (params_json != nullptr) {
    out += R"(,"params":)";
    out += *params_json;
  }
  out += '}';
  return out;
}

std::string Notification(std::string_view method, std::string_view params_json) {
  std::string out = R"({"jsonrpc":"2.0","method":)";
  base::AppendJSONString(out, method);
  out += R"(,"params":)";
  out += params_json;
  out += '}';
  return out;
}

// Takes the id as raw JSON, the form ScanEnvelope keeps. It must not be empty, or the message
// would have no value after "id":.
std::string Refusal(std::string_view id_json) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  out += id_json;
  out += R"(,"error":{"code":-32601,"message":"method not supported by fenwyr mcp client"}})";
  return out;
}

namespace {

// Each optional field must have its own type when present; null counts as absent.
bool OptString(const base::Json& obj, const char* key, std::string* out, std::string* why) {
  auto it = obj.find(key);
  // Leaves *out untouched, so the caller's earlier value or default stands.
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) {
    *why = std::string(key) + ": want a string";
    return false;
  }
  *out = it->get<std::string>();
  return true;
}

bool OptBool(const base::Json& obj, const char* key, std::optional<bool>* out, std::string* why) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_boolean()) {
    *why = std::string(key) + ": want a boolean";
    return false;
  }
  *out = it->get<bool>();
  return true;
}

// Raw JSON kept as compact text.
void OptRaw(const base::Json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  *out = base::WriteJSON(*it);
}

bool WantObject(const base::Json& v, const char* what, std::string* why) {
  if (v.is_object()) return true;
  *why = std::string(what) + ": want an object";
  return false;
}

bool DecodeTool(const base::Json& v, Tool* t, std::string* why) {
  if (!WantObject(v, "tool", why)) return false;
  if (!OptString(v, "name", &t->name, why) || !OptString(v, "title", &t->title, why) ||
      !OptString(v, "description", &t->description, why)) {
    return false;
  }
  OptRaw(v, "inputSchema", &t->input_schema);
  auto a = v.find("annotations");
  if (a == v.end() || a->is_null()) return true;
  if (!WantObject(*a, "annotations", why)) return false;
  ToolAnnotations ann;
  std::string title;
  if (!OptString(*a, "title", &title, why) ||
      !OptBool(*a, "readOnlyHint", &ann.read_only_hint, why) ||
      !OptBool(*a, "destructiveHint", &ann.destructive_hint, why) ||
      !OptBool(*a, "idempotentHint", &ann.idempotent_hint, why) ||
      !OptBool(*a, "openWorldHint", &ann.open_world_hint, why)) {
    return false;
  }
  // Tells an absent or null title from an empty one. The contains test must come first, because
  // indexing a const object needs the key to exist.
  if (a->contains("title") && !(*a)["title"].is_null()) ann.title = title;
  t->annotations = ann;
  return true;
}

}  // namespace

// Fields are written as they are checked, so after a failure *info may be partly filled. Without
// capabilities, *caps_json keeps its old value.
base::Status DecodeInitialize(const base::Json& result, ServerInfo* info, std::string* caps_json) {
  std::string why;
  if (!WantObject(result, "result", &why) ||
      !OptString(result, "protocolVersion", &info->protocol_version, &why) ||
      !OptString(result, "instructions", &info->instructions, &why)) {
    return base::Fail(why);
  }
  if (auto si = result.find("serverInfo"); si != result.end() && !si->is_null()) {
    if (!WantObject(*si, "serverInfo", &why) || !OptString(*si, "name", &info->name, &why) ||
        !OptString(*si, "version", &info->version, &why)) {
      return base::Fail(why);
    }
  }
  if (auto caps = result.find("capabilities"); caps != result.end() && !caps->is_null()) {
    if (!WantObject(*caps, "capabilities", &why)) return base::Fail(why);
    if (auto tools = caps->find("tools"); tools != caps->end() && !tools->is_null()) {
      if (!WantObject(*tools, "capabilities.tools", &why)) return base::Fail(why);
      std::optional<bool> list_changed;
      if (!OptBool(*tools, "listChanged", &list_changed, &why)) return base::Fail(why);
      // An object under "tools" is enough, even an empty one; listChanged is only checked for its
      // type.
      info->has_tools = true;
    }
    *caps_json = base::WriteJSON(*caps);
  }
  return base::Ok();
}

// Appends to *tools, so successive pages can gather in one vector. One bad tool fails the page,
// with those before it already added. A missing nextCursor leaves *next_cursor as it was, so a
// string reused across pages must be cleared first.
base::Status DecodeToolsPage(const base::Json& result, std::vector<Tool>* tools,
                             std::string* next_cursor) {
  std::string why;
  if (!WantObject(result, "result", &why)) return base::Fail(why);
  if (!OptString(result, "nextCursor", next_cursor, &why)) return base::Fail(why);
  auto list = result.find("tools");
  if (list == result.end() || list->is_null()) return base::Ok();
  if (!list->is_array()) return base::Fail("tools: want an array");
  tools->reserve(tools->size() + list->size());
  for (const auto& v : *list) {
    Tool t;
    if (!DecodeTool(v, &t, &why)) return base::Fail(why);
    tools->push_back(std::move(t));
  }
  return base::Ok();
}

base::Result<CallToolResult> DecodeCallTool(const base::Json& result) {
  std::string why;
  CallToolResult out;
  if (!WantObject(result, "result", &why)) return base::Fail(why);
  std::optional<bool> is_error;
  if (!OptBool(result, "isError", &is_error, &why)) return base::Fail(why);
  out.is_error = is_error.value_or(false);
  if (auto sc = result.find("structuredContent"); sc != result.end() && !sc->is_null()) {
    // Masked on a copy, since the reply is const.
    base::Json masked = *sc;
    MaskStrings(masked);
    out.structured_content = base::WriteJSON(masked);
  }
  auto content = result.find("content");
  if (content == result.end() || content->is_null()) return out;
  if (!content->is_array()) return base::Fail("content: want an array");
  out.content.reserve(content->size());
  for (const auto& v : *content) {
    ContentBlock b;
    if (!WantObject(v, "content block", &why) || !OptString(v, "type", &b.type, &why) ||
        !OptString(v, "text", &b.text, &why) || !OptString(v, "mimeType", &b.mime_type, &why) ||
        !OptString(v, "data", &b.data, &why)) {
      return base::Fail(why);
    }
    // Applied whatever the block's type says, so text in an unfamiliar kind of block is masked
    // too.
    b.text = redact::SanitizeContent(b.text);
    if (auto r = v.find("resource"); r != v.end() && !r->is_null()) {
      base::Json masked = *r;
      MaskStrings(masked);
      b.resource = base::WriteJSON(masked);
    }
    out.content.push_back(std::move(b));
  }
  return out;
}

base::Header PostHeader(std::string_view session_id,
                        const std::map<std::string, std::string>& user) {
  base::Header h;
  h.Set("Content-Type", "application/json");
  h.Set("Accept", "application/json, text/event-stream");
  h.Set("MCP-Protocol-Version", kProtocolVersion);
  // An empty id means there is no session yet, so the field is left out rather than sent empty.
  if (!session_id.empty()) h.Set("Mcp-Session-Id", session_id);
  useragent::SetHeader(&h);
  for (const auto& [name, value] : user) h.Set(name, value);
  return h;
}

}  // namespace wire

}  // namespace fenwyr::mcp
