// Secrets that only the lines around them reveal: key material whose markers were cut off, the
// data block of a Kubernetes Secret, and the same two in a stream that arrives line by line.

#include <re2/re2.h>
#include <string.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/strings.h"
#include "internal/redact/redact.h"
#include "internal/redact/redact_internal.h"

namespace fenwyr::redact {

namespace {

using re2::RE2;
using re2::StringPiece;

RE2::Options Latin1() { return internal::MatchOptions(); }

struct Line {
  size_t begin;
  size_t end;  // without the line feed (a carriage return stays)
};

std::vector<Line> SplitLines(std::string_view text) {
  std::vector<Line> lines;
  size_t pos = 0;
  while (pos <= text.size()) {
    const void* nl = memchr(text.data() + pos, '\n', text.size() - pos);
    const size_t end = nl == nullptr
                           ? text.size()
                           : static_cast<size_t>(static_cast<const char*>(nl) - text.data());
    lines.push_back({pos, end});
    if (nl == nullptr) break;
    pos = end + 1;
  }
  return lines;
}

size_t IndentOf(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  return i;
}

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// A line of base64 and nothing else (padding at its end), at least `min` characters.
bool IsMaterial(std::string_view trimmed, size_t min) {
  if (trimmed.size() < min) return false;
  size_t n = trimmed.size();
  while (n > 0 && trimmed[n - 1] == '=' && trimmed.size() - n < 2) --n;
  if (n == 0) return false;
  for (size_t i = 0; i < n; ++i) {
    if (!IsBase64Char(trimmed[i])) return false;
  }
  return true;
}

// Base64 of binary data rather than a hash or a word: letters of both cases and digits, not only
// hexadecimal digits.
bool LooksEncoded(std::string_view s) {
  const bool beyond_hex = std::any_of(s.begin(), s.end(), [](char c) {
    return (c >= 'g' && c <= 'z') || (c >= 'G' && c <= 'Z') || c == '+' || c == '/';
  });
  return beyond_hex && internal::MixesCaseAndDigits(s);
}

std::string_view Trimmed(std::string_view text, const Line& l) {
  std::string_view s = text.substr(l.begin, l.end - l.begin);
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return base::TrimSpace(s);
}

bool IsPrivateKeyEnd(std::string_view trimmed) {
  static const RE2 end(R"(-----END\s+(?:[A-Z0-9]+\s+)*?PRIVATE\s+KEY(?:\s+BLOCK)?-----)", Latin1());
  return trimmed.starts_with("-----END") &&
         RE2::PartialMatch(StringPiece(trimmed.data(), trimmed.size()), end);
}

// A marker of public material (a certificate, a public key): its body is no secret.
bool IsPublicBegin(std::string_view trimmed) {
  return trimmed.starts_with("-----BEGIN") && trimmed.find("PRIVATE") == std::string_view::npos;
}

}  // namespace

namespace internal {

// The width of a line of a PuTTY key's body (its trimmed length).
size_t PuttyLineWidth(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return base::TrimSpace(line).size();
}

// The width of `line` when it continues a key's body of lines `width` wide: encoded material no
// wider than they are; 0 when it does not.
size_t PuttyTailWidth(std::string_view line, size_t width) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  const std::string_view t = base::TrimSpace(line);
  if (t.size() > width || !IsMaterial(t, 4) || !LooksEncoded(t)) return 0;
  return t.size();
}

size_t PuttyPrivateEnd(std::string_view text, size_t at, bool* open) {
  static constexpr std::string_view kMarker = "Private-Lines:";
  *open = false;
  size_t p = at + kMarker.size();
  while (p < text.size() && text[p] == ' ') ++p;
  size_t lines = 0;
  while (p < text.size() && text[p] >= '0' && text[p] <= '9' && lines < 100000) {
    lines = lines * 10 + static_cast<size_t>(text[p++] - '0');
  }
  size_t end = text.find('\n', p);
  if (lines == 0) return std::string_view::npos;
  if (end == std::string_view::npos) {
    *open = true;
    return std::string_view::npos;
  }
  size_t width = 0;
  for (size_t i = 0; i < lines && end < text.size(); ++i) {
    const size_t next = text.find('\n', end + 1);
    const size_t line_end = next == std::string_view::npos ? text.size() : next;
    width = PuttyLineWidth(text.substr(end + 1, line_end - end - 1));
    end = line_end;
  }
  // Further lines of encoded key material as wide as the body's (the last one may be shorter)
  // belong to the body too.
  while (end < text.size() && width > 0) {
    const size_t next = text.find('\n', end + 1);
    const size_t line_end = next == std::string_view::npos ? text.size() : next;
    const size_t w = PuttyTailWidth(text.substr(end + 1, line_end - end - 1), width);
    if (w == 0) break;
    end = line_end;
    if (w < width) break;
  }
  *open = end == text.size();
  return end;
}

bool RedactKeyMaterialRuns(std::string_view text, std::string& out) {
  // Nothing to find without a long enough run of base64.
  if (text.size() < 48) return false;
  // One pass over the lines; only the lines of the current run of base64 are kept.
  std::vector<Line> masked;
  std::vector<Line> run;
  // Inside a block of public material (a certificate, a public key), up to its END marker; the
  // run began inside one.
  bool in_public = false;
  bool run_public = false;
  auto close_run = [&](const std::optional<Line>& next) {
    if (run.empty()) return;
    const bool after_public = run_public;
    const bool before_end = next && IsPrivateKeyEnd(Trimmed(text, *next));
    bool mask = before_end;  // the end of a private key whose beginning was cut off
    if (!mask && !after_public && run.size() >= 3) {
      // Wrapped key material without its markers: equal lines of encoded bytes.
      const size_t width = Trimmed(text, run.front()).size();
      // Lines of 76 are what encoders of data (MIME, base64) write; keys come in 64 or 70.
      mask = width >= 16 && width != 76;
      std::string joined;
      for (size_t k = 0; k < run.size() && mask; ++k) {
        const std::string_view t = Trimmed(text, run[k]);
        if (k + 1 < run.size() && t.size() != width) mask = false;
        joined.append(t);
      }
      mask = mask && LooksEncoded(joined);
    }
    if (mask) {
      masked.insert(masked.end(), run.begin(), run.end());
      if (before_end) masked.push_back(*next);
    }
    run.clear();
  };
  size_t pos = 0;
  for (;;) {
    const void* nl = memchr(text.data() + pos, '\n', text.size() - pos);
    const size_t end = nl == nullptr
                           ? text.size()
                           : static_cast<size_t>(static_cast<const char*>(nl) - text.data());
    const Line line{pos, end};
    // Most lines fail at their first characters; the test is written out for them.
    size_t b = pos;
    while (b < end && (text[b] == ' ' || text[b] == '\t')) ++b;
    const bool material = end - b >= 4 && (IsBase64Char(text[b]) || text[b] == '=') &&
                          IsMaterial(Trimmed(text, line), 4);
    if (material) {
      if (run.empty()) run_public = in_public;
      run.push_back(line);
    } else {
      if (!run.empty()) close_run(line);
      if (end - b > 10 && text[b] == '-' && text.substr(b).starts_with("-----")) {
        const std::string_view t = Trimmed(text, line);
        if (t.starts_with("-----BEGIN")) in_public = IsPublicBegin(t);
        if (t.starts_with("-----END")) in_public = false;
      }
    }
    if (nl == nullptr) break;
    pos = end + 1;
  }
  close_run(std::nullopt);
  if (masked.empty()) return false;
  out.clear();
  out.reserve(text.size());
  size_t copied = 0;
  for (const Line& l : masked) {
    if (l.begin < copied) continue;  // an END line counted twice
    std::string_view line = text.substr(l.begin, l.end - l.begin);
    out.append(text.substr(copied, l.begin - copied));
    out.append(line.substr(0, IndentOf(line)));
    out.append(kPrivateKeyRedacted);
    if (line.ends_with('\r')) out.push_back('\r');
    copied = l.end;
  }
  out.append(text.substr(copied));
  return true;
}

bool RedactKubernetesSecretData(std::string_view text, std::string& out) {
  if (memmem(text.data(), text.size(), "Secret", 6) == nullptr) return false;
  static const RE2 yaml_kind(R"((?m)^\s*(?:-\s+)?kind:\s*["']?Secret["']?\s*(?:#.*)?\r?$)",
                             Latin1());
  static const RE2 json_kind(R"re("kind"\s*:\s*"Secret")re", Latin1());
  const StringPiece whole(text.data(), text.size());
  if (!RE2::PartialMatch(whole, yaml_kind) && !RE2::PartialMatch(whole, json_kind)) return false;
  static const RE2 data_key(R"(^(\s*(?:-\s+)?)(?:data|stringData):\s*(.*?)\s*$)", Latin1());
  static const RE2 json_data(R"re("(?:data|stringData)"\s*:\s*\{)re", Latin1());
  const std::vector<Line> lines = SplitLines(text);
  std::vector<bool> masked(lines.size(), false);
  bool any = false;

  // YAML, one document at a time: a document that declares a Secret has its data blocks masked.
  size_t doc_start = 0;
  auto handle_doc = [&](size_t from, size_t to) {
    std::string_view doc = text.substr(lines[from].begin, lines[to - 1].end - lines[from].begin);
    if (!RE2::PartialMatch(StringPiece(doc.data(), doc.size()), yaml_kind)) return;
    for (size_t i = from; i < to; ++i) {
      std::string_view line = text.substr(lines[i].begin, lines[i].end - lines[i].begin);
      if (line.ends_with('\r')) line.remove_suffix(1);
      std::string lead;
      std::string rest;
      if (!RE2::FullMatch(StringPiece(line.data(), line.size()), data_key, &lead, &rest)) continue;
      if (!rest.empty() && rest[0] != '#') {
        // A flow map or a scalar on the key's own line.
        masked[i] = true;
        any = true;
        continue;
      }
      const size_t base = lead.size();
      size_t k = i + 1;
      for (; k < to; ++k) {
        std::string_view child = text.substr(lines[k].begin, lines[k].end - lines[k].begin);
        if (base::TrimSpace(child).empty()) continue;
        if (IndentOf(child) <= base) break;
        masked[k] = true;
        any = true;
      }
      i = k - 1;
    }
  };
  for (size_t i = 0; i <= lines.size(); ++i) {
    if (i == lines.size() ||
        text.substr(lines[i].begin, lines[i].end - lines[i].begin).starts_with("---")) {
      if (i > doc_start) handle_doc(doc_start, i);
      doc_start = i + 1;
    }
  }
  std::string yaml_out;
  std::string_view current = text;
  std::vector<Line> current_lines = lines;
  if (any) {
    // The masked child lines keep their keys: "  password: ***REDACTED***".
    yaml_out.reserve(text.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      std::string_view line = text.substr(lines[i].begin, lines[i].end - lines[i].begin);
      if (masked[i]) {
        const bool cr = line.ends_with('\r');
        if (cr) line.remove_suffix(1);
        const size_t colon = line.find(": ");
        const size_t indent = IndentOf(line);
        const std::string_view head = line.substr(indent);
        if (colon != std::string_view::npos && !head.starts_with("- ") && !head.starts_with("|") &&
            !head.starts_with(">")) {
          yaml_out.append(line.substr(0, colon + 2));
        } else {
          yaml_out.append(line.substr(0, indent));
        }
        yaml_out.append(kRedacted);
        if (cr) yaml_out.push_back('\r');
      } else {
        yaml_out.append(line);
      }
      if (i + 1 < lines.size()) yaml_out.push_back('\n');
    }
    current = yaml_out;
  }

  // JSON: the string values of a Secret's "data" and "stringData" objects.
  std::string json_out;
  if (RE2::PartialMatch(StringPiece(current.data(), current.size()), json_kind)) {
    StringPiece input(current.data(), current.size());
    size_t copied = 0;
    while (RE2::FindAndConsume(&input, json_data)) {
      size_t p = static_cast<size_t>(input.data() - current.data());  // just after "{"
      int depth = 1;
      bool expecting_value = false;
      while (p < current.size() && depth > 0) {
        const char c = current[p];
        if (c == '"') {
          size_t q = p + 1;
          while (q < current.size() && current[q] != '"') q += current[q] == '\\' ? 2 : 1;
          if (q >= current.size()) break;
          if (depth == 1 && expecting_value) {
            json_out.append(current.substr(copied, p + 1 - copied));
            json_out.append(kRedacted);
            copied = q;
            any = true;
            expecting_value = false;
          }
          p = q + 1;
          continue;
        }
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') --depth;
        if (c == ':' && depth == 1) expecting_value = true;
        if (c == ',' && depth == 1) expecting_value = false;
        ++p;
      }
      input = StringPiece(current.data() + p, current.size() - std::min(p, current.size()));
    }
    if (copied > 0) {
      json_out.append(current.substr(copied));
      current = json_out;
    }
  }
  if (!any) return false;
  out = std::string(current);
  return true;
}

}  // namespace internal

