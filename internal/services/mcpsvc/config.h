#pragma once

// The stored form of the server list, for the service and its tests.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/services/mcpsvc/mcpsvc.h"
#include "internal/services/mcpsvc/seal.h"

namespace fenwyr::mcpsvc {

// A sealed env or header value at rest: this prefix, then the Base64 of the sealed bytes. Any
// other value was stored in clear and is read as it is.
inline constexpr std::string_view kSealedPrefix = "fenwyr-sealed:v1:";

base::Result<ServerConfig> DecodeServer(const base::Json& j);

// The values to mask in whatever comes from the server: every env and header value, and the
// last word of one that has several ("Bearer <token>").
std::vector<std::string> SecretValues(const ServerConfig& s);
// Those of SecretValues to mask in the server's results, schemas and descriptions: the ones of
// 8 bytes or more, and shorter ones whose name marks a secret. Another short value is a setting
// (DEBUG=1, a log level, a port), and a path or a list of paths of this computer under a name
// that marks no secret is a folder (HOME, PATH): masked there, either would change the server's
// words wherever it occurs.
std::vector<std::string> ContentSecretValues(const ServerConfig& s);

struct StoredList {
  std::vector<ServerConfig> servers;  // secrets in clear
  int clear_values = 0;               // secrets that were stored in clear
  // (server name, key) of sealed values that no longer open; they read as empty.
  std::vector<std::pair<std::string, std::string>> unreadable;
};
// No text, or null, is an empty list. A value that is not a list of servers:
// "mcpsvc: 解析已存配置失败: %w".
base::Result<StoredList> DecodeStoredList(std::string_view text, SecretSealer& sealer);
// The list with every env and header value sealed.
base::Result<std::string> EncodeStoredList(const std::vector<ServerConfig>& servers,
                                           SecretSealer& sealer);

}  // namespace fenwyr::mcpsvc
