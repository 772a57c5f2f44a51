/*
 * Keeps header fields in one flat list in the order they were added, repeated names included.
 * Lookups scan it linearly and compare names without regard to ASCII case, while the spelling
 * given to Add is stored unchanged.
 */
#include "internal/base/header.h"

#include <algorithm>

#include "internal/base/strings.h"

namespace fenwyr::base {

void Header::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

// The new field goes to the end of the list, not to the place of the old one.
void Header::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

std::string Header::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (EqualFoldASCII(n, name)) return v;
  }
  return "";
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields_) {
    if (EqualFoldASCII(n, name)) out.push_back(v);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return EqualFoldASCII(f.first, name); });
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFoldASCII(f.first, name); });
}

}  // namespace fenwyr::base