// ---- Streams ---------------------------------------------------------------------------------

namespace {

// As the whole-text rules read them: the blanks of RE2's \s, and the most .netrc entries a
// stream follows at once (a flood of "machine" words keeps only the newest).
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
constexpr size_t kNetrcOpenMax = 16;

// Where the private half of a PuTTY key begins in `line` ("Private-Lines: N" with N > 0) and its
// N, as the whole-text rule reads them; N is 0 without one.
size_t PuttyPrivateLines(std::string_view line, size_t* at) {
  static constexpr std::string_view kMarker = "Private-Lines:";
  for (size_t from = 0; from < line.size();) {
    const void* hit =
        memmem(line.data() + from, line.size() - from, kMarker.data(), kMarker.size());
    if (hit == nullptr) break;
    *at = static_cast<size_t>(static_cast<const char*>(hit) - line.data());
    size_t p = *at + kMarker.size();
    while (p < line.size() && line[p] == ' ') ++p;
    size_t lines = 0;
    while (p < line.size() && line[p] >= '0' && line[p] <= '9' && lines < 100000) {
      lines = lines * 10 + static_cast<size_t>(line[p++] - '0');
    }
    if (lines > 0) return lines;
    from = *at + kMarker.size();
  }
  return 0;
}

}  // namespace

