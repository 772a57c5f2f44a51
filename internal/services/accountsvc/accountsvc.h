#pragma once

// The account service: the signed-in account, the service's announcements with their local
// dismissal, the model modes and the diagnosis templates. Everything but the dismissals is read
// from the service at the moment of the call.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/connect/http_client.h"
#include "internal/services/authsvc/runtime.h"
#include "internal/storage/db.h"

namespace fenwyr::accountsvc {

// Only the template list has a deadline of its own.
inline constexpr std::chrono::seconds kTemplatesTimeout{10};

struct AccountInfo {
  std::string user_id;  // "user_id"
  std::string email;    // "email"
  double balance = 0;   // "balance"
};
void to_json(base::Json& j, const AccountInfo& a);

struct AnnouncementInfo {
  std::string id;          // "id"
  std::string title;       // "title"
  std::string content;     // "content"
  std::string severity;    // "severity": "info", "warning" or "error"
  bool active = false;     // "active"
  std::string starts_at;   // "starts_at"
  std::string expires_at;  // "expires_at"
  std::string created_at;  // "created_at"
};
void to_json(base::Json& j, const AnnouncementInfo& a);

struct ModelModeOption {
  std::string key, name_zh, name_en, desc_zh, desc_en, tier;
  int64_t sort_order = 0;
};
void to_json(base::Json& j, const ModelModeOption& m);

struct DiagnosisTemplateInfo {
  std::string id, title_zh, title_en, description_zh, description_en, prompt_zh, prompt_en;
  std::optional<std::vector<std::string>> tools;  // null when the template names none
  int64_t sort_order = 0;
};
void to_json(base::Json& j, const DiagnosisTemplateInfo& t);

// The word the interface shows for a protocol severity number.
std::string SeverityWord(int severity);

// The account calls bound to the interface.
class Service {
 public:
  // `holder` outlives the service; `tokens` may be null. The URL is trimmed and may be empty.
  Service(storage::Holder& holder, std::shared_ptr<authsvc::Runtime> tokens,
          std::string_view configured_url = "");

  // Bound to the interface.
  base::Result<AccountInfo> GetAccountInfo();
  std::vector<AnnouncementInfo> GetAnnouncements(const base::Context& ctx);
  std::vector<ModelModeOption> ListModelModes(const base::Context& ctx);
  base::Result<std::vector<DiagnosisTemplateInfo>> ListDiagnosisTemplates(const base::Context& ctx);
  base::Result<bool> IsDismissed(const base::Context& ctx, const std::string& announcement_id);
  base::Status DismissAnnouncement(const base::Context& ctx, const std::string& announcement_id);

 private:
  struct ListCall {
    std::string url;
    std::string token;
    std::shared_ptr<connect::HTTPClient> http;
  };
  // The first steps of the two list calls; failures are logged, an unusable URL silently.
  std::optional<ListCall> PrepareListCall(const base::Context& ctx, std::string_view what) const;
  base::Result<std::string> ServerURL() const;
  base::Result<std::string> ValidAccessToken(const base::Context& ctx) const;

  storage::Holder& holder_;
  std::shared_ptr<authsvc::Runtime> tokens_;
  std::string server_url_;
};

}  // namespace fenwyr::accountsvc
