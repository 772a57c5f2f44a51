// SanitizeContent: private-key blocks first (they span lines), then line by line. A line is
// looked at only when the screen (one regular expression over the whole text) finds something
// in it that a rule needs: a secret-bearing word in a key, or a credential format's marker.
// Inside a line the rules run in a fixed order: assignment lines, quoted keys, inline pairs,
// the three line forms, then credential formats. Working by line keeps a key with an empty value
// from taking the next line as its value.

#include <re2/re2.h>
#include <re2/set.h>
#include <string.h>
#include <sys/mman.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/strings.h"
#include "internal/redact/redact.h"
#include "internal/redact/redact_internal.h"
#include "internal/redact/rules.h"

namespace fenwyr::redact {

namespace {

using re2::RE2;
using re2::StringPiece;

RE2::Options Options() { return internal::MatchOptions(); }

// Replaces every match of `re` in `s` (non-overlapping, left to right) by what `f` makes of its
// groups; `f` returns false to keep a match as it is. Returns whether anything changed.
using Replacer = std::function<bool(const StringPiece* g, std::string& out)>;

bool ReplaceAll(std::string& s, const RE2& re, const Replacer& f) {
  const int n = re.NumberOfCapturingGroups() + 1;
  StringPiece groups[8];
  std::string out;
  size_t pos = 0;
  size_t copied = 0;
  bool changed = false;
  const StringPiece text(s);
  while (pos <= s.size() && re.Match(text, pos, s.size(), RE2::UNANCHORED, groups, n)) {
    const size_t start = static_cast<size_t>(groups[0].data() - s.data());
    const size_t end = start + groups[0].size();
    std::string rep;
    if (f(groups, rep)) {
      out.append(s, copied, start - copied);
      out += rep;
      copied = end;
      changed = true;
      pos = end > start ? end : end + 1;
    } else {
      // A match kept as it is may hold one that is not ({"auths":{"h":{"auth":"x"}}}).
      pos = start + 1;
    }
  }
  if (!changed) return false;
  out.append(s, copied, std::string::npos);
  s = std::move(out);
  return true;
}

std::string Str(const StringPiece& p) { return std::string(p.data(), p.size()); }

// The rules in groups, each compiled at its first use: most texts (log lines among them) meet
// only the screens, and the credential formats (about 1.1 MB compiled) wait for a line that
// holds a format's marker, each format for a line that it matches.
template <typename T>
const T& Group() {
  static const T* const group = new T();
  return *group;
}

struct Screens {
  RE2 screen{ScreenPattern(), Options()};
  RE2 format_screen{FormatScreenPattern(), Options()};
};

struct KeyRules {
  RE2 arrow{ArrowPattern(), Options()};
  RE2 define{DefinePattern(), Options()};
  RE2 subscript{SubscriptPattern(), Options()};
  RE2 label{LabelPattern(), Options()};
  RE2 assign{AssignPattern(), Options()};
  RE2 quoted{QuotedKeyPattern(), Options()};
  RE2 inline_pair{InlinePairPattern(), Options()};
  RE2 line_eq{LineEqPattern(), Options()};
  RE2 line_colon{LineColonPattern(), Options()};
  RE2 line_export{LineExportPattern(), Options()};
};

struct PemRules {
  RE2 pem{kPemBlockPattern, Options()};
  RE2 pem_begin{kPemBeginPattern, Options()};
  RE2 pem_end{kPemEndPattern, Options()};
};

class FormatRules {
 public:
  FormatRules()
      : once_(new std::once_flag[CredentialFormats().size()]),
        formats_(CredentialFormats().size()) {
    for (const auto& rule : CredentialFormats()) set_.Add(rule.pattern, nullptr);
    set_.Compile();
  }

  // Which credential formats match a line, in one pass; indexes follow CredentialFormats().
  const RE2::Set& set() const { return set_; }

  const RE2& Format(size_t i) const {
    std::call_once(once_[i], [this, i] {
      formats_[i] = std::make_unique<RE2>(CredentialFormats()[i].pattern, Options());
    });
    return *formats_[i];
  }