bool LineMasker::NetrcStep(std::string_view body, std::string& out) {
  const uint64_t start = offset_;
  offset_ += body.size() + 1;
  if (netrc_.empty() && memmem(body.data(), body.size(), "machine", 7) == nullptr) return false;
  // The words of the entry: "machine" and its host, then "login", "account" or "port" with a
  // value each, then "password" and the secret.
  using Next = NetrcEntry::Next;
  size_t copied = 0;
  for (size_t i = 0; i < body.size();) {
    if (IsBlank(body[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < body.size() && !IsBlank(body[end])) ++end;
    const std::string_view word = body.substr(i, end - i);
    const uint64_t at = start + i;
    bool secret = false;
    std::erase_if(netrc_, [&](NetrcEntry& e) {
      if (at - e.begin >= internal::kNetrcEntryMax) return true;
      switch (e.next) {
        case Next::kHost:
        case Next::kValue:
          e.next = Next::kKeyword;
          return false;
        case Next::kKeyword:
          if (word == "password") {
            e.next = Next::kPassword;
            return false;
          }
          e.next = Next::kValue;
          return word != "login" && word != "account" && word != "port";
        case Next::kPassword:
          secret = true;
          return true;
      }
      return true;
    });
    if (secret) {
      out.append(body.substr(copied, i - copied));
      out.append(kRedacted);
      copied = end;
    }
    if (word == "machine") {
      if (netrc_.size() == kNetrcOpenMax) netrc_.erase(netrc_.begin());
      netrc_.push_back({Next::kHost, at});
    }
    i = end;
  }
  if (copied == 0) return false;
  out.append(body.substr(copied));
  return true;
}

std::string LineMasker::Mask(std::string_view line) { return Step(line, true); }

void LineMasker::Observe(std::string_view line) { (void)Step(line, false); }

std::string LineMasker::Step(std::string_view line, bool mask) {
  static const RE2 begin(R"(-----BEGIN\s+(?:[A-Z0-9]+\s+)*?PRIVATE\s+KEY(?:\s+BLOCK)?-----)",
                         Latin1());
  static const RE2 data_key(R"(^(\s*(?:-\s+)?)(?:data|stringData):\s*(?:#.*)?$)", Latin1());
  if (putty_lines_ > 0) {
    --putty_lines_;
    putty_width_ = internal::PuttyLineWidth(line);
    return std::string(kPrivateKeyRedacted);
  }
  // Key material after the counted lines still belongs to the key, as in a whole text.
  if (putty_width_ > 0) {
    const size_t w = internal::PuttyTailWidth(line, putty_width_);
    putty_width_ = w == putty_width_ ? w : 0;
    if (w > 0) return std::string(kPrivateKeyRedacted);
  }
  std::string_view body = line;
  if (body.ends_with('\r')) body.remove_suffix(1);
  // The password of a .netrc entry is masked before the line rules see the line, as in a whole
  // text.
  std::string netrc_masked;
  if (NetrcStep(body, netrc_masked)) {
    if (line.ends_with('\r')) netrc_masked.push_back('\r');
    line = netrc_masked;
    body = line;
    if (body.ends_with('\r')) body.remove_suffix(1);
  }
  const std::string_view trimmed = base::TrimSpace(body);
  const size_t indent = IndentOf(body);

  if (state_ == State::kPrivateKey) {
    if (IsPrivateKeyEnd(trimmed)) {
      state_ = State::kNone;
      return std::string(kPrivateKeyRedacted);
    }
    // Key material, the headers of an encrypted key and the blank line after them.
    const bool header = trimmed.starts_with("Proc-Type:") || trimmed.starts_with("DEK-Info:") ||
                        trimmed.starts_with("Comment:") || trimmed.starts_with("Version:");
    if (trimmed.empty() || header || IsMaterial(trimmed, 1)) {
      return std::string(kPrivateKeyRedacted);
    }
    state_ = State::kNone;
  }
  if (state_ == State::kData) {
    if (trimmed.empty()) return std::string(line);
    if (indent > data_indent_) {
      const size_t colon = body.find(": ");
      std::string out(body.substr(0, colon == std::string_view::npos ? indent : colon + 2));
      const std::string_view value =
          colon == std::string_view::npos ? trimmed : base::TrimSpace(body.substr(colon + 2));
      // Only what reads as a Secret's encoded value: a stream cannot tell a ConfigMap apart.
      if (value.size() % 4 == 0 && IsMaterial(value, 4)) {
        out.append(kRedacted);
        if (line.ends_with('\r')) out.push_back('\r');
        return out;
      }
      return mask ? SanitizeContent(line) : std::string();
    }
    state_ = State::kNone;
  }
  size_t putty_at = 0;
  if (const size_t lines = PuttyPrivateLines(body, &putty_at); lines > 0) {
    putty_lines_ = lines;
    if (!mask) return {};
    return SanitizeContent(body.substr(0, putty_at)) + std::string(kPrivateKeyRedacted);
  }
  StringPiece m;
  if (memmem(body.data(), body.size(), "-----BEGIN", 10) != nullptr &&
      begin.Match(StringPiece(body.data(), body.size()), 0, body.size(), RE2::UNANCHORED, &m, 1) &&
      memmem(body.data(), body.size(), "-----END", 8) == nullptr) {
    state_ = State::kPrivateKey;
    const size_t at = static_cast<size_t>(m.data() - body.data());
    if (!mask) return {};
    return SanitizeContent(body.substr(0, at)) + std::string(kPrivateKeyRedacted);
  }
  const std::string_view head = trimmed.starts_with("- ") ? trimmed.substr(2) : trimmed;
  if ((head.starts_with("data:") || head.starts_with("stringData:")) &&
      RE2::FullMatch(StringPiece(body.data(), body.size()), data_key)) {
    state_ = State::kData;
    data_indent_ = indent;
    return std::string(line);
  }
  if (!mask) return {};
  std::string out = SanitizeContent(line);
  // A long line of bare key material: in a stream nothing around it says what it is.
  if (out == line && trimmed.size() >= 60 && trimmed.size() != 76 && IsMaterial(trimmed, 60) &&
      LooksEncoded(trimmed)) {
    out.assign(body.substr(0, indent));
    out.append(kRedacted);
    if (line.ends_with('\r')) out.push_back('\r');
  }
  return out;
}

}  // namespace fenwyr::redact
