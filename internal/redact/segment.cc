// SegmentEnd: where a text read piece by piece may be cut so that redacting the pieces one by
// one masks exactly what redacting the whole would. Line rules see one line; the rules that span
// lines (private-key blocks, PuTTY private lines, .netrc entries) are kept whole inside a piece.
// A rule added to SanitizeContent that reaches past its line needs its reach here too.

#include <re2/re2.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "internal/redact/redact.h"
#include "internal/redact/redact_internal.h"
#include "internal/redact/rules.h"

namespace fenwyr::redact {
namespace {

constexpr std::string_view kPemBegin = "-----BEGIN";
constexpr std::string_view kPemEnd = "-----END";
constexpr std::string_view kPuttyMarker = "Private-Lines:";
constexpr std::string_view kNetrcMarker = "machine";
// As SanitizeContent bounds them: a marker's match, a .netrc entry.
constexpr size_t kMarkerMax = 256;
constexpr size_t kNetrcEntryMax = 1024;

size_t LineStart(std::string_view text, size_t at) {
  const void* nl = at == 0 ? nullptr : memrchr(text.data(), '\n', at);
  return nl == nullptr ? 0 : static_cast<size_t>(static_cast<const char*>(nl) - text.data()) + 1;
}

// Where `marker` starts in `text`, every place before `limit`, in order.
std::vector<size_t> Occurrences(std::string_view text, std::string_view marker, size_t limit) {
  std::vector<size_t> out;
  const size_t hay = std::min(text.size(), limit + marker.size() - 1);
  for (size_t p = 0; p < limit;) {
    const void* hit = memmem(text.data() + p, hay - p, marker.data(), marker.size());
    if (hit == nullptr) break;
    p = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
    if (p >= limit) break;
    out.push_back(p);
    p += 1;
  }
  return out;
}

// The last of `at` before `limit`, or npos.
size_t LastBefore(const std::vector<size_t>& at, size_t limit) {
  auto it = std::lower_bound(at.begin(), at.end(), limit);
  return it == at.begin() ? std::string_view::npos : *(it - 1);
}

RE2* Latin1(const char* pattern) {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return new RE2(pattern, o);
}

// Whether the private-key marker `re` matches at `at`: 1 yes, 0 no, -1 when `text` ends too soon
// to tell.
int MarkerAt(const RE2& re, std::string_view text, size_t at, size_t* end = nullptr) {
  const re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece m;
  if (re.Match(whole, at, std::min(text.size(), at + kMarkerMax), RE2::ANCHOR_START, &m, 1)) {
    if (end != nullptr) *end = at + m.size();
    return 1;
  }
  return at + kMarkerMax > text.size() ? -1 : 0;
}

// The private-key BEGIN marker that starts last before `limit` among the "-----BEGIN" at `at`,
// or npos; `*open` tells that the marker there could not be judged (the text ends inside it).
size_t LastPrivateKeyBegin(std::string_view text, const std::vector<size_t>& at, size_t limit,
                           bool* open) {
  static const RE2* begin = Latin1(kPemBeginPattern);
  for (auto it = std::lower_bound(at.begin(), at.end(), limit); it != at.begin();) {
    const size_t b = *--it;
    const int judged = MarkerAt(*begin, text, b);
    if (judged != 0) {
      *open = judged < 0;
      return b;
    }
  }
  return std::string_view::npos;
}

// The end of the nearest private-key END marker at or after `from`, or npos when `text` holds
// none (a marker cut by the end of `text` counts as none).
size_t PemEndAfter(std::string_view text, size_t from) {
  static const RE2* end = Latin1(kPemEndPattern);
  for (size_t p = text.find(kPemEnd, from); p != std::string_view::npos;
       p = text.find(kPemEnd, p + kPemEnd.size())) {
    size_t e = 0;
    if (MarkerAt(*end, text, p, &e) > 0) return e;
  }
  return std::string_view::npos;
}

// Where the PuTTY block whose marker is at `at` ends, or npos when `text` ends first (or may run
// on into what follows).
size_t PuttyEnd(std::string_view text, size_t at) {
  bool open = false;
  const size_t end = internal::PuttyPrivateEnd(text, at, &open);
  if (open) return std::string_view::npos;
  // A marker that names no line is no block: its line alone.
  return end == std::string_view::npos ? text.find('\n', at) : end;
}

// A Kubernetes Secret's data block may come before the kind that makes it one (kubectl writes
// data, then kind) or after it, and in JSON the kind anywhere makes every data object a Secret's:
// a document that holds a data key or names a Secret before the cut is kept whole, up to the size
// of the largest object a cluster keeps.
constexpr size_t kSecretDocMax = 1u << 20;

bool IsDataKeyLine(std::string_view line) {
  static const RE2* yaml = Latin1(R"(^\s*(?:-\s+)?(?:data|stringData):)");
  static const RE2* json = Latin1(R"re("(?:data|stringData)"\s*:\s*\{)re");
  const re2::StringPiece l(line.data(), line.size());
  return RE2::PartialMatch(l, *yaml) || RE2::PartialMatch(l, *json);
}

// Where the document that holds the last data key line (or a line that names a Secret) before
// `limit` starts (after the "---" line before it, or 0) when no "---" line follows it before
// `limit`; npos otherwise.
size_t OpenDataDocument(std::string_view text, size_t limit) {
  size_t doc = std::string_view::npos;
  bool data = false;
  for (size_t at = 0; at < limit;) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos || end >= limit) end = limit;
    const std::string_view line = text.substr(at, end - at);
    if (line.starts_with("---")) {
      doc = end + 1;
      data = false;
    } else if (!data && ((line.find("ata") != std::string_view::npos && IsDataKeyLine(line)) ||
                         line.find("Secret") != std::string_view::npos)) {
      data = true;
    }
    at = end + 1;
  }
  if (!data) return std::string_view::npos;
  return doc == std::string_view::npos ? 0 : doc;
}

}  // namespace

