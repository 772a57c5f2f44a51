#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/strings.h"
#include "internal/update/selfupdate/internal.h"

namespace fenwyr::selfupdate {
namespace {

struct Version {
  std::vector<std::string> core;   // three runs of digits
  std::vector<std::string> pre;    // pre-release identifiers
  std::vector<std::string> build;  // build metadata identifiers
};

bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool IsIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::vector<std::string>> Identifiers(std::string_view s) {
  std::vector<std::string> out = base::Split(s, '.');
  for (const std::string& id : out) {
    if (!IsIdentifier(id)) return std::nullopt;
  }
  return out;
}

// The SemVer form, with leading zeros in the numbers tolerated (a running build may say 01.2.3).
std::optional<Version> Parse(std::string_view s) {
  Version v;
  const size_t plus = s.find('+');
  if (plus != std::string_view::npos) {
    auto build = Identifiers(s.substr(plus + 1));
    if (!build) return std::nullopt;
    v.build = std::move(*build);
    s = s.substr(0, plus);
  }
  const size_t dash = s.find('-');
  if (dash != std::string_view::npos) {
    auto pre = Identifiers(s.substr(dash + 1));
    if (!pre) return std::nullopt;
    v.pre = std::move(*pre);
    s = s.substr(0, dash);
  }
  v.core = base::Split(s, '.');
  if (v.core.size() != 3) return std::nullopt;
  for (const std::string& n : v.core) {
    if (!IsDigits(n)) return std::nullopt;
  }
  return v;
}

int Sign(int x) { return (x > 0) - (x < 0); }

int CompareNumbers(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
  while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return Sign(a.compare(b));
}

// SemVer's identifier order: numbers by value and before every alphanumeric identifier, which
// compare in ASCII order; a list that is a prefix of another comes first.
int CompareIdentifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool na = IsDigits(a[i]);
    const bool nb = IsDigits(b[i]);
    int c;
    if (na && nb) {
      c = CompareNumbers(a[i], b[i]);
    } else if (na != nb) {
      c = na ? -1 : 1;
    } else {
      c = Sign(a[i].compare(b[i]));
    }
    if (c != 0) return c;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace

std::string CanonicalVersion(std::string_view version) {
  std::string_view v = base::TrimSpace(version);
  if (v.starts_with('v')) v.remove_prefix(1);
  return std::string(v);
}

std::optional<int> CompareVersions(std::string_view a, std::string_view b) {
  const auto va = Parse(a);
  const auto vb = Parse(b);
  if (!va || !vb) return std::nullopt;
  for (size_t i = 0; i < 3; ++i) {
    if (int c = CompareNumbers(va->core[i], vb->core[i]); c != 0) return c;
  }
  // A pre-release comes before its release.
  if (va->pre.empty() != vb->pre.empty()) return va->pre.empty() ? 1 : -1;
  if (int c = CompareIdentifiers(va->pre, vb->pre); c != 0) return c;
  if (va->build.empty() != vb->build.empty()) return va->build.empty() ? -1 : 1;
  return CompareIdentifiers(va->build, vb->build);
}

std::vector<std::string> SignedBasisVersions(std::string_view current_text,
                                             std::string_view target_text) {
  const std::string current = CanonicalVersion(current_text);
  const std::string target = CanonicalVersion(target_text);
  std::vector<std::string> out = {current};
  const std::string prefix = current + "+patch.";
  if (!target.starts_with(prefix)) return out;
  const std::string_view rest = std::string_view(target).substr(prefix.size());
  auto n = ParseDecimal(rest);
  if (!n || *n < 2 || *n > 64) return out;
  for (int64_t i = *n - 1; i >= 1; --i) out.push_back(prefix + std::to_string(i));
  return out;
}

}  // namespace fenwyr::selfupdate
