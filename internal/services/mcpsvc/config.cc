// Server settings: their JSON form, their checks, and the stored list with its sealed secrets.

#include "internal/services/mcpsvc/config.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "internal/base/base64.h"
#include "internal/base/strings.h"
#include "internal/redact/redact.h"
#include "internal/services/mcpsvc/mcpsvc.h"
#include "internal/storage/db.h"
#include "internal/storage/models.h"

namespace fenwyr::mcpsvc {

// Empty optional fields are left out, and DecodeServer reads a missing key as the field's default,
// so the two forms match. The env and headers tables are written as they stand: EncodeStoredList
// has to seal them before it hands a server to this conversion.
void to_json(base::Json& j, const ServerConfig& s) {
  j = base::Json::object();
  j["id"] = s.id;
  j["name"] = s.name;
  j["transport"] = s.transport;
  j["enabled"] = s.enabled;
  if (!s.command.empty()) j["command"] = s.command;
  if (!s.args.empty()) j["args"] = s.args;
  if (!s.env.empty()) j["env"] = s.env;
  if (!s.dir.empty()) j["dir"] = s.dir;
  if (!s.url.empty()) j["url"] = s.url;
  if (!s.headers.empty()) j["headers"] = s.headers;
  if (!s.name_problem.empty()) j["nameProblem"] = s.name_problem;
}

namespace {

// The key's text; an error names the key when it holds something else.
base::Status TextField(const base::Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  // A missing key and an explicit null mean the same: out keeps the value it came with, which for
  // DecodeServer is the field's default.
  if (it == j.end() || it->is_null()) return base::Ok();
  if (!it->is_string()) return base::Fail(std::string("\"") + key + "\" is not a text");
  out = it->get<std::string>();
  return base::Ok();
}

// Entries are added to out one by one, so a failure halfway leaves it partly filled. DecodeServer
// then returns the error and discards the whole server.
base::Status TableField(const base::Json& j, const char* key,
                        std::map<std::string, std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Ok();
  if (!it->is_object()) return base::Fail(std::string("\"") + key + "\" is not a table of texts");
  for (const auto& [name, value] : it->items()) {
    if (!value.is_string()) {
      return base::Fail(std::string("\"") + key + "\" is not a table of texts");
    }
    out[name] = value.get<std::string>();
  }
  return base::Ok();
}

}  // namespace

// Checks only the JSON types. Names, transports and addresses are judged by NormalizeServer, so a
// stored server that breaks those rules still loads and can be listed. Unknown keys are ignored,
// and "nameProblem" is not read back, since it is worked out anew from the list.
base::Result<ServerConfig> DecodeServer(const base::Json& j) {
  if (!j.is_object()) return base::Fail("a server is not a JSON object");
  ServerConfig s;
  // Each key is paired with the member it fills. Only the first entry has to spell out std::pair;
  // the others take their type from it.
  for (auto [key, field] : {std::pair{"id", &s.id},
                            {"name", &s.name},
                            {"transport", &s.transport},
                            {"command", &s.command},
                            {"dir", &s.dir},
                            {"url", &s.url}}) {
    if (auto st = TextField(j, key, *field); !st) return base::Fail(st.error());
  }
  if (auto it = j.find("enabled"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return base::Fail("\"enabled\" is not true or false");
    s.enabled = it->get<bool>();
  }
  // One entry that is not a text refuses the server, because leaving it out would shift the later
  // command line arguments.
  if (auto it = j.find("args"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail("\"args\" is not a list of texts");
    for (const auto& a : *it) {
      if (!a.is_string()) return base::Fail("\"args\" is not a list of texts");
      s.args.push_back(a.get<std::string>());
    }
  }
  if (auto st = TableField(j, "env", s.env); !st) return base::Fail(st.error());
  if (auto st = TableField(j, "headers", s.headers); !st) return base::Fail(st.error());
  return s;
}

void from_json(const base::Json& j, ServerConfig& s) {
  auto decoded = DecodeServer(j);
  // The JSON library's conversion hook returns nothing, so a failure can only leave it as an
  // exception; 302 is the library's own id for a value of the wrong type. The target s is assigned
  // only after decoding has succeeded.
  if (!decoded) throw nlohmann::json::type_error::create(302, decoded.error().message(), nullptr);
  s = std::move(*decoded);
}

// Returns the first rule the name breaks, as text for the user, or an empty string when it breaks
// none. The empty name has to be refused first, because front() and back() further down need at
// least one character.
std::string ServerNameProblem(std::string_view name) {
  if (name.empty()) return "服务器名称不能为空";
  if (name.find("__") != std::string_view::npos) return "服务器名称不能包含双下划线 __";
  if (name.size() > kMaxServerNameBytes) {
    return "服务器名称不能超过 " + std::to_string(kMaxServerNameBytes) + " 个字符";
  }
  for (const char c : name) {
    // The dot is refused here whatever IsNameCharacter says of it, so "my.server" is not a server
    // name.
    if (!IsNameCharacter(c) || c == '.') return "服务器名称只能包含英文字母、数字、- 和 _";
  }
  if (name.front() == '_' || name.back() == '_') return "服务器名称不能以 _ 开头或结尾";
  return "";
}

namespace {

// An HTTP field name: one or more token characters.
bool IsHeaderToken(std::string_view name) {
  constexpr std::string_view kPunctuation = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [&](char c) {
    // isalnum is undefined for negative values, which a plain char can hold for bytes above 127.
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || kPunctuation.find(c) != std::string_view::npos;
  });
}

}  // namespace

// Works on its own copy and returns it trimmed, or returns the first problem as text for the user.
// Arguments, env values and header values keep their spaces, since these can be meant.
base::Result<ServerConfig> NormalizeServer(ServerConfig s) {
  s.id = std::string(base::TrimSpace(s.id));
  s.name = std::string(base::TrimSpace(s.name));
  s.command = std::string(base::TrimSpace(s.command));
  s.url = std::string(base::TrimSpace(s.url));
  s.dir = std::string(base::TrimSpace(s.dir));
  // Lowered before the comparisons below, so " HTTP " is accepted and stored as "http".
  s.transport = base::ToLowerASCII(base::TrimSpace(s.transport));
  if (std::string problem = ServerNameProblem(s.name); !problem.empty()) {
    return base::Fail(problem);
  }
  const bool stdio = s.transport == "stdio";
  if (!stdio && s.transport != "http" && s.transport != "sse") {
    return base::Fail("传输方式必须是 stdio、http 或 sse 之一");
  }
  // Only the field the chosen transport needs is required. The others are kept, so a stdio server
  // may still carry a URL.
  if (stdio && s.command.empty()) return base::Fail("stdio 传输必须指定启动命令");
  if (!stdio) {
    if (s.url.empty()) return base::Fail("http/sse 传输必须指定 URL");
    if (!s.url.starts_with("http://") && !s.url.starts_with("https://")) {
      return base::Fail("URL 必须以 http:// 或 https:// 开头");
    }
  }
  // A line break in the address or a header would start a header of its own in the request.
  if (base::EscapeForDisplay(s.url) != s.url) return base::Fail("URL 不能包含控制字符");
  // Runs for stdio servers as well: a bad header refuses the settings even when the transport
  // sends none.
  for (const auto& [name, value] : s.headers) {
    if (base::EscapeForDisplay(name) != name || base::EscapeForDisplay(value) != value) {
      return base::Fail("请求头 " + base::Quote(name) + " 的名称或值不能包含控制字符");
    }
    // Any other byte in a name ("X-A: b", a space) would rewrite the header line it is sent in.
    if (!IsHeaderToken(name)) {
      return base::Fail("请求头名称 " + base::Quote(name) +
                        " 只能由字母、数字和 !#$%&'*+-.^_`|~ 组成，且不能为空");
    }
  }
  return s;
}

std::vector<std::string> SecretValues(const ServerConfig& s) {
  std::vector<std::string> out;
  auto add = [&](const std::string& value) {
    // An empty value hides nothing, and as a text to search for it would match at every position.
    if (value.empty()) return;
    out.push_back(value);
    // "Bearer <token>": the token may come back on its own.
    const size_t space = value.rfind(' ');
    // Counts the bytes after the last space. "Bearer abcdefgh" has 15 bytes with the space at 6,
    // so 15 - 6 - 1 = 8 and "abcdefgh" is added too; "Bearer abc" leaves 3 and only the whole
    // value is listed.
    if (space != std::string::npos && value.size() - space - 1 >= 8) {
      out.push_back(value.substr(space + 1));
    }
  };
  for (const auto& [k, v] : s.env) add(v);
  for (const auto& [k, v] : s.headers) add(v);
  return out;
}

namespace {

// "/home/alice" or "/usr/local/bin:/usr/bin", each on this computer: where things are, not a
// credential.
bool IsPathList(std::string_view v) {
  // Stays false when every part was empty, so "" or ":" does not count as a path list.
  bool any = false;
  for (const std::string& part : base::Split(v, ':')) {
    if (part.empty()) continue;
    struct stat st;
    // One relative or nonexistent part decides against the whole value: it is then treated like
    // any other text and can be masked.
    if (part.front() != '/' || ::stat(part.c_str(), &st) != 0) return false;
    any = true;
  }
  return any;
}

}  // namespace

std::vector<std::string> ContentSecretValues(const ServerConfig& server) {
  constexpr size_t kMinBytes = 8;
  // A path under a name that marks no secret (HOME, PATH, a data folder) is where the server
  // works: masked, every path it answers with under that folder would lose its head.
  ServerConfig s = server;
  // Works on the copy s, so the caller's settings keep their paths. A path under a name that marks
  // a secret stays in and is masked.
  for (auto* entries : {&s.env, &s.headers}) {
    std::erase_if(*entries, [](const auto& e) {
      return !redact::IsSensitiveKeyName(e.first) && IsPathList(e.second);
    });
  }
  // A short value under a name that says it is a secret (PASSWORD, API_KEY) is masked all the same.
  std::vector<std::string> kept;
  for (const auto* entries : {&s.env, &s.headers}) {
    for (const auto& [k, v] : *entries) {
      if (!v.empty() && v.size() < kMinBytes && redact::IsSensitiveKeyName(k)) kept.push_back(v);
    }
  }
  std::vector<std::string> out = SecretValues(s);
  // Also removes the short values just collected in kept, which is why they are appended only
  // after this step.
  std::erase_if(out, [](const std::string& v) { return v.size() < kMinBytes; });
  out.insert(out.end(), kept.begin(), kept.end());
  return out;
}

// ---------------------------------------------------------------------------------------------
// The stored list

namespace {

base::Error LoadError(std::string_view why) {
  return base::Error::New("mcpsvc: 解析已存配置失败: " + std::string(why));
}

}  // namespace

// A malformed server fails the whole load, with its index counted from 0. A sealed value that
// cannot be read costs only itself: it becomes empty and is reported in unreadable, so the
// remaining settings stay usable.
base::Result<StoredList> DecodeStoredList(std::string_view text, SecretSealer& sealer) {
  StoredList out;
  if (base::TrimSpace(text).empty()) return out;
  auto doc = base::ParseJSON(text);
  if (!doc) return base::Fail(LoadError(doc.error().message()));
  if (doc->is_null()) return out;
  if (!doc->is_array()) return base::Fail(LoadError("not a JSON array"));
  for (size_t i = 0; i < doc->size(); ++i) {
    auto s = DecodeServer((*doc)[i]);
    if (!s)
      return base::Fail(LoadError("server " + std::to_string(i) + ": " + s.error().message()));
    for (auto* table : {&s->env, &s->headers}) {
      for (auto& [key, value] : *table) {
        if (!value.starts_with(kSealedPrefix)) {
          // Kept in clear by an earlier version: read as it is, sealed at the next save.
          if (!value.empty()) ++out.clear_values;
          continue;
        }
        std::optional<std::string> opened;
        if (auto blob = base::Base64Decode(std::string_view(value).substr(kSealedPrefix.size()))) {
          auto o = sealer.Open(*blob);
          // An error from the sealer ends the load, unlike Base64 that does not decode, which just
          // leaves opened without a value.
          if (!o) return base::Fail(base::Error::Wrap("mcpsvc: 解密已存配置失败", o.error()));
          opened = std::move(*o);
        }
        if (!opened) out.unreadable.push_back({s->name, key});
        value = opened.value_or("");
      }
    }
    out.servers.push_back(std::move(*s));
  }
  return out;
}

base::Result<std::string> EncodeStoredList(const std::vector<ServerConfig>& servers,
                                           SecretSealer& sealer) {
  base::Json list = base::Json::array();
  // Each server is copied, because the caller goes on using its list with the secrets in clear;
  // LoadLocked returns the same list after saving it.
  for (ServerConfig s : servers) {
    // The problem depends on the other names in the list and is worked out at each read, so it
    // must not be stored.
    s.name_problem.clear();
    for (auto* table : {&s.env, &s.headers}) {
      for (auto& [key, value] : *table) {
        // Every value is sealed, even an empty one or one that itself begins with the prefix, so
        // that reading back removes exactly one layer.
        auto sealed = sealer.Seal(value);
        if (!sealed) return base::Fail(base::Error::Wrap("mcpsvc: 加密配置失败", sealed.error()));
        value = std::string(kSealedPrefix) + base::Base64Encode(*sealed);
      }
    }
    list.push_back(s);
  }
  return base::WriteJSON(list);
}

}  // namespace fenwyr::mcpsvc
