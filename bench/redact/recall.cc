// Runs SanitizeContent over a corpus of made-up credentials and look-alikes (written by
// gen_corpus.py) and prints the share of secrets redacted and of look-alikes altered, with every
// miss and every alteration listed.

#include <algorithm>
#include <cstdio>
#include <exception>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "internal/redact/redact.h"

namespace {

// A secret leaks when a run of its characters past the issuer's constant prefix survives: the
// whole of a short one, or any 12 characters of a longer one.
bool Leaks(std::string_view out, std::string_view secret, size_t keep_prefix) {
  const size_t window = std::min<size_t>(12, secret.size());
  for (size_t i = 0; i + window <= secret.size(); ++i) {
    if (i + window <= keep_prefix) continue;
    if (out.find(secret.substr(i, window)) != std::string_view::npos) return true;
  }
  return false;
}

std::string OneLine(std::string_view s, size_t max = 160) {
  std::string r;
  for (char c : s.substr(0, max)) r += c == '\n' ? std::string("\\n") : std::string(1, c);
  if (s.size() > max) r += "...";
  return r;
}

int Run(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s corpus.json\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1]);
  const auto corpus = nlohmann::json::parse(in, nullptr, false);
  if (corpus.is_discarded() || !corpus.is_array()) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 2;
  }
  int secrets = 0, redacted = 0, lookalikes = 0, altered = 0;
  std::map<std::string, std::pair<int, int>> by_category;  // caught, total
  for (const auto& item : corpus) {
    const auto text = item.at("text").get<std::string>();
    const auto category = item.at("category").get<std::string>();
    const auto context = item.at("context").get<std::string>();
    const std::string out = fenwyr::redact::SanitizeContent(text);
    if (item.at("kind") == "secret") {
      ++secrets;
      bool leaked = false;
      for (const auto& s : item.at("secrets")) {
        leaked = leaked || Leaks(out, s.get<std::string>(), item.value("keep_prefix", 0));
      }
      auto& [caught, total] = by_category[category];
      ++total;
      if (!leaked) {
        ++redacted;
        ++caught;
      } else {
        std::printf("MISS    %-32s %-18s %s\n", category.c_str(), context.c_str(),
                    OneLine(out).c_str());
      }
    } else {
      ++lookalikes;
      if (out != text) {
        ++altered;
        std::printf("ALTERED %-32s %-18s %s\n", category.c_str(), context.c_str(),
                    OneLine(out).c_str());
      }
    }
  }
  for (const auto& [category, counts] : by_category) {
    if (counts.first != counts.second) {
      std::printf("category %-32s %d/%d\n", category.c_str(), counts.first, counts.second);
    }
  }
  std::printf("secrets redacted:   %d/%d = %.1f%%\n", redacted, secrets,
              100.0 * redacted / secrets);
  std::printf("look-alikes altered: %d/%d = %.1f%%\n", altered, lookalikes,
              100.0 * altered / lookalikes);
  return 0;
}

}  // namespace

// A corpus that does not have the shape asked for ends the run with its reason.
int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "recall: %s\n", e.what());
    return 2;
  }
}