 private:
  RE2::Set set_{Options(), RE2::UNANCHORED};
  const std::unique_ptr<std::once_flag[]> once_;
  mutable std::vector<std::unique_ptr<RE2>> formats_;  // each set once, under once_
};

bool ContainsPrivateKeyEnd(std::string_view s) {
  return s.find("PRIVATE KEY-----") != std::string_view::npos ||
         s.find("PRIVATE KEY BLOCK-----") != std::string_view::npos;
}

// The three line forms: the indentation, "export " when the line had it, the key as written, its
// separator and " ***REDACTED***".
Replacer LineForm() {
  return [](const StringPiece* g, std::string& out) {
    const std::string_view match(g[0].data(), g[0].size());
    if (ContainsPrivateKeyEnd(match)) {
      out = kPrivateKeyRedacted;
      return true;
    }
    const std::string_view key = base::TrimSpace(std::string_view(g[1].data(), g[1].size()));
    if (!internal::ShouldRedactLineValue(key, std::string_view(g[2].data(), g[2].size()))) {
      return false;
    }
    const size_t indent = match.find_first_not_of(" \t");
    out.assign(match.substr(0, indent == std::string_view::npos ? 0 : indent));
    const std::string lower = base::ToLowerASCII(match.substr(out.size()));
    if (lower.starts_with("export ")) out += "export ";
    out += key;
    const bool colon =
        match.find(':') != std::string_view::npos && match.find('=') == std::string_view::npos;
    out += colon ? ":" : "=";
    out += " ";
    out += kRedacted;
    return true;
  };
}

// A value as the key/value rules write it masked: inside its own quotes when it had them.
std::string MaskedValue(const StringPiece& value) {
  const char q = value.size() >= 2 ? value[0] : '\0';
  if ((q == '"' || q == '\'') && value[value.size() - 1] == q) {
    return std::string(1, q) + std::string(kRedacted) + q;
  }
  return std::string(kRedacted);
}

// Long random text: letters and digits of both cases, or a long run of letters and digits (hex).
bool LooksLikeToken(std::string_view s) {
  const bool digit = std::any_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  const bool letter = std::any_of(
      s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
  return digit && letter && ((s.size() >= 12 && internal::MixesCaseAndDigits(s)) || s.size() >= 32);
}

// A password as people write one: eight characters or more of at least three kinds, and neither
// a path, an address, an option nor a number with units.
bool LooksLikePassword(std::string_view s) {
  while (!s.empty() && std::string_view(".,;:)").find(s.back()) != std::string_view::npos) {
    s.remove_suffix(1);
  }
  if (s.size() < 8 || s.front() == '-' || s.front() == '/' || s.find("://") != s.npos ||
      internal::IsShellReference(s)) {
    return false;
  }
  bool upper = false, lower = false, digit = false, symbol = false;
  // A digit between letters (Tr0ub4dor, hunter2hunter2), not a name's number (Manager2000).
  bool inner_digit = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    upper = upper || (c >= 'A' && c <= 'Z');
    lower = lower || (c >= 'a' && c <= 'z');
    digit = digit || (c >= '0' && c <= '9');
    // Not "-", "_" or ".", which slugs and versions are made of (reset-link-2024, v2.1-beta).
    symbol = symbol || std::string_view("!@#$%^&*~+=?").find(c) != std::string_view::npos;
    if (i > 0 && i + 1 < s.size() && c >= '0' && c <= '9' &&
        std::isalpha(static_cast<unsigned char>(s[i - 1]))) {
      size_t j = i;
      while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
      inner_digit = inner_digit || (j < s.size() && std::isalpha(static_cast<unsigned char>(s[j])));
    }
  }
  // Words joined, the last with its number glued on (velvet-orbit-maple42), as passphrase
  // generators write them.
  const size_t joins = static_cast<size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return c == '-' || c == '_' || c == '.'; }));
  size_t tail = s.size();
  while (tail > 0 && s[tail - 1] >= '0' && s[tail - 1] <= '9') --tail;
  const bool glued_number = joins >= 2 && tail < s.size() && tail > 0 &&
                            std::isalpha(static_cast<unsigned char>(s[tail - 1]));
  const bool letter = upper || lower;
  return letter && ((symbol && (digit || (upper && lower))) || inner_digit || glued_number);
}