size_t SegmentEnd(std::string_view text, bool more_follows, bool* joins_lines) {
  const size_t last_nl = more_follows ? text.rfind('\n') : text.size();
  if (last_nl == std::string_view::npos) return 0;
  size_t limit = more_follows ? last_nl + 1 : text.size();
  const std::vector<size_t> begins = Occurrences(text, kPemBegin, limit);
  const std::vector<size_t> putty = Occurrences(text, kPuttyMarker, limit);
  auto report = [&] {
    if (joins_lines != nullptr) {
      // A Secret's JSON data string may run over a line break and be masked as one.
      const std::string_view prefix = text.substr(0, limit);
      *joins_lines = LastBefore(begins, limit) != std::string_view::npos ||
                     LastBefore(putty, limit) != std::string_view::npos ||
                     (prefix.find("Secret") != std::string_view::npos &&
                      prefix.find("ata\"") != std::string_view::npos);
    }
    return limit;
  };
  if (!more_follows) return report();
  const std::vector<size_t> netrc = Occurrences(text, kNetrcMarker, limit);
  // Each rule may move the cut back to the start of a line whose construct reaches past it,
  // which another rule's construct may then straddle: until no rule moves it.
  for (bool moved = true; moved && limit > 0;) {
    moved = false;
    auto cut_at = [&](size_t marker) {
      const size_t start = LineStart(text, marker);
      if (start < limit) {
        limit = start;
        moved = true;
      }
    };
    // A private-key block runs from its BEGIN to the nearest END, wherever that is; earlier
    // blocks end no later than the last one.
    bool unjudged = false;
    if (size_t b = LastPrivateKeyBegin(text, begins, limit, &unjudged);
        b != std::string_view::npos) {
      const size_t end = unjudged ? std::string_view::npos : PemEndAfter(text, b);
      if (end == std::string_view::npos || end > limit) cut_at(b);
    }
    for (auto it = std::lower_bound(putty.begin(), putty.end(), limit); it != putty.begin();) {
      const size_t p = *--it;
      const size_t end = PuttyEnd(text, p);
      if (end == std::string_view::npos || end >= limit) cut_at(p);
    }
    if (size_t m = LastBefore(netrc, limit);
        m != std::string_view::npos && m + kNetrcEntryMax > limit) {
      cut_at(m);
    }
    if (size_t doc = OpenDataDocument(text, limit);
        doc != std::string_view::npos && limit - doc <= kSecretDocMax) {
      cut_at(doc);
    }
  }
  return report();
}

}  // namespace fenwyr::redact
