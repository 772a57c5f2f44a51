#pragma once

#include <string>
#include <string_view>

namespace fenwyr::auth {

// The operating system and processor architecture this client is built for, in the service's
// words ("linux", "amd64").
inline constexpr char kPlatform[] = "linux";
#if defined(__x86_64__)
inline constexpr char kArch[] = "amd64";
#elif defined(__aarch64__)
inline constexpr char kArch[] = "arm64";
#else
#error "unsupported processor architecture"
#endif

// The computer's host name as the system reports it; empty when it cannot be read.
std::string HostName();

// "<host> (linux)"; "Fenwyr Client (linux)" when the trimmed host name is empty.
std::string DeviceLabel(std::string_view host);

// Lower-case hex SHA-256 of "fenwyr-client|linux|amd64|<host>".
std::string DeviceFingerprint(std::string_view host);

}  // namespace fenwyr::auth
