// Content sniffing as browsers do it (the WHATWG MIME Sniffing Standard's rules for an unknown
// type, without the scriptable-content exclusions), over at most the first 512 bytes.

#include <cstring>
#include <string>
#include <string_view>

#include "internal/services/agentsvc/attachments.h"

namespace fenwyr::agentsvc {
namespace {

// Bounds the work and also the answer: bytes past this point cannot change the type that is found.
constexpr size_t kSniffLen = 512;

// Vertical tab (0x0B) does not count here, so a tag behind one is not found; IsBinaryByte lists it
// as binary.
bool IsWhitespace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// A byte that never occurs in text.
bool IsBinaryByte(unsigned char c) {
  // The gaps are tab, line feed, form feed, carriage return and escape (0x1B). Bytes from 0x7F up
  // pass too, so Latin-1 or UTF-8 text is not taken for binary.
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// A signature with a mask; `skip_ws` lets leading white space pass first.
struct Masked {
  // Must be at least as long as `pattern`, whose length drives the comparison. Where a mask byte
  // is 0, the pattern byte must be 0 as well, or nothing could match.
  std::string_view mask;
  std::string_view pattern;
  bool skip_ws;
  const char* type;
};

bool MatchMasked(std::string_view data, const Masked& m) {
  size_t start = 0;
  if (m.skip_ws) {
    while (start < data.size() && IsWhitespace(static_cast<unsigned char>(data[start]))) ++start;
  }
  // `start` stops at data.size() at the latest, so the subtraction cannot wrap around.
  if (data.size() - start < m.pattern.size()) return false;
  for (size_t i = 0; i < m.pattern.size(); ++i) {
    if ((static_cast<unsigned char>(data[start + i]) & static_cast<unsigned char>(m.mask[i])) !=
        static_cast<unsigned char>(m.pattern[i])) {
      return false;
    }
  }
  return true;
}

// An HTML tag name that must be followed by a space or '>'; letters match either case.
bool MatchHTML(std::string_view data, std::string_view tag) {
  size_t start = 0;
  while (start < data.size() && IsWhitespace(static_cast<unsigned char>(data[start]))) ++start;
  data.remove_prefix(start);
  // One more byte than the tag is needed for the terminator: "<html" at the very end of the data
  // is no match.
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    unsigned char t = static_cast<unsigned char>(tag[i]);
    // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). It is done only where the tag has a
    // letter, so '<', '!', '1' and the space must match exactly.
    if (t >= 'A' && t <= 'Z') c &= 0xDF;
    if (c != t) return false;
  }
  // Without the terminator "<P" would also claim "<pre>", and "<B" any tag starting with b.
  const char end = data[tag.size()];
  return end == ' ' || end == '>';
}

// substr clamps to the data's length, so data shorter than the prefix compares unequal instead of
// reading past its end.
bool MatchPrefix(std::string_view data, std::string_view prefix) {
  return data.substr(0, prefix.size()) == prefix;
}

// The byte-exact signatures, in the order of the standard's table.
struct Exact {
  std::string_view prefix;
  const char* type;
};

using namespace std::string_view_literals;

// The sv suffix keeps the length of each literal; made from a plain char pointer, a signature
// starting with \x00 would be empty and match everything.
constexpr Exact kExact[] = {
    {"%PDF-"sv, "application/pdf"},
    {"%!PS-Adobe-"sv, "application/postscript"},
    {"GIF87a"sv, "image/gif"},
    {"GIF89a"sv, "image/gif"},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"},
    {"\xFF\xD8\xFF"sv, "image/jpeg"},
    {"\x00\x00\x01\x00"sv, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "image/x-icon"},
    {"BM"sv, "image/bmp"},
    {".snd"sv, "audio/basic"},
    {"ID3"sv, "audio/mpeg"},
    {"OggS\x00"sv, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, "audio/midi"},
    {"\x1A\x45\xDF\xA3"sv, "video/webm"},
    {"wOFF"sv, "font/woff"},
    {"wOF2"sv, "font/woff2"},
    {"\x1F\x8B\x08"sv, "application/x-gzip"},
    {"PK\x03\x04"sv, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
    {"\x00\x61\x73\x6D"sv, "application/wasm"},
};

// Reads the big-endian size of the leading box, then looks for "mp4" in its list of four-byte
// brands. With a size of 24, the brands at 8, 16 and 20 are tried.
bool IsMP4(std::string_view data) {
  if (data.size() < 12) return false;
  const auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(data[i])); };
  const uint32_t box = b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
  // The whole box must lie within the sniffed bytes, so one larger than 512 is never recognised.
  if (box % 4 != 0 || data.size() < box) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (size_t i = 8; i + 3 <= box && i + 3 <= data.size(); i += 4) {
    if (i == 12) continue;  // the version field
    // Three bytes are compared, so "mp41" and "mp42" both count.
    if (data.substr(i, 3) == "mp4") return true;
  }
  return false;
}

}  // namespace

// Tries the rules from specific to general and returns at the first match, so the order of the
// blocks is part of the result.
std::string SniffContentType(std::string_view content) {
  const std::string_view data = content.substr(0, kSniffLen);

  static constexpr const char* kHTMLTags[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT",
                                              "<IFRAME",        "<H1",   "<DIV",  "<FONT",
                                              "<TABLE",         "<A",    "<STYLE", "<TITLE",
                                              "<B",             "<BODY", "<BR",   "<P",
                                              "<!--"};
  for (const char* tag : kHTMLTags) {
    if (MatchHTML(data, tag)) return "text/html; charset=utf-8";
  }
  if (MatchMasked(data, {"\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, true, nullptr})) {
    return "text/xml; charset=utf-8";
  }
  // Byte order marks come before the binary scan, because ASCII letters in UTF-16 carry zero bytes
  // that the scan would call binary.
  if (MatchPrefix(data, "\xFE\xFF"sv)) return "text/plain; charset=utf-16be";
  if (MatchPrefix(data, "\xFF\xFE"sv)) return "text/plain; charset=utf-16le";
  if (MatchPrefix(data, "\xEF\xBB\xBF"sv)) return "text/plain; charset=utf-8";
  for (const Exact& e : kExact) {
    if (MatchPrefix(data, e.prefix)) return e.type;
  }
  // The zero mask bytes skip the four-byte chunk size between the container's tag and its format
  // name.
  const Masked riff[] = {
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
       "RIFF\x00\x00\x00\x00WEBPVP"sv, false, "image/webp"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00" "AIFF"sv,
       false, "audio/aiff"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv,
       "RIFF\x00\x00\x00\x00" "AVI LIST"sv, false, "video/avi"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, false,
       "audio/wave"},
  };
  for (const Masked& m : riff) {
    if (MatchMasked(data, m)) return m.type;
  }
  if (IsMP4(data)) return "video/mp4";
  // Empty content has no binary byte and therefore ends up as plain text.
  for (unsigned char c : data) {
    if (IsBinaryByte(c)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace fenwyr::agentsvc
