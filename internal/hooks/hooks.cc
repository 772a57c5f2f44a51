#include "internal/hooks/hooks.h"

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <string>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/timeutil.h"
#include "internal/connect/http_client.h"
#include "internal/redact/redact.h"

namespace fenwyr::hooks {
namespace {

constexpr std::string_view kRedactedValue = "[REDACTED]";
constexpr int kMaxRedirects = 10;

constexpr std::array<std::string_view, 16> kSensitivePatterns = {
    "apikey",        "api_key",     "token",      "secret",      "password",   "passwd",
    "authorization", "auth_header", "credential", "private_key", "privatekey", "access_key",
    "accesskey",     "session_key", "sessionkey", "bearer"};

std::string Without(std::string_view s, std::string_view drop) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (drop.find(c) == std::string_view::npos) out.push_back(c);
  }
  return out;
}

nlohmann::json RedactValue(const nlohmann::json& v);

// A text that is itself a JSON document (a tool call's arguments) is redacted as JSON, value by
// value, so that a hook can still parse it; masking its text would eat the quotes around a value.
std::optional<std::string> RedactEmbeddedJSON(std::string_view text) {
  const std::string_view t = base::TrimSpace(text);
  if (t.empty() || (t.front() != '{' && t.front() != '[')) return std::nullopt;
  auto parsed = base::ParseJSON(t);
  if (!parsed) return std::nullopt;
  const nlohmann::json v = nlohmann::json::parse(base::WriteJSON(*parsed), nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return base::WriteJSON(RedactValue(v));
}

nlohmann::json RedactValue(const nlohmann::json& v) {
  if (v.is_object()) return RedactPayload(v);
  if (v.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : v) out.push_back(RedactValue(e));
    return out;
  }
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (auto json = RedactEmbeddedJSON(s)) return *json;
    return redact::SanitizeTextForDisplay(s);
  }
  return v;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Why a redirect from `from` to `to` is not followed; empty when it may be. The event goes to
// the host the user named and nowhere else, and never from https down to plain http.
std::string RedirectRefusal(const std::string& from, const std::string& to) {
  auto a = connect::ParseURL(from);
  auto b = connect::ParseURL(to);
  if (!a || !b) return "重定向目标无法解析";
  if (b->scheme != "http" && b->scheme != "https") return "重定向目标不是 http(s) 地址";
  if (!base::EqualFoldASCII(a->host, b->host)) return "未跟随重定向到其他主机 " + b->host;
  if (a->scheme == b->scheme && a->port == b->port) return "";
  if (a->scheme == "http" && b->scheme == "https") return "";
  if (a->scheme == "https" && b->scheme == "http") return "未跟随从 https 降级到 http 的重定向";
  return "未跟随重定向到同一主机的其他端口";
}

}  // namespace

bool ValidEventType(std::string_view event) {
  return std::find(std::begin(kEventTypes), std::end(kEventTypes), event) != std::end(kEventTypes);
}

std::string Normalize(Hook& hook) {
  hook.name = std::string(base::TrimSpace(hook.name));
  hook.command = std::string(base::TrimSpace(hook.command));
  hook.url = std::string(base::TrimSpace(hook.url));
  if (hook.name.empty()) return "钩子名称不能为空";
  if (!ValidEventType(hook.event)) return "非法的触发事件：" + hook.event;
  if (hook.action != kActionCommand && hook.action != kActionWebhook) {
    return "非法的动作类型：" + hook.action;
  }
  if (hook.action == kActionCommand && hook.command.empty()) return "命令类钩子必须提供命令";
  if (hook.action == kActionWebhook && !hook.url.starts_with("http://") &&
      !hook.url.starts_with("https://")) {
    return "webhook 钩子必须提供 http(s) URL";
  }
  // A line break would end the request line and start a header of the address's own.
  if (base::EscapeForDisplay(hook.url) != hook.url) return "webhook 地址不能包含控制字符";
  return "";
}

std::chrono::milliseconds EffectiveTimeout(int64_t timeout_ms) {
  if (timeout_ms <= 0) return std::chrono::milliseconds(kDefaultTimeoutMs);
  return std::chrono::milliseconds(std::min(timeout_ms, kMaxTimeoutMs));
}

std::string EventJSON(const Event& event) {
  std::string out = "{\"type\":";
  base::AppendJSONString(out, event.type);
  out += ",\"payload\":";
  out += event.payload.is_null() ? "null" : base::WriteJSON(event.payload);
  out += ",\"at\":" + std::to_string(event.at) + "}";
  return out;
}

bool IsSensitiveKey(std::string_view key) {
  const std::string lower = base::ToLowerASCII(base::TrimSpace(key));
  const std::string compact = Without(lower, "-_ ");
  for (std::string_view p : kSensitivePatterns) {
    if (lower.find(p) != std::string::npos) return true;
    if (compact.find(Without(p, "_")) != std::string::npos) return true;
  }
  return false;
}

nlohmann::json RedactPayload(const nlohmann::json& payload) {
  if (!payload.is_object()) return payload;
  nlohmann::json out = nlohmann::json::object();
  for (auto it = payload.begin(); it != payload.end(); ++it) {
    // A key passes the same rules as a value: a token may stand as one ({"ghp_...": "x"}).
    const std::string masked = redact::SanitizeTextForDisplay(it.key());
    std::string key = masked;
    for (int n = 2; key != it.key() && out.contains(key); ++n)
      key = masked + "#" + std::to_string(n);
    // A text under a name of its own is judged with that name (a Docker "auth", "db_pass").
    const bool secret =
        IsSensitiveKey(it.key()) ||
        (it->is_string() &&
         redact::IsSecretValue(base::TrimSpace(it.key()), it->get_ref<const std::string&>()));
    out[key] = secret ? nlohmann::json(kRedactedValue) : RedactValue(*it);
  }
  return out;
}