void ApplyCredentialFormat(std::string& line, const RE2& re, const CredentialFormat& rule) {
  using Check = CredentialFormat::Check;
  ReplaceAll(line, re, [&rule](const StringPiece* g, std::string& out) {
    const std::string_view value(g[rule.group].data(), g[rule.group].size());
    if (rule.check == Check::kRandom && !LooksLikeToken(value)) return false;
    if (rule.check == Check::kPassword && !LooksLikePassword(value)) return false;
    if (rule.check == Check::kPairPassword) {
      const std::string_view user(g[rule.key_group].data(), g[rule.key_group].size());
      if (value == user || internal::IsShellReference(value) ||
          std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
      }
    } else if (rule.key_group > 0) {
      const StringPiece& key = g[rule.key_group];
      const StringPiece& value = g[rule.group];
      const std::string_view k(key.data(), key.size());
      const std::string_view v(value.data(), value.size());
      if (rule.any_value ? !internal::ShouldRedactAnyValue(k, v)
                         : !internal::ShouldRedactValue(k, v)) {
        return false;
      }
    }
    if (rule.group == 0) {
      out = kRedacted;
      return true;
    }
    // Keep the match around the secret's group.
    const StringPiece& whole = g[0];
    const StringPiece& secret = g[rule.group];
    if (secret.data() == nullptr) return false;
    out.assign(whole.data(), static_cast<size_t>(secret.data() - whole.data()));
    out += MaskedValue(secret);
    out.append(secret.data() + secret.size(),
               static_cast<size_t>(whole.data() + whole.size() - (secret.data() + secret.size())));
    return true;
  });
}

// The rules whose groups are 1 opening, 2 key, 3 separator, 4 value: everything but the value
// is kept.
Replacer KeepAroundValue() {
  return [](const StringPiece* g, std::string& out) {
    if (!internal::ShouldRedactValue(std::string_view(g[2].data(), g[2].size()),
                                     std::string_view(g[4].data(), g[4].size()))) {
      return false;
    }
    out = Str(g[1]) + Str(g[2]) + Str(g[3]) + MaskedValue(g[4]);
    return true;
  };
}

bool IsKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

// Whether some key rule may mask something in the line. Every key rule masks the value after a
// key, an optional quote and ":" or "=" only when ShouldRedactValue says so, and that depends on
// the key and the value's first token alone; so when no key before any ":" or "=" of the line
// has a value to mask, no key rule changes it. Every way of reading the key (from each start
// that a word boundary allows) is tried, so the answer errs towards yes.
bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A label of two to four words that ends at `end` ("Secret Access Key"), or empty.
std::string_view LabelBeforeAnyWord(std::string_view line, size_t end);

// Only a label whose last word names a secret ("API Key", not "Reset Password Link").
std::string_view LabelBefore(std::string_view line, size_t end) {
  const std::string_view label = LabelBeforeAnyWord(line, end);
  const size_t space = label.find_last_of(" \t");
  if (space == std::string_view::npos) return {};
  const std::string last = base::ToLowerASCII(label.substr(space + 1));
  for (std::string_view w : {"key", "secret", "token", "password", "passwd", "passphrase",
                             "credential", "credentials"}) {
    if (last == w) return label;
  }
  return {};
}

std::string_view LabelBeforeAnyWord(std::string_view line, size_t end) {
  size_t begin = end;
  for (int words = 0; words < 4; ++words) {
    size_t w = begin;
    while (w > 0 && IsWordChar(line[w - 1])) --w;
    if (w == begin) break;
    begin = w;
    if (begin < 2 || (line[begin - 1] != ' ' && line[begin - 1] != '\t') ||
        !IsWordChar(line[begin - 2])) {
      return words == 0 ? std::string_view() : line.substr(begin, end - begin);
    }
    if (words < 3) --begin;
  }
  const std::string_view label = base::TrimSpace(line.substr(begin, end - begin));
  return label.find(' ') == std::string_view::npos && label.find('\t') == std::string_view::npos
             ? std::string_view()
             : label;
}

