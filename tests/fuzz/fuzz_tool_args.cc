// A tool call's argument text from the service, as the gate chain reads it: the canonical text
// that keys the call in the ledger and the redacted copy that is shown and stored. The canonical
// text is JSON whose members stand in ascending byte order of their keys, each key once; the
// redacted copy of JSON is JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/base/json.h"
#include "internal/services/agentsvc/canonargs/canonargs.h"

namespace canonargs = fenwyr::agentsvc::canonargs;
namespace base = fenwyr::base;

namespace {

bool KeysAscending(const base::Json& v) {
  if (v.is_object()) {
    const std::string* previous = nullptr;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (previous != nullptr && !(*previous < it.key())) return false;
      previous = &it.key();
      if (!KeysAscending(it.value())) return false;
    }
  } else if (v.is_array()) {
    for (const auto& e : v) {
      if (!KeysAscending(e)) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view args(reinterpret_cast<const char*>(data), size);
  (void)canonargs::ExtractToolTargetPath(args);
  const std::string redacted = canonargs::SanitizeToolArgsJSON(args);
  auto canonical = canonargs::CanonicalToolArgsV2(args);
  // The ledger's reader takes number literals past a double's range, the client's JSON does not;
  // it refuses nesting the client's JSON takes.
  if (!base::ParseJSON(args)) return 0;
  if (!base::ParseJSON(redacted)) std::abort();
  if (!canonical) return 0;
  auto parsed = base::ParseJSON(*canonical);
  if (!parsed || !KeysAscending(*parsed)) std::abort();
  return 0;
}
