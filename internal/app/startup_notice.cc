/*
 * Picks the language for a startup failure and words the notice in it. InterfaceLocale tries the
 * stored choice first and turns to the environment only for "auto" or a blank choice, where Match
 * reduces each tag to one of kLocales. StartupNoticeFor takes the resulting locale as given and
 * does no matching of its own.
 */
#include "internal/app/startup_notice.h"

#include <array>
#include <optional>

#include "internal/base/strings.h"
#include "internal/storage/instance_lock.h"

namespace fenwyr::app {
namespace {

// The first entry is also the fallback when nothing matches, so the order matters.
constexpr std::array<std::string_view, 2> kLocales = {"zh-CN", "en-US"};

std::string Lower(std::string_view s) { return base::ToLowerASCII(s); }

// One language tag of the environment ("en_US.UTF-8", "zh_CN@x", "en"), matched as the
// interface matches the browser's languages: the whole tag, else its primary language.
std::optional<std::string> Match(std::string_view tag) {
  tag = tag.substr(0, tag.find_first_of(".@"));
  std::string t = Lower(tag);
  for (char& c : t) {
    if (c == '_') c = '-';
  }
  if (t.empty() || t == "c" || t == "posix") return std::nullopt;
  for (std::string_view l : kLocales) {
    if (Lower(l) == t) return std::string(l);
  }
  // "zh_TW.UTF-8" has become "zh-tw" by now; its primary part "zh" matches that of "zh-CN". A tag
  // without a hyphen is compared whole.
  const std::string primary = t.substr(0, t.find('-'));
  for (std::string_view l : kLocales) {
    if (Lower(l.substr(0, l.find('-'))) == primary) return std::string(l);
  }
  return std::nullopt;
}

}  // namespace

std::string InterfaceLocale(std::string_view choice,
                            const std::function<std::string(const char*)>& getenv) {
  const std::string c = Lower(base::TrimSpace(choice));
  for (std::string_view l : kLocales) {
    if (Lower(l) == c) return std::string(l);
  }
  // An unknown choice such as "klingon" does not consult the environment and ends at the fallback.
  if (c == "auto" || c.empty()) {
    // The first variable that is set decides, as it decides the window's own languages.
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
      const std::string value = getenv(name);
      if (base::TrimSpace(value).empty()) continue;
      for (std::string_view tag : base::Split(value, ':')) {
        if (auto hit = Match(tag)) return *hit;
      }
      // A set variable without a match still ends the search: LC_ALL=de_DE hides LANG=en_US.
      break;
    }
  }
  return std::string(kLocales[0]);
}

StartupNotice StartupNoticeFor(const base::Error& err, std::string_view locale) {
  // Any locale other than exactly "zh-CN" gets the English wording.
  const bool zh = locale == "zh-CN";
  if (err.Is(storage::kAnotherInstance)) {
    if (zh) {
      return {"Fenwyr 已在运行",
              "Fenwyr 已在运行，并正在使用你的数据。请切换到已打开的 Fenwyr 窗口；"
              "若要重新启动，请先将其关闭。"};
    }
    return {"Fenwyr is already running",
            "Fenwyr is already running and using your data. Switch to the Fenwyr window that is "
            "open; to start it again, close that one first."};
  }
  return {zh ? "Fenwyr 无法启动" : "Fenwyr could not start", err.message()};
}

}  // namespace fenwyr::app