// Whether the line holds "define" in any letter case (a constant's definition).
bool HasDefine(std::string_view line) {
  // Every screened line is read here: a search for each case of its first letter costs less than
  // looking at every byte.
  for (const char first : {'d', 'D'}) {
    for (size_t at = line.find(first); at != std::string_view::npos;
         at = line.find(first, at + 1)) {
      if (base::EqualFoldASCII(line.substr(at, 6), "define")) return true;
    }
  }
  return false;
}

bool AnyKeyValueToMask(std::string_view line) {
  // A constant's definition names its key inside the call; the rule decides.
  if (HasDefine(line)) return true;
  for (size_t sep = 0; sep < line.size(); ++sep) {
    if (line[sep] != ':' && line[sep] != '=') continue;
    size_t end = sep;
    while (end > 0 && (line[end - 1] == ' ' || line[end - 1] == '\t')) --end;
    const size_t label_end = end;
    if (end > 0 && line[end - 1] == ']') --end;
    if (end > 0 && (line[end - 1] == '"' || line[end - 1] == '\'')) {
      --end;
      // A blank inside the quotes ({"api_key ": "x"}).
      while (end > 0 && (line[end - 1] == ' ' || line[end - 1] == '\t')) --end;
    }
    size_t begin = end;
    while (begin > 0 && IsKeyChar(line[begin - 1])) --begin;
    if (begin == end) continue;
    // Too long a name to try every reading of; the rules themselves decide.
    if (end - begin > 256) return true;
    size_t v = sep + 1;
    // A map entry's value follows its arrow.
    if (line[sep] == '=' && v < line.size() && line[v] == '>') ++v;
    while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
    const std::string_view value = line.substr(v);
    // A key that begins its line (after blanks, "export", a quote) is a setting's.
    const std::string_view head = base::TrimSpace(line.substr(0, begin));
    const bool line_key = head.empty() || head == "\"" || head == "'" || head == "export" ||
                          head == "const" || head == "let" || head == "var";
    for (size_t k = begin; k < end; ++k) {
      const char ch = line[k];
      const bool starts = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '_';
      if (!starts || (k > begin && line[k - 1] != '.' && line[k - 1] != '-')) continue;
      const std::string_view key = line.substr(k, end - k);
      if (line_key && k == begin ? internal::ShouldRedactLineValue(key, value)
                                 : internal::ShouldRedactValue(key, value)) {
        return true;
      }
    }
    const std::string_view label = LabelBefore(line, label_end);
    if (!label.empty() && internal::IsStrongKeyName(label) &&
        internal::ShouldRedactLineValue(label, value)) {
      return true;
    }
  }
  return false;
}

// Whether a credential format's trigger stands in the line. None begins before `from`, where
// the screen found the line's first trigger or key, unless one is anchored at the line's start:
// only an option that begins the line ("-u user:pw") is.
bool HasFormatTrigger(std::string_view line, size_t from) {
  const RE2& format_screen = Group<Screens>().format_screen;
  const StringPiece piece(line.data(), line.size());
  if (from > line.size() || (!line.empty() && line.front() == '-')) from = 0;
  return format_screen.Match(piece, from, line.size(), RE2::UNANCHORED, nullptr, 0);
}

