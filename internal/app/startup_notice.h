#pragma once

// What the message window says when the client cannot start, in the language the interface
// would have shown.

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace fenwyr::app {

// "zh-CN" or "en-US": the stored choice when it names one, else (for "auto") the first of the
// languages of the first set variable of LANGUAGE, LC_ALL, LC_MESSAGES and LANG that is one of
// them or shares its primary language, else Chinese, as the interface decides.
std::string InterfaceLocale(std::string_view choice,
                            const std::function<std::string(const char*)>& getenv);

struct StartupNotice {
  std::string title;
  std::string text;
};

// Another client already running gets a sentence of its own; any other failure is named with
// its own text under a title in the user's language.
StartupNotice StartupNoticeFor(const base::Error& err, std::string_view locale);

}  // namespace fenwyr::app
