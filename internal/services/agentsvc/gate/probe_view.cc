/*
 * Turns the raw output of a system probe into a small JSON view, or into nothing when the tool or
 * its output does not fit. ProbeView picks one of two shapes by tool name: the overview becomes a
 * list of areas with totals, any other probe a flat list of readings gathered by the recursive
 * Readings. Values pass through Text and Bounded, so neither a long string nor a huge record can
 * swell the event.
 */
#include "internal/services/agentsvc/gate/probe_view.h"

#include <string>
#include <utility>

namespace fenwyr::agentsvc::gate {
namespace {

constexpr std::string_view kOverview = "computer_status_snapshot";
constexpr std::string_view kProbeSuffix = "_snapshot";
// The overview's privacy label: every area reports classes and ranges only.
constexpr std::string_view kCoarse = "low_privacy_coarse_no_raw_identifiers";
// Bounds of what one event carries: the overview has 29 areas, a probe a few dozen readings.
constexpr size_t kMaxAreas = 64;
constexpr size_t kMaxReadings = 48;
// Applied to a reading's name and its value separately. Bounded adds "..." after the cut, so a cut
// text can reach 123 bytes.
constexpr size_t kMaxText = 120;

// At most `max` bytes of `s`, cut on a character boundary.
std::string Bounded(std::string s, size_t max) {
  if (s.size() <= max) return s;
  // s[end] is the first byte dropped. While it is a UTF-8 continuation byte the cut would split a
  // character, so the cut moves back to that character's lead byte.
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  s.resize(end);
  return s + "...";
}

std::string StringAt(const base::Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string Text(const base::Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "yes" : "no";
  // Arrays are shown by length alone: [1,2] becomes "2 items".
  if (v.is_array()) return std::to_string(v.size()) + " items";
  return v.dump();
}

// The scalar readings of `record`, nested ones under "outer.inner", in the record's order.
void Readings(const base::Json& record, const std::string& prefix, base::Json& out) {
  for (const auto& [key, value] : record.items()) {
    // `out` is shared by all levels of the recursion, so the cap counts readings over the whole
    // record, not per object.
    if (out.size() >= kMaxReadings) return;
    std::string name = prefix;
    if (!name.empty()) name += '.';
    name += key;
    if (value.is_object()) {
      Readings(value, name, out);
      continue;
    }
    if (value.is_null()) continue;
    out.push_back(base::Json::array({Bounded(name, kMaxText), Bounded(Text(value), kMaxText)}));
  }
}

}  // namespace

std::optional<base::Json> ProbeView(std::string_view tool, std::string_view output) {
  const bool overview = tool == kOverview;
  // The overview's name ends in the suffix too, which is why it is told apart first.
  if (!overview && !tool.ends_with(kProbeSuffix)) return std::nullopt;
  auto parsed = base::ParseJSON(output);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const base::Json& doc = *parsed;
  if (!overview) {
    base::Json readings = base::Json::array();
    Readings(doc, "", readings);
    return base::Json{{"kind", "probe"}, {"area", tool}, {"readings", std::move(readings)}};
  }
  auto items = doc.find("snapshots");
  if (items == doc.end() || !items->is_array()) return std::nullopt;
  base::Json areas = base::Json::array();
  int64_t answered = 0;
  for (const base::Json& item : *items) {
    if (!item.is_object()) continue;
    auto ok_at = item.find("ok");
    // Only a JSON true counts as answered; a missing "ok" or a string such as "yes" counts as
    // false.
    const bool ok = ok_at != item.end() && ok_at->is_boolean() && ok_at->get<bool>();
    answered += ok ? 1 : 0;
    // Checked after counting, so `answered` still covers the areas past the cap.
    if (areas.size() >= kMaxAreas) continue;
    areas.push_back(base::Json{{"area", Bounded(StringAt(item, "tool"), kMaxText)},
                               {"ok", ok},
                               {"error_code", Bounded(StringAt(item, "error_code"), kMaxText)}});
  }
  auto privacy = doc.find("privacy");
  const bool coarse = privacy != doc.end() && privacy->is_string() && *privacy == kCoarse;
  // `total` counts the array's raw items, including non-objects that were skipped, so it can be
  // larger than the list of areas.
  return base::Json{{"kind", "overview"},
                    {"total", static_cast<int64_t>(items->size())},
                    {"answered", answered},
                    {"coarse", coarse},
                    {"areas", std::move(areas)}};
}

}  // namespace fenwyr::agentsvc::gate