// The line with what the rules mask masked, into `out`; false, with `out` untouched, when the
// line stays as it is. `from`: no rule's trigger or key begins before it.
bool SanitizeLine(std::string_view line, size_t from, std::string& out) {
  // A CRLF line keeps its CR whatever happens to its value.
  if (!line.empty() && line.back() == '\r') {
    if (!SanitizeLine(line.substr(0, line.size() - 1), from, out)) return false;
    out += '\r';
    return true;
  }
  const StringPiece piece(line.data(), line.size());
  const bool keyed = AnyKeyValueToMask(line);
  const bool formatted = HasFormatTrigger(line, from);
  if (!keyed && !formatted) return false;
  std::string s(line);
  if (keyed) {
    const KeyRules& c = Group<KeyRules>();
    // The forms that keep what stands around the value first; the later rules leave a value they
    // masked alone.
    // Each only where its mark stands: most lines hold none.
    if (s.find("=>") != std::string::npos) ReplaceAll(s, c.arrow, KeepAroundValue());
    if (HasDefine(s)) ReplaceAll(s, c.define, KeepAroundValue());
    if (s.find(']') != std::string::npos) ReplaceAll(s, c.subscript, KeepAroundValue());
    ReplaceAll(s, c.assign, [](const StringPiece* g, std::string& out) {
      if (!internal::ShouldRedactLineValue(std::string_view(g[2].data(), g[2].size()),
                                           std::string_view(g[4].data(), g[4].size()))) {
        return false;
      }
      out = Str(g[1]) + Str(g[2]) + Str(g[3]);
      out += kRedacted;
      return true;
    });
    ReplaceAll(s, c.quoted, [](const StringPiece* g, std::string& out) {
      if (!internal::ShouldRedactValue(std::string_view(g[2].data(), g[2].size()),
                                       std::string_view(g[4].data(), g[4].size()))) {
        return false;
      }
      const std::string q = Str(g[1]);
      out = q + Str(g[2]) + Str(g[3]) + q;
      out += kRedacted;
      out += q;
      return true;
    });
    ReplaceAll(s, c.inline_pair, [&s](const StringPiece* g, std::string& out) {
      // The value is judged with the rest of its line: a call's arguments, a sentence's words.
      const size_t value_at = static_cast<size_t>(g[3].data() - s.data());
      if (!internal::ShouldRedactValue(std::string_view(g[1].data(), g[1].size()),
                                       std::string_view(s).substr(value_at))) {
        return false;
      }
      out = Str(g[1]) + Str(g[2]);
      out += kRedacted;
      return true;
    });
    ReplaceAll(s, c.line_eq, LineForm());
    ReplaceAll(s, c.line_colon, LineForm());
    ReplaceAll(s, c.line_export, LineForm());
    // Words as a label ("API Key: ..."): only names that are secrets whatever their value.
    const size_t sep = s.find_first_of(":=");
    const size_t blank = s.find_first_of(" \t");
    if (sep != std::string::npos && blank < sep)
      ReplaceAll(s, c.label, [](const StringPiece* g, std::string& out) {
        const std::string_view label(g[2].data(), g[2].size());
        if (!internal::IsStrongKeyName(label) ||
            !internal::ShouldRedactLineValue(label, std::string_view(g[4].data(), g[4].size()))) {
          return false;
        }
        out = Str(g[1]) + Str(g[2]) + Str(g[3]);
        out += kRedacted;
        return true;
      });
  }
  if (formatted) {
    const FormatRules& rules = Group<FormatRules>();
    std::vector<int> hits;
    rules.set().Match(piece, &hits);
    std::sort(hits.begin(), hits.end());
    const auto& formats = CredentialFormats();
    for (int i : hits) {
      const auto at = static_cast<size_t>(i);
      ApplyCredentialFormat(s, rules.Format(at), formats[at]);
    }
  }
  if (s == line) return false;
  out = std::move(s);
  return true;
}

// Reserves room for a copy of a whole document. A large one is backed by huge pages where the
// kernel offers them on request: touching 100 MB page by page costs more than the rules do.
void ReserveLarge(std::string& s, size_t n) {
  s.reserve(n);
  constexpr size_t kHuge = 2u << 20;
  if (n < 4 * kHuge) return;
  char* data = s.data();
  const size_t lead = (kHuge - reinterpret_cast<uintptr_t>(data) % kHuge) % kHuge;
  if (s.capacity() <= lead) return;
  const size_t len = (s.capacity() - lead) / kHuge * kHuge;
  if (len > 0) ::madvise(data + lead, len, MADV_HUGEPAGE);
}

