#pragma once

// Theme, custom theme and language of the interface, kept in the singleton settings row.

#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/storage/db.h"

namespace fenwyr::appsettings {

struct Snapshot {
  std::string theme_choice;
  std::string custom_theme;
  std::string locale_choice;
};

void to_json(base::Json& j, const Snapshot& s);
void from_json(const base::Json& j, Snapshot& s);

// The interface's theme and language settings.
class Service {
 public:
  // `holder` is the process's and outlives the service.
  explicit Service(storage::Holder& holder) : holder_(holder) {}

  base::Result<Snapshot> Get(const base::Context& ctx);
  // The texts are stored as received; the interface decides what they mean.
  base::Status SetThemeChoice(const base::Context& ctx, const std::string& choice);
  base::Status SetCustomTheme(const base::Context& ctx, const std::string& theme);
  base::Status ResetCustomTheme(const base::Context& ctx);
  base::Status SetLocaleChoice(const base::Context& ctx, const std::string& choice);

 private:
  base::Status SetColumn(const base::Context& ctx, std::string_view sql, const std::string& value);

  storage::Holder& holder_;
};

}  // namespace fenwyr::appsettings
