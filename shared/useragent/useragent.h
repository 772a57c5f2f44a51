#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/header.h"

namespace fenwyr::useragent {

// "fenwyr/<version> (<os>; x64) <runtime>/<version>" for the build's version; an empty or blank
// version reads "dev".
std::string Build(std::string_view version);

// Installs a new process-wide User-Agent; a blank value is ignored.
void Set(std::string_view user_agent);
// The process-wide User-Agent (Build("") until Set is called).
std::string Current();

// Puts Current() into `header` unless it already has a User-Agent; null is ignored.
void SetHeader(base::Header* header);

// A hook that the HTTP transports run on a copy of every outgoing request's header fields: it
// adds the User-Agent (caller-set values stay), then runs `next` when given.
using RequestHook = std::function<void(base::Header&)>;
RequestHook WithRoundTripper(RequestHook next = nullptr);

// Pieces of Build, exposed for tests.
std::string BuildWith(std::string_view version, std::string_view os_token);
// The OS token of this machine ("Linux 6.1.0").
std::string OSToken();
// The OS token of a kernel release string ("6.1.0-18-amd64" gives "Linux 6.1.0"; numbers that
// are missing read 0).
std::string LinuxOSToken(std::string_view release);

}  // namespace fenwyr::useragent