void BoundedBuffer::WriteString(std::string_view text) {
  if (limit_ <= 0) {
    buf_.append(text);
    return;
  }
  const auto limit = static_cast<size_t>(limit_);
  if (buf_.size() >= limit) {
    truncated_ = true;
    return;
  }
  const size_t room = limit - buf_.size();
  if (text.size() > room) {
    buf_.append(text.substr(0, room));
    truncated_ = true;
    return;
  }
  buf_.append(text);
}

std::string RedactedHead(std::string_view text, bool* cut) {
  std::string out = redact::SanitizeTextForDisplay(text);
  *cut = out.size() > kOutputLimit;
  if (*cut) out.resize(kOutputLimit);
  return out;
}

int64_t NowUnixMs() { return base::NowUnixMs(); }

ExecutionResult Executor::Execute(const base::Context& ctx, const Hook& hook, Event event) const {
  const auto start = base::Clock::now();
  ExecutionResult result;
  result.hook_id = hook.id;
  result.hook_name = hook.name;
  result.event = hook.event;
  result.action = hook.action;
  result.started_at = NowUnixMs();
  auto elapsed_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - start)
        .count();
  };

  event.payload = RedactPayload(event.payload);
  if (event.at == 0) event.at = NowUnixMs();
  std::string body;
  try {
    body = EventJSON(event);
  } catch (const std::exception& e) {
    result.duration_ms = elapsed_ms();
    result.error_message = std::string("序列化事件失败: ") + e.what();
    return result;
  }

  const std::chrono::milliseconds timeout = EffectiveTimeout(hook.timeout_ms);
  auto [run_ctx, release] = base::Context::WithTimeout(ctx, timeout);
  if (hook.action == kActionCommand) {
    RunCommand(run_ctx, hook.command, body, result);
  } else if (hook.action == kActionWebhook) {
    RunWebhook(run_ctx, hook, body, result);
  } else {
    result.error_message = "未知动作类型: " + hook.action;
  }
  result.duration_ms = elapsed_ms();
  if (base::Is(run_ctx.Err(), base::kDeadlineExceeded)) {
    result.timed_out = true;
    result.success = false;
    if (result.error_message.empty()) {
      result.error_message = "执行超时（" + base::FormatDuration(timeout) + "）已被终止";
    }
  }
  release();
  // What a hook printed or a server answered may quote the secrets it was given or holds.
  result.output_summary = redact::SanitizeTextForDisplay(result.output_summary);
  result.error_message = redact::SanitizeTextForDisplay(result.error_message);
  return result;
}

void Executor::RunWebhook(const base::Context& ctx, const Hook& hook, const std::string& body,
                          ExecutionResult& result) const {
  connect::HTTPRequest req;
  req.ctx = ctx;
  req.method = "POST";
  req.url = hook.url;
  req.body = body;
  req.max_body_bytes = kOutputLimit + kRedactLookahead;
  req.header.Set("Content-Type", "application/json");
  req.header.Set("User-Agent", "Fenwyr-Hooks");
  // Checked again here: a stored hook may come from anywhere, and the event must never go to
  // another kind of address.
  if (base::EscapeForDisplay(hook.url) != hook.url) {
    result.error_message = "构造请求失败: webhook 地址不能包含控制字符";
    return;
  }
  auto parsed = connect::ParseURL(req.url);
  if (!parsed || parsed->host.empty() ||
      !(hook.url.starts_with("http://") || hook.url.starts_with("https://"))) {
    result.error_message =
        "构造请求失败: " +
        (parsed ? std::string("webhook URL 必须是 http(s) 地址") : parsed.error().message());
    return;
  }
  if (http_ == nullptr) {
    result.error_message = "构造请求失败: 没有可用的 HTTP 客户端";
    return;
  }
  for (int hop = 0;; ++hop) {
    auto resp = http_->Do(req);
    if (!resp) {
      if (!base::Is(ctx.Err(), base::kDeadlineExceeded)) {
        result.error_message = "请求失败: " + resp.error().message();
      }
      return;
    }
    std::string refusal;
    if (IsRedirect(resp->status) && !resp->redirect_url.empty() && hop < kMaxRedirects) {
      refusal = RedirectRefusal(req.url, resp->redirect_url);
      if (refusal.empty()) {
        // As browsers do: 301, 302 and 303 ask again with GET and no body; 307 and 308 repeat.
        if (resp->status != 307 && resp->status != 308) {
          req.method = "GET";
          req.body.clear();
          req.header.Del("Content-Type");
        }
        req.url = resp->redirect_url;
        continue;
      }
    }
    result.http_status = resp->status;
    bool cut = false;
    result.output_summary = std::string(base::TrimSpace(RedactedHead(resp->body, &cut)));
    result.success = resp->status >= 200 && resp->status <= 299;
    if (!result.success) {
      result.error_message = "webhook 返回非 2xx: " + std::to_string(resp->status);
      if (!refusal.empty()) result.error_message += "（" + refusal + "）";
    }
    return;
  }
}

}  // namespace fenwyr::hooks