// At each occurrence of `marker`, the span that `find` reports for it (begin == end: none) is
// replaced by `replacement`; the search goes on after the span. Returns whether anything changed.
using SpanFinder = std::function<std::pair<size_t, size_t>(size_t marker_at)>;

bool ReplaceAtMarkers(std::string_view text, std::string_view marker, std::string_view replacement,
                      const SpanFinder& find, std::string& out) {
  size_t pos = 0;
  size_t copied = 0;
  bool changed = false;
  while (pos < text.size()) {
    const void* hit = memmem(text.data() + pos, text.size() - pos, marker.data(), marker.size());
    if (hit == nullptr) break;
    const size_t start = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
    pos = start + marker.size();
    const auto [begin, end] = find(start);
    if (begin == end) continue;
    out.append(text.data() + copied, begin - copied);
    out += replacement;
    copied = end;
    pos = end;
    changed = true;
  }
  if (changed) out.append(text.data() + copied, text.size() - copied);
  return changed;
}

// Private-key blocks, whole: BEGIN to the nearest END; a BEGIN without END whose key material
// follows (a cut output) up to the end of that material.
bool RedactPrivateKeys(std::string_view text, std::string& out) {
  static constexpr std::string_view kBegin = "-----BEGIN";
  static constexpr std::string_view kEnd = "-----END";
  // A marker is short; bounding its match keeps a flood of markers linear.
  constexpr size_t kMarkerMax = 256;
  const StringPiece whole(text.data(), text.size());
  // The end of the nearest private-key END marker at or after `end_from`, kept while it lies
  // ahead, so no stretch of text is searched twice.
  size_t end_from = 0;
  size_t end_at = 0;  // 0: none found yet; npos: none ahead
  auto next_end = [&](size_t from) {
    if (end_at == std::string_view::npos || (end_at != 0 && end_from >= from)) return end_at;
    size_t p = std::max(from, end_from);
    end_at = std::string_view::npos;
    while (p < text.size()) {
      const void* hit = memmem(text.data() + p, text.size() - p, kEnd.data(), kEnd.size());
      if (hit == nullptr) break;
      p = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
      StringPiece m;
      if (Group<PemRules>().pem_end.Match(whole, p, std::min(text.size(), p + kMarkerMax),
                                          RE2::ANCHOR_START, &m, 1)) {
        end_from = p;
        end_at = p + m.size();
        break;
      }
      p += kEnd.size();
    }
    return end_at;
  };
  auto find = [&](size_t start) -> std::pair<size_t, size_t> {
    StringPiece m;
    size_t end = 0;
    if (Group<PemRules>().pem_begin.Match(whole, start, std::min(text.size(), start + kMarkerMax),
                                          RE2::ANCHOR_START, &m, 1)) {
      const size_t begin_end = start + m.size();
      const size_t block_end = next_end(begin_end);
      if (block_end != std::string_view::npos &&
          Group<PemRules>().pem.Match(whole, start, block_end, RE2::ANCHOR_START, &m, 1)) {
        end = start + m.size();
      } else {
        // Key material: lines of base64 (and the headers of an encrypted key) after the marker.
        size_t p = begin_end;
        size_t material_end = 0;
        while (p < text.size()) {
          if (text[p] == '\r') ++p;
          if (p >= text.size() || text[p] != '\n') break;
          ++p;
          size_t eol = text.find('\n', p);
          if (eol == std::string_view::npos) eol = text.size();
          std::string_view l = base::TrimSpace(text.substr(p, eol - p));
          static const RE2 body(R"(^[A-Za-z0-9+/=]{4,}$|^[A-Za-z-]+: .*$)", Options());
          if (l.empty() || !RE2::FullMatch(StringPiece(l.data(), l.size()), body)) break;
          if (l.find(": ") == std::string_view::npos) material_end = eol;
          p = eol;
        }
        end = material_end;
      }
    }
    return {start, end == 0 ? start : end};
  };
  return ReplaceAtMarkers(text, kBegin, kPrivateKeyRedacted, find, out);
}

