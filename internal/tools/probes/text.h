#pragma once

// Small readers of the text files the probes parse: /proc tables, sysfs attributes, key files.

#include <charconv>
#include <cstdint>
#include <string_view>
#include <system_error>
#include <vector>

namespace fenwyr::probes {

// A whole decimal (or, with base 16, hexadecimal) number, nothing before or after it.
inline bool ParseU64(std::string_view s, uint64_t* out, int base = 10) {
  const auto r = std::from_chars(s.data(), s.data() + s.size(), *out, base);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Splits at runs of blanks.
inline std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

template <typename Fn>
void ForEachLine(std::string_view text, Fn fn) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    fn(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace fenwyr::probes
