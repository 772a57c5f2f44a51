/*
 * Builds the client's User-Agent string and keeps one process-wide copy of it behind a
 * reader-writer lock. The first call that reaches GetState fills that copy from Build(""), Set
 * replaces it, and SetHeader reads it through Current. WithRoundTripper joins SetHeader and an
 * optional further hook into one callable.
 */
#include "shared/useragent/useragent.h"

#include <mutex>
#include <shared_mutex>

#include "internal/base/mutex.h"
#include "internal/base/strings.h"

namespace fenwyr::useragent {

namespace {

// Two steps are needed: FENWYR_STR expands its argument first, so that __GNUC__ becomes its number
// before # quotes it.
#define FENWYR_STR2(x) #x
#define FENWYR_STR(x) FENWYR_STR2(x)

// The runtime token names the compiler whose runtime the client is built with.
constexpr std::string_view RuntimeToken() {
#if defined(__clang__)
  return "clang/" FENWYR_STR(__clang_major__) "." FENWYR_STR(__clang_minor__) "." FENWYR_STR(
      __clang_patchlevel__);
#elif defined(__GNUC__)
  return "gcc/" FENWYR_STR(__GNUC__) "." FENWYR_STR(__GNUC_MINOR__) "." FENWYR_STR(
      __GNUC_PATCHLEVEL__);
#else
  return "cxx/0";
#endif
}

#undef FENWYR_STR
#undef FENWYR_STR2

// Trimming comes first so that the 'v' test sees the first real character. One 'v' goes at most:
// "vv1" gives "v1", and a lone "v" ends up as "dev".
std::string CleanVersion(std::string_view version) {
  std::string v(base::TrimSpace(version));
  if (!v.empty() && v.front() == 'v') v.erase(0, 1);
  for (auto& c : v) {
    if (c == ' ') c = '-';
  }
  return v.empty() ? "dev" : v;
}

struct State {
  base::SharedMutex mu;
  std::string current GUARDED_BY(mu);
};

State& GetState() {
  static State* state = [] {
    auto* s = new State();  // never destroyed: read by requests until the process ends
    base::WriterMutexLock lock(s->mu);
    s->current = Build("");
    return s;
  }();
  return *state;
}

}  // namespace

std::string BuildWith(std::string_view version, std::string_view os_token) {
  std::string ua = "fenwyr/" + CleanVersion(version);
  ua += " (";
  ua += os_token;
  ua += "; x64) ";
  ua += RuntimeToken();
  return ua;
}

std::string Build(std::string_view version) { return BuildWith(version, OSToken()); }

void Set(std::string_view user_agent) {
  std::string_view v = base::TrimSpace(user_agent);
  if (v.empty()) return;
  State& s = GetState();
  base::WriterMutexLock lock(s.mu);
  s.current = std::string(v);
}

std::string Current() {
  State& s = GetState();
  base::ReaderMutexLock lock(s.mu);
  return s.current;
}

void SetHeader(base::Header* header) {
  if (header == nullptr || header->Has("User-Agent")) return;
  header->Set("User-Agent", Current());
}

RequestHook WithRoundTripper(RequestHook next) {
  return [next = std::move(next)](base::Header& header) {
    // The User-Agent goes in before `next` runs, so `next` sees it and can still change it.
    SetHeader(&header);
    if (next) next(header);
  };
}

}  // namespace fenwyr::useragent