// The private half of a PuTTY key file: "Private-Lines: N" and the N lines of key material
// that follow it.
bool RedactPuttyPrivateLines(std::string_view text, std::string& out) {
  static constexpr std::string_view kMarker = "Private-Lines:";
  auto find = [text](size_t start) -> std::pair<size_t, size_t> {
    bool open = false;
    size_t end = internal::PuttyPrivateEnd(text, start, &open);
    if (end == std::string_view::npos) return {0, 0};
    if (end > 0 && text[end - 1] == '\r') --end;
    return {start, end};
  };
  return ReplaceAtMarkers(text, kMarker, kPrivateKeyRedacted, find, out);
}

}  // namespace

namespace internal {

// A .netrc entry written over several lines ("machine h", "login u", "password p"): the line
// rules see the password line without the entry that makes it one.
bool RedactNetrcPasswords(std::string_view text, std::string& out) {
  // An entry is a few short tokens; bounding the match keeps a flood of markers linear.
  static const RE2 entry(R"(machine\s+\S+(?:\s+(?:login|account|port)\s+\S+)*\s+password\s+(\S+))",
                         Options());
  auto find = [text](size_t start) -> std::pair<size_t, size_t> {
    if (start == 0 || std::string_view(" \t\r\n").find(text[start - 1]) != std::string_view::npos) {
      StringPiece g[2];
      if (entry.Match(StringPiece(text.data(), text.size()), start,
                      std::min(text.size(), start + kNetrcEntryMax), RE2::ANCHOR_START, g, 2)) {
        const size_t secret = static_cast<size_t>(g[1].data() - text.data());
        return {secret, secret + g[1].size()};
      }
    }
    return {0, 0};
  };
  return ReplaceAtMarkers(text, "machine", kRedacted, find, out);
}

RE2::Options MatchOptions() {
  RE2::Options o;
  // Bytes, not UTF-8: a stray invalid byte must not let a line escape the rules, and it is faster.
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  o.set_max_mem(64 << 20);
  return o;
}

}  // namespace internal

std::string SanitizeContent(std::string_view input) {
  std::string pem_free;
  std::string putty_free;
  std::string_view text = RedactPrivateKeys(input, pem_free) ? pem_free : input;
  if (RedactPuttyPrivateLines(text, putty_free)) text = putty_free;
  std::string netrc_free;
  if (internal::RedactNetrcPasswords(text, netrc_free)) text = netrc_free;
  std::string secret_free;
  if (internal::RedactKubernetesSecretData(text, secret_free)) text = secret_free;
  std::string material_free;
  if (internal::RedactKeyMaterialRuns(text, material_free)) text = material_free;

  std::string out;
  const StringPiece whole(text.data(), text.size());
  size_t pos = 0;
  size_t copied = 0;
  bool changed = false;
  StringPiece m;
  const RE2& screen = Group<Screens>().screen;
  while (pos < text.size() && screen.Match(whole, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    size_t at = static_cast<size_t>(m.data() - text.data());
    // A trigger that begins with a blank ("\s-u") may take the line end before its line.
    while (at < text.size() && (text[at] == '\n' || text[at] == '\r') && m.size() > 1) {
      ++at;
      m.remove_prefix(1);
    }
    size_t line_start = pos;
    if (const void* nl = memrchr(text.data() + pos, '\n', at - pos)) {
      line_start = static_cast<size_t>(static_cast<const char*>(nl) - text.data()) + 1;
    }
    size_t line_end = text.find('\n', at);
    if (line_end == std::string_view::npos) line_end = text.size();
    const std::string_view line = text.substr(line_start, line_end - line_start);
    std::string clean;
    if (SanitizeLine(line, at - line_start, clean)) {
      if (!changed) ReserveLarge(out, text.size() + 64);
      changed = true;
      out.append(text.data() + copied, line_start - copied);
      out += clean;
      copied = line_end;
    }
    pos = line_end + 1;
  }
  if (!changed) return std::string(text);
  out.append(text.data() + copied, text.size() - copied);
  return out;
}

}  // namespace fenwyr::redact
