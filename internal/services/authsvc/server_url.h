#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace fenwyr::authsvc {

// The service's base URL in its one form: trimmed, scheme http or https, a host, no fragment and
// no trailing "/". Every caller of the service resolves its URL through here.
base::Result<std::string> NormalizeServerURL(std::string_view raw);

}  // namespace fenwyr::authsvc
