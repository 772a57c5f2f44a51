/*
 * Turns log records into single lines, as JSON or as key=value text, and passes records on to
 * several handlers. In LineHandler each attribute is redacted, then cut to a size limit, then
 * written in the chosen format; the finished line goes to the writer in one call. WithAttrs
 * renders shared attributes ahead of time, so Handle just copies them into each line.
 * FanoutHandler combines handlers and leaves formatting to them.
 */
#include "internal/utils/logx/handlers.h"

#include "internal/base/strings.h"
#include "internal/base/timeutil.h"
#include "internal/redact/redact.h"

namespace fenwyr::logx {

namespace {

// Entries must be lower case, because IsSecretKey lowers the key before it searches for them.
constexpr std::string_view kSecretWords[] = {
    "token",  "password", "passwd", "secret",      "authorization",
    "cookie", "api_key",  "apikey", "private_key", "session_key",
};

// Numbers, booleans and null stay readable, so "token_count": 12 is logged as it is, while a
// string, array or object under the same key is hidden.
bool Hidden(std::string_view key, const base::Json& value) {
  return !value.is_number() && !value.is_boolean() && !value.is_null() && IsSecretKey(key);
}

// Looks before anything is copied, so a value without secret keys needs no rebuilt tree.
bool HasSecretInside(const base::Json& v) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (Hidden(it.key(), it.value()) || HasSecretInside(it.value())) return true;
    }
  } else if (v.is_array()) {
    for (const auto& e : v) {
      if (HasSecretInside(e)) return true;
    }
  }
  return false;
}

base::Json RedactInside(const base::Json& v) {
  if (v.is_object()) {
    base::Json out = base::Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
      // Goes back through Redact with the member's key, so {"auth":{"token":"t"}} keeps "auth" and
      // replaces just the inner value.
      out[it.key()] = Redacted(it.key(), it.value());
    }
    return out;
  }
  if (v.is_array()) {
    base::Json out = base::Json::array();
    for (const auto& e : v) out.push_back(RedactInside(e));
    return out;
  }
  return v;
}

// Points at `v`, or at a redacted copy in `storage` when it holds a secret.
const base::Json* Redact(std::string_view key, const base::Json& v, base::Json& storage) {
  if (Hidden(key, v)) {
    // The whole value gives way to one marker, even when it is an object or array.
    storage = std::string(kRedacted);
    return &storage;
  }
  if (HasSecretInside(v)) {
    storage = RedactInside(v);
    return &storage;
  }
  // Errors and texts from outside (the service's messages, a server's stderr) can quote a
  // credential under any key.
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    std::string masked = redact::SanitizeContent(s);
    // Comparing with the original lets an unchanged string be logged from where it is, with no
    // copy in storage.
    if (masked != s) {
      storage = std::move(masked);
      return &storage;
    }
  }
  return &v;
}

// Text values go unquoted unless they could be misread: blanks, '=', quotes, control bytes or
// invalid UTF-8.
bool NeedsQuoting(std::string_view s) {
  // An empty value is written as "" so that key= isn't left with nothing after it.
  if (s.empty()) return true;
  // Read as unsigned, or bytes from 0x80 up could count as negative and be taken for control
  // characters.
  for (unsigned char c : s) {
    if (c <= ' ' || c == '=' || c == '"' || c == '\\' || c == 0x7f) return true;
  }
  return !base::IsValidUTF8(s);
}

void AppendText(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    base::AppendJSONString(out, s);
  } else {
    out += s;
  }
}

// The value with a string cut to `limit` bytes, at a character boundary.
const base::Json* Cut(const base::Json& v, int limit, base::Json& storage) {
  // A limit of zero or less means no limit, and objects, arrays and numbers are never cut.
  if (limit <= 0 || !v.is_string()) return &v;
  const auto& s = v.get_ref<const std::string&>();
  if (s.size() <= static_cast<size_t>(limit)) return &v;
  // s[n] is the first byte dropped and exists because the string is longer than the limit. If it
  // continues a character, n moves back to that character's start: "aé" is 3 bytes, and a limit of
  // 2 gives "a".
  size_t n = static_cast<size_t>(limit);
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  storage = s.substr(0, n);
  return &storage;
}

}  // namespace

bool IsSecretKey(std::string_view key) {
  std::string k = base::ToLowerASCII(key);
  for (auto word : kSecretWords) {
    // Matches anywhere in the key: "AccessToken" becomes "accesstoken", which contains "token".
    if (k.find(word) != std::string::npos) return true;
  }
  return false;
}

base::Json Redacted(std::string_view key, const base::Json& value) {
  base::Json storage;
  // Returned by value, since the pointer may refer to the local storage.
  return *Redact(key, value, storage);
}

LineHandler::LineHandler(Format format, std::shared_ptr<Writer> writer, HandlerOptions options)
    : format_(format), writer_(std::move(writer)), options_(options) {}

void LineHandler::AppendAttr(std::string& out, const Attr& attr) const {
  base::Json redacted;
  // Redaction comes before cutting; a credential cut short first might no longer be recognized.
  // The pointer may refer to the local copies, so both must live until the value is written.
  const base::Json* v = Redact(attr.key, attr.value, redacted);
  base::Json cut;
  if (options_.max_value_bytes != nullptr) {
    // The limit is read anew for each attribute, so a change applies to later ones; text already
    // rendered by WithAttrs keeps its old cut.
    v = Cut(*v, options_.max_value_bytes->load(std::memory_order_relaxed), cut);
  }
  if (format_ == Format::kJSON) {
    // A leading comma always fits, because time, level and msg come before any attribute.
    out += ',';
    base::AppendJSONString(out, attr.key);
    out += ':';
    out += base::WriteJSON(*v);
    return;
  }
  out += ' ';
  AppendText(out, attr.key);
  out += '=';
  if (v->is_string()) {
    AppendText(out, v->get_ref<const std::string&>());
  } else {
    // Objects and non-empty string arrays contain quotes, so their JSON is quoted again as one
    // text value; a number such as 5 stays bare.
    AppendText(out, base::WriteJSON(*v));
  }
}

base::Status LineHandler::Handle(const Record& r) {
  std::string out;
  out.reserve(256 + attrs_.size());
  if (format_ == Format::kJSON) {
    out += "{\"time\":";
    base::AppendJSONString(out, base::FormatRFC3339Local(r.time));
    out += ",\"level\":\"";
    out += LevelName(r.level);
    out += "\",\"msg\":";
    base::AppendJSONString(out, r.msg);
    if (options_.add_source) {
      out += ",\"source\":{\"function\":";
      base::AppendJSONString(out, r.source.function_name());
      out += ",\"file\":";
      base::AppendJSONString(out, r.source.file_name());
      out += ",\"line\":" + std::to_string(r.source.line()) + "}";
    }
  } else {
    out += "time=";
    out += base::FormatRFC3339Local(r.time, 3);
    out += " level=";
    out += LevelName(r.level);
    out += " msg=";
    AppendText(out, r.msg);
    if (options_.add_source) {
      out += " source=";
      AppendText(out, std::string(r.source.file_name()) + ":" + std::to_string(r.source.line()));
    }
  }
  // Already rendered in this handler's format, separators included, so it is copied without
  // further escaping.
  out += attrs_;
  for (const auto& a : r.attrs) AppendAttr(out, a);
  if (format_ == Format::kJSON) out += '}';
  out += '\n';
  return writer_->Write(out);
}

std::shared_ptr<Handler> LineHandler::WithAttrs(std::span<const Attr> attrs) const {
  // The copy shares the writer but has its own attrs_, so the original handler's lines don't
  // change. New attributes follow the inherited ones.
  auto h = std::make_shared<LineHandler>(*this);
  for (const auto& a : attrs) h->AppendAttr(h->attrs_, a);
  return h;
}

bool FanoutHandler::Enabled(Level level) const {
  for (const auto& h : handlers_) {
    if (h->Enabled(level)) return true;
  }
  return false;
}

base::Status FanoutHandler::Handle(const Record& record) {
  base::Status first = base::Ok();
  for (const auto& h : handlers_) {
    // Checked again per handler: Enabled is true for the group when just one member wants the
    // level.
    if (!h->Enabled(record.level)) continue;
    auto st = h->Handle(record);
    // A failure doesn't stop the loop, so the remaining handlers still get the record; the first
    // error is the one returned.
    if (!st && first) first = st;
  }
  return first;
}

std::shared_ptr<Handler> FanoutHandler::WithAttrs(std::span<const Attr> attrs) const {
  std::vector<std::shared_ptr<Handler>> next;
  next.reserve(handlers_.size());
  // Each member renders the attributes for itself, since formats and limits may differ between
  // them.
  for (const auto& h : handlers_) next.push_back(h->WithAttrs(attrs));
  return std::make_shared<FanoutHandler>(std::move(next));
}

}  // namespace fenwyr::logx
